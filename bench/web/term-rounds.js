// Both ways of one workload in a page, alternately, `rounds` times: the road
// (the shell in `term` prints `file` with cat; timed until the mark the shell
// prints after it is on the screen and every byte is parsed) and term.write of
// `bytes`, the same bytes, in pieces of 16 KiB. A function expression read as
// text by the benchmarks and evaluated in the page: in Chromium on the page
// harness (term.e2e.mjs) and in the program's own page (ardu_desktop_term.py).
// `mark0` counts the marks of earlier calls, so that no mark is seen twice.
(async (term, bytes, file, rounds, mark0) => {
  const CHUNK = 16 * 1024;
  const chunks = [];
  for (let off = 0; off < bytes.length; off += CHUNK) chunks.push(bytes.subarray(off, off + CHUNK));
  const drain = () => new Promise((r) => term.write('', r));
  // The marker line the shell prints after the output, looked for around the cursor.
  const shows = (mark) => {
    const b = term.buffer.active;
    for (let y = b.baseY + b.cursorY; y >= Math.max(0, b.baseY + b.cursorY - 3); y--) {
      if (b.getLine(y)?.translateToString(true) === mark) return true;
    }
    return false;
  };
  const until = (mark) => new Promise((resolve) => {
    const look = () => (shows(mark) ? resolve() : setTimeout(look, 5));
    look();
  });
  let n = mark0;
  const viaRoad = async () => {
    n += 1;
    const t0 = performance.now();
    // (the first echo ends the output's last line, which may have no line feed;
    // the output may leave the cursor high on the screen, over old lines, so the
    // rest of the screen is erased before the mark)
    term.input(`stty -opost; cat ${file}; stty opost; printf '\\033[?2026l\\033[0m\\033[?1049l'; echo; `
      + `printf '\\033[J'; echo done-${n}-$((${n}*7))\r`);
    await until(`done-${n}-${n * 7}`);
    await drain();
    return performance.now() - t0;
  };
  const viaWrite = async () => {
    const t0 = performance.now();
    for (const c of chunks) term.write(c);
    await drain();
    return performance.now() - t0;
  };
  const road = [];
  const straight = [];
  // Alternate the order so that neither side always runs on a warmer page.
  for (let i = 0; i < rounds; i++) {
    if (i % 2) { straight.push(await viaWrite()); road.push(await viaRoad()); } else { road.push(await viaRoad()); straight.push(await viaWrite()); }
  }
  // The screen as the shell left it, for the next workload.
  term.reset();
  return { road, straight, bytes: bytes.length };
})

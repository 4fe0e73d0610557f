// The terminal's cells as the link detectors and the picture layer read them.

/** The renderer's own cell size when it reports one, else the screen divided evenly. */
export function cellSize(term, width, height) {
  const dims = term?._core?._renderService?.dimensions?.css?.cell;
  if (dims && dims.width > 0 && dims.height > 0) return { width: dims.width, height: dims.height };
  return { width: width / Math.max(1, term?.cols ?? 1), height: height / Math.max(1, term?.rows ?? 1) };
}

/**
 * A row reader over the active buffer: read(y) → {cells, wrapped, inks} or null;
 * cells holds one text per column, "" for an invisible cell and for the empty half
 * of a wide character, a blank for an empty cell.
 */
export function rowReader(term, withInks = false) {
  const buf = term.buffer.active;
  const scratch = buf.getNullCell?.();
  return (y) => {
    const line = y >= 0 ? buf.getLine(y) : null;
    if (!line) return null;
    const cells = [];
    const inks = withInks ? [] : undefined;
    for (let x = 0; x < term.cols; x += 1) {
      const c = line.getCell(x, scratch);
      if (!c) { cells.push(' '); inks?.push(undefined); continue; }
      const w = c.getWidth();
      cells.push(w === 0 || c.isInvisible() ? '' : (c.getChars() || ' '));
      inks?.push(c.isFgDefault() ? undefined : `${c.getFgColorMode()}:${c.getFgColor()}`);
    }
    return { cells, wrapped: !!line.isWrapped, inks };
  };
}

// A web address as an agent draws it in a terminal `cols` wide: longer than two rows, broken over
// three rows behind a quote bar and an indent, each row filled to the edge: {url, rows}.
export function wrappedAddress(cols) {
  const url = `https://example.com/${'abcdefghij'.repeat(Math.ceil((cols * 2) / 10))}`;
  const first = `\u258e See ${url}`.slice(0, cols);
  const took0 = first.length - 6;
  const second = `\u258e   ${url.slice(took0)}`.slice(0, cols);
  const took1 = second.length - 4;
  return { url, rows: [first, second, `\u258e   ${url.slice(took0 + took1)}`] };
}

// Release notes of about 20 KB through renderMarkdown's HTML builder, beside npm
// `marked` on the same text when it is installed (a development dependency of
// this benchmark only). Run: node bench/web/markdown.mjs
import { markdownHtml } from '../../web/js/core/markdown.js';

const block = [
  '## Version 1.2.3', '', 'This release brings **faster** terminals and *fewer* surprises.', '',
  '- Pictures in terminals paint in their cells', '- Long addresses open whole: [docs](https://example.com/docs/terminals)',
  '- `ombrel.oscdebug` shows the OSC probe', '', '1. Update', '2) Restart', '', '---', '',
  'Raw <b>HTML</b> stays text & quotes "stay" too.', '',
].join('\n');
let text = '';
while (text.length < 20_000) text += `${block}\n`;

function time(fn, n) {
  for (let i = 0; i < 20; i += 1) fn();
  const t0 = performance.now();
  for (let i = 0; i < n; i += 1) fn();
  return (performance.now() - t0) / n;
}
let sink = 0;
const ours = time(() => { sink += markdownHtml(text).length; }, 500);
let line = `release notes ${text.length} bytes: renderMarkdown ${ours.toFixed(3)} ms`;
try {
  // MARKED names the module file when marked is installed elsewhere than web/node_modules.
  const { marked } = await import(process.env.MARKED ?? 'marked');
  const ref = time(() => { sink += String(marked.parse(text)).length; }, 500);
  line += `, marked ${ref.toFixed(3)} ms, ratio ${(ours / ref).toFixed(2)}×`;
} catch {
  line += ' (npm marked not installed: no side-by-side figure)';
}
console.log(line, sink > 0 ? '' : '!');

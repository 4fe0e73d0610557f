// The page the terminal benchmarks share: a fresh page of the same size in a
// context of its own, page errors printed, and the terminal view optionally
// taken from another file (TERMINAL_JS), to compare two versions side by side.
import { readFileSync } from 'node:fs';

export async function openTermPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e}`));
  if (process.env.TERMINAL_JS) {
    const body = readFileSync(process.env.TERMINAL_JS);
    await page.route('**/js/terminal.js', (r) => r.fulfill({ status: 200, contentType: 'text/javascript', body }));
    console.log(`terminal view from ${process.env.TERMINAL_JS}`);
  }
  return page;
}

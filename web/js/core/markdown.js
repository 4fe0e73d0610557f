// Release notes: a small, safe reading of Markdown. The source is escaped first,
// so no raw markup passes; links are made only to http and https addresses.
const escapeHtml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/** One line's inline markup: code, links, strong, em; the text escaped first. */
export function inline(text) {
  const codes = [];
  let s = escapeHtml(text).replace(/`([^`]+)`/g, (_, c) => {
    codes.push(`<code>${c}</code>`);
    return `\u0000${codes.length - 1}\u0000`;
  });
  s = s.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (whole, label, href) => {
    // The address is escaped already: blanks, angle brackets and quotes show as entities or cannot occur.
    if (!/^https?:\/\/[^\s<>"]+$/i.test(href) || /&(lt|gt|quot);/.test(href)) return whole;
    return `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`;
  });
  s = s.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>').replace(/\*([^*]+)\*/g, '<em>$1</em>');
  return s.replace(/\u0000(\d+)\u0000/g, (_, i) => codes[Number(i)]);
}

/** The HTML of a Markdown source. */
export function markdownHtml(source) {
  const out = [];
  let para = [];
  let list = null;
  const endPara = () => { if (para.length) { out.push(`<p>${inline(para.join(' '))}</p>`); para = []; } };
  const endList = () => { if (list) { out.push(`</${list}>`); list = null; } };
  for (const raw of String(source ?? '').replace(/\r\n?/g, '\n').split('\n')) {
    const line = raw.trim();
    if (!line) { endPara(); endList(); continue; }
    if (/^(?:-{3,}|\*{3,}|_{3,})$/.test(line)) { endPara(); endList(); out.push('<hr>'); continue; }
    const h = /^(#{1,3}) (.*)$/.exec(line);
    if (h) { endPara(); endList(); const tag = `h${h[1].length + 3}`; out.push(`<${tag}>${inline(h[2])}</${tag}>`); continue; }
    const ul = /^[-*] (.*)$/.exec(line);
    const ol = ul ? null : /^\d+[.)] (.*)$/.exec(line);
    if (ul || ol) {
      endPara();
      const kind = ul ? 'ul' : 'ol';
      if (list !== kind) { endList(); out.push(`<${kind}>`); list = kind; }
      out.push(`<li>${inline((ul ?? ol)[1])}</li>`);
      continue;
    }
    endList();
    para.push(line);
  }
  endPara();
  endList();
  return out.join('');
}

export function renderMarkdown(element, source) {
  element.replaceChildren();
  element.innerHTML = markdownHtml(source);
}

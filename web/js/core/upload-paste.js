// The text pasted into an agent's terminal for an uploaded file: a picture's path
// alone (the agent reads it as an image), any other file as an attachment mark.
const PICTURE = /\.(png|jpe?g|gif|webp)$/i;
// C0, DEL and C1: none may reach the terminal, or a path could submit input or
// leave bracketed paste.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;

export const hasControls = (text) => /[\u0000-\u001f\u007f-\u009f]/.test(String(text ?? ''));

/** The file's name as the user knows it: the last segment, without the runner's 32-hex prefix. */
export function uploadedName(path) {
  const last = String(path ?? '').split(/[/\\]/).pop() ?? '';
  return last.replace(/^[0-9a-f]{32}-/, '').replace(CONTROLS, '');
}

export function uploadPaste(path) {
  const clean = String(path ?? '').replace(CONTROLS, '');
  const name = uploadedName(clean);
  if (PICTURE.test(name)) return clean;
  return `[Attachment '${name}' Path:${clean}] `;
}

export const isPictureName = (name) => PICTURE.test(String(name ?? ''));

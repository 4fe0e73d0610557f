// Terminal colours: dark (the renderer's own ANSI palette) and light.
const DARK = Object.freeze({
  background: '#0c0e11', foreground: '#dadde2', cursor: '#7ad8f8', selectionBackground: '#7ad8f829',
});

const LIGHT = Object.freeze({
  background: '#ffffff', foreground: '#1f2530', cursor: '#00697a', selectionBackground: '#00697a1f',
  black: '#24292f', red: '#cf222e', green: '#116329', yellow: '#4d2d00',
  blue: '#0969da', magenta: '#8250df', cyan: '#1b7c83', white: '#6e7781',
  brightBlack: '#6a727b', brightRed: '#a40e26', brightGreen: '#1a7f37', brightYellow: '#633c01',
  brightBlue: '#218bff', brightMagenta: '#a475f9', brightCyan: '#3192aa', brightWhite: '#7a828c',
});

export function termTheme(name) {
  return { ...(name === 'light' ? LIGHT : DARK) };
}

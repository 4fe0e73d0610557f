// A labelled field of a settings form, built by the kit: its row and its control, which `cls`
// (space-separated classes, or '') marks for the editor's own lookups and tests.
import { field } from '../../../vendor/ombrel-ui/markup.js';

export function formField(cls, opts) {
  const row = field(opts);
  const input = row.querySelector('.ov-field__input');
  input.classList.add(...cls.split(' ').filter(Boolean));
  return { row, input };
}

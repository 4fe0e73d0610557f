// The tile picker that chooses a notification sound.
import { el, tilePicker, noneTile } from '../../../vendor/ombrel-ui/markup.js';
import { t } from '../i18n.js';
import { loadSounds, iconUrl, play } from '../notif-sound.js';

export function createSoundPicker({ value = '', includeNone = true, volume = 1, onSelect, hydrate } = {}) {
  const host = el('div', { class: 'sound-host' });
  loadSounds().then((sounds) => {
    const items = [];
    if (includeNone) items.push(noneTile());
    for (const s of sounds) items.push({ id: s.id, label: String(s.label ?? s.id), image: iconUrl(s.id) });
    host.replaceChildren(tilePicker({
      label: t('settings.sound.pickerLabel', undefined, 'Default notification sound'),
      items,
      value,
      onSelect: (id) => {
        if (id) play(id, volume);
        onSelect?.(id);
      },
    }));
    hydrate?.(host);
  });
  return host;
}

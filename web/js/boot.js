// Start of the page: reads the start record, picks and loads the edition pack,
// names the window, makes sure a transport exists, waits for the terminal font and
// hands over to the application. An edition this build cannot serve gets the
// mismatch page instead, and nothing else starts.

import { ombrelConfig } from './env.js';
import {
  SUPPORTED_EDITIONS, claimedEdition, packFor, editionRuns, shownEdition,
} from './core/build.js';
import { chromeLabels, brandEdition, editionWord } from './core/chrome.js';
import { capability, provide } from './core/registry.js';
import { t } from './core/i18n.js';
import {
  LOGO_PX, applyMarkPolicy, applyMarkAssets, brandWordmark,
} from './icons.js';

function bold(text) {
  const b = document.createElement('b');
  b.textContent = text;
  return b;
}

/** Replaces the page's content with the notice that the hub's edition is not served. */
export function renderEditionMismatch(claimed, supported = SUPPORTED_EDITIONS) {
  document.title = `Ombrel Vask · ${t('boot.editionMismatch.tabTitle', undefined, 'edition mismatch')}`;
  console.error(`ombrel: edition mismatch — this build supports [${supported.join(', ')}] but the hub reports '${claimed}'`);

  const box = document.createElement('div');
  box.className = 'boot-error';
  box.setAttribute('role', 'alert');
  const heading = document.createElement('h1');
  heading.textContent = t('boot.editionMismatch.heading', undefined, 'Edition mismatch');
  const p1 = document.createElement('p');
  p1.append(
    t('boot.editionMismatch.builtForPrefix', undefined, 'This Ombrel Vask client was built for the '),
    bold(supported.map(editionWord).join(', ')),
    supported.length > 1
      ? t('boot.editionMismatch.editionsPlural', undefined, ' editions')
      : t('boot.editionMismatch.editionSingular', undefined, ' edition'),
    t('boot.editionMismatch.hubReportsPrefix', undefined, ', but the hub reports it is running the '),
    bold(editionWord(claimed)),
    t('boot.editionMismatch.editionSuffix', undefined, ' edition.'),
  );
  const p2 = document.createElement('p');
  p2.textContent = t('boot.editionMismatch.body2', undefined,
    'A client only works against a hub of a matching edition. Use a matching client (or hub), or a universal build that supports every edition.');
  box.append(heading, p1, p2);
  document.body.append(box);
}

function nameWindow(shown, instance) {
  const { title, instanceText } = chromeLabels(shown, instance);
  document.title = title;
  const brand = brandEdition(shown);
  if (brand) document.documentElement.dataset.brandEdition = brand;
  const slot = document.getElementById('logo-wordmark');
  if (slot) {
    try {
      slot.replaceWith(brandWordmark(brand, LOGO_PX));
    } catch (err) {
      console.warn('ombrel: the wordmark could not be drawn', err);
    }
  }
  const badge = document.getElementById('instance-badge');
  if (badge && instanceText) {
    badge.textContent = instanceText;
    badge.hidden = false;
  }
}

async function loadPack(pack) {
  const path = `./editions/${pack}/entry.js`;
  try {
    await import(path);
  } catch (err) {
    console.error('ombrel: edition pack failed to load, booting core directly', path, err);
  }
}

async function ensureTransport(transport) {
  if (capability('transport')) return;
  try {
    if (transport === 'ipc') {
      const { IpcChannel } = await import('./transport/ipc.js');
      provide('transport', (url) => new IpcChannel(url));
    } else {
      const { SocketChannel } = await import('./transport/socket.js');
      provide('transport', (url) => new SocketChannel(url));
    }
  } catch (err) {
    console.error('ombrel: no transport could be loaded', err);
  }
}

async function waitForTermFont() {
  try {
    const { termFontReady } = await import('./term-font.js');
    await termFontReady(document.fonts);
  } catch (err) {
    console.warn('ombrel: terminal font wait skipped', err);
  }
}

async function boot() {
  const config = ombrelConfig();
  applyMarkPolicy(config);
  applyMarkAssets();

  const claimed = claimedEdition(config);
  const pack = packFor(claimed, config.transport);
  if (!editionRuns(claimed, config.transport)) {
    renderEditionMismatch(claimed, SUPPORTED_EDITIONS);
    return;
  }

  nameWindow(shownEdition(pack, claimed), config.instance);
  await loadPack(pack);
  await ensureTransport(config.transport);
  await waitForTermFont();
  try {
    await import('./app.js');
  } catch (err) {
    console.error('ombrel: the application failed to load', err);
  }
}

boot();

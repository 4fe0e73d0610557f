// The view builders' pure parts and the component style sheets' twins outside the browser:
// every color-mix() in ui.css and styles.css has a generated twin or, for a run-time colour, a
// plain fallback written by hand; twin names follow the expression, not its spacing; the
// composer's blocked rule, message status words, type tags and the empty pane's runner choice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { loadKit, ruleTwins, parseRules, mixesIn, mixVar, RULE_SHEETS } from '../../../tools/mixes.mjs';
import { composerBlocked, messageStatus, typeTag, currentRunner } from '../../../web/vendor/ombrel-ui/markup.js';

const kit = loadKit();

test('every mix in the component style sheets has a twin or a hand-written plain fallback', () => {
  for (const file of RULE_SHEETS) {
    const css = readFileSync(file, 'utf8');
    const { rules, vars } = ruleTwins(css, kit.blocks);
    const twinned = new Set(rules.flatMap((r) => r.decls.map(([p]) => `${r.at.join(' ')}|${r.selector}|${p}`)));
    // The hand-written fallbacks: rules under an `@supports not` outside the generated block.
    const hand = /@supports not \(color: color-mix\(in srgb, red 50%, blue\)\) \{([\s\S]*?)\n\}/.exec(css.replace(/\/\* twins:begin \*\/[\s\S]*?\/\* twins:end \*\//, ''));
    const handSelectors = new Set(hand ? parseRules(hand[1]).map((r) => r.selector) : []);
    let mixes = 0;
    for (const r of parseRules(css)) {
      for (const [prop, value] of r.decls) {
        if (prop.startsWith('--') || !mixesIn(value).length) continue;
        mixes++;
        const key = `${r.at.join(' ')}|${r.selector}|${prop}`;
        assert.ok(twinned.has(key) || handSelectors.has(r.selector), `${file}: ${r.selector} { ${prop}: ${value} } has neither twin nor fallback`);
      }
    }
    assert.ok(mixes > 0 && vars.size > 0, file);
    // Each twin value the sheet reads is defined in the generated block, once per environment.
    const block = /\/\* twins:begin \*\/([\s\S]*?)\/\* twins:end \*\//.exec(css)[1];
    for (const name of vars.keys()) assert.equal(block.split(`${name}:`).length - 1, 4, `${name} in ${file}`);
  }
});

test('twin names follow the mix expression, not its spacing', () => {
  const a = mixVar('color-mix(in srgb, var(--working) 30%, var(--panel-2))');
  assert.match(a, /^--ov-mix-[0-9a-f]{8}$/);
  assert.equal(mixVar('color-mix( in srgb,  var(--working) 30%,\n var(--panel-2) )'), a);
  assert.notEqual(mixVar('color-mix(in srgb, var(--working) 26%, var(--panel-2))'), a);
  assert.deepEqual(mixesIn('linear-gradient(color-mix(in srgb, red 5%, transparent), color-mix(in srgb, var(--a) 4%, blue)) 0 0'),
    ['color-mix(in srgb, red 5%, transparent)', 'color-mix(in srgb, var(--a) 4%, blue)']);
});

test('composer blocking, message status words, type tags, runner choice', () => {
  const rows = [
    [{ online: false, queued: 20, queueMax: 20 }, true], [{ online: false, queued: 19, queueMax: 20 }, false],
    [{ online: true, queued: 20, queueMax: 20 }, false], [{ online: false }, false], [null, false],
  ];
  for (const [t, want] of rows) assert.equal(composerBlocked(t), want, JSON.stringify(t));
  const status = [
    [{ kind: 'queued' }, 'queued'], [{ kind: 'queued', until: 'in 2 min' }, 'queued · in 2 min'], [{ kind: 'failed', reason: 'full' }, 'failed · full'],
    [{ kind: 'delivered' }, 'delivered'], [{ kind: 'taken' }, 'the session has it'], [{ kind: 'held' }, 'held by the recipient'],
    [{ kind: 'canceled' }, 'withdrawn'], [{ kind: 'other' }, 'expired'], [undefined, 'expired'],
  ];
  for (const [s, want] of status) assert.equal(messageStatus(s), want);
  for (const [type, want] of [['gemini', 'GE'], ['my-tool 2', 'MY'], ['9x', '9X'], ['', ''], [undefined, ''], ['éa', 'ÉA']]) assert.equal(typeTag(type), want);
  const rs = [{ rid: 'a', conn: 'closed' }, { rid: 'b', conn: 'open' }, { rid: 'c', conn: 'open' }];
  assert.equal(currentRunner(rs, 'c').rid, 'c');
  assert.equal(currentRunner(rs, 'zz').rid, 'b');
  assert.equal(currentRunner([{ rid: 'a', conn: 'closed' }]).rid, 'a');
  assert.equal(currentRunner([]), null);
});

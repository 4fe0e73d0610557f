// The OSC probe's reading of a payload: complete sequences with their terminator,
// a cut one dropped, and the meaning and state of each convention.
import test from 'node:test';
import assert from 'node:assert/strict';
import { scanOsc, decodeOsc, rawText } from '../../../web/js/oscdebug.js';

const enc = (s) => new TextEncoder().encode(s);

test('scanning: BEL and ST terminators; an OSC cut at the end of the payload is not shown', () => {
  assert.deepEqual(scanOsc(enc('a\x1b]133;D;0\x07b\x1b]7;/tmp\x1b\\c\x1b]9;4;1;4')), [{ text: '133;D;0', term: 'BEL' }, { text: '7;/tmp', term: 'ST' }]);
  assert.deepEqual(scanOsc(enc('0\x07 plain')), []);
});

test('meanings and states', () => {
  const b64 = (s) => Buffer.from(s).toString('base64');
  const cases = [
    ['133;A', 'prompt-start (ready/idle)', 'idle'],
    ['633;B', 'command/input-start', 'input'],
    ['133;C;cmdline_url=ls%20-l', 'output-start (working) — cmd: ls -l', 'working'],
    ['133;D', 'command done (no exit code)', 'idle'],
    ['133;D;0', 'command done, exit 0', 'ok'],
    ['133;D;2;aid=7', 'command done, exit 2  [aid=7]', 'error'],
    ['133;E;make', 'explicit command line: make', null],
    ['133;P;k=v;x', 'property k=v x', null],
    ['133;Z;q', 'prompt marker Z;q', null],
    ['9;4;1;40', 'progress: normal 40%', 'working'],
    ['9;4;2', 'progress: ERROR', 'error'],
    ['9;4;3', 'progress: indeterminate (busy)', 'working'],
    ['9;4;0', 'progress: clear', null],
    ['9;hello', 'OSC 9 hello', null],
    ['7;file:///tmp', 'cwd = file:///tmp', null],
    [`1337;SetUserVar=state,${b64('working hard')}`, 'SetUserVar state = working hard', 'working'],
    ['1337;SetUserVar=state,%%%', 'SetUserVar state = %%%', null],
    ['1337;CurrentDir=/x', 'iTerm2 CurrentDir=/x', null],
    ['9999;{"state":"needs input"}', 'private: {"state":"needs input"}', 'input'],
    [`9999;${b64('{"state":"done"}')}`, 'private: {"state":"done"}', 'idle'],
    ['9999;???', 'private (undecodable): ???', null],
    ['777', '(no payload)', null],
  ];
  for (const [text, mean, state] of cases) {
    const d = decodeOsc(text);
    assert.deepEqual([d.mean, d.state], [mean, state], text);
  }
  assert.equal(rawText('1;a\x1bb\x01', 'BEL'), '\\e]1;a\\eb\\x01\\a');
  assert.equal(rawText('7;x', 'ST'), '\\e]7;x\\e\\');
});

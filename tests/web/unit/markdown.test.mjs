// Release notes from hand-written Markdown fixtures: headings h4 to h6, lists of both
// kinds, rules, code, links only to http and https, raw HTML as text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { markdownHtml } from '../../../web/js/core/markdown.js';

test('blocks: headings, paragraphs, lists, rules', () => {
  const src = '# One\r\n## Two\n### Three\n#### four\n\nfirst line\nsecond line\n\n- a\n* b\n1. c\n2) d\n---\n***\n___\nend';
  assert.equal(markdownHtml(src),
    '<h4>One</h4><h5>Two</h5><h6>Three</h6><p>#### four</p><p>first line second line</p><ul><li>a</li><li>b</li></ul><ol><li>c</li><li>d</li></ol><hr><hr><hr><p>end</p>');
});

test('inline: code protected, links only to web addresses, strong and em, everything escaped', () => {
  const cases = [
    ['`*x* <y>`', '<p><code>*x* &lt;y&gt;</code></p>'],
    ['[site](https://a.b/c?d=1&e=2)', '<p><a href="https://a.b/c?d=1&amp;e=2" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['[bad](javascript:alert(1))', '<p>[bad](javascript:alert(1))</p>'],
    ['[ftp](ftp://a.b/c)', '<p>[ftp](ftp://a.b/c)</p>'],
    ['[q](https://a.b/"x)', '<p>[q](https://a.b/&quot;x)</p>'],
    ['**bold** and *it*', '<p><strong>bold</strong> and <em>it</em></p>'],
    ['<img src=x onerror=alert(1)> & "q"', '<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;q&quot;</p>'],
  ];
  for (const [src, want] of cases) assert.equal(markdownHtml(src), want, src);
});

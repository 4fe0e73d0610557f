import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { planTopbar, rowWidth, LEAVE_ORDER } = await import('../../../web/js/core/topbar-fit.js');
const { clampSidebar, storedSidebarWidth } = await import('../../../web/js/app/topbar.js');

const items = LEAVE_ORDER.map((id) => ({ id, width: id === 'logout' ? 0 : 30, gap: 8 }));

test('planTopbar: leaving order, hidden controls skipped, the More button counted once, come back in reverse', () => {
  const measure = { needed: 500, menu: 40, items };
  const cases = [
    [500, [], true],
    [499, ['theme-toggle', 'connections-btn'], true],
    [430, ['theme-toggle', 'connections-btn', 'sound-toggle'], true],
    [10, LEAVE_ORDER.filter((id) => id !== 'logout'), false],
  ];
  for (const [avail, moved, fits] of cases) {
    const plan = planTopbar({ avail, ...measure });
    assert.deepEqual(plan, { moved, fits }, String(avail));
    if (fits) assert.ok(rowWidth(measure, plan.moved) <= avail);
  }
  // walking back: a wide first control leaves, the narrower one after it comes back
  const plan = planTopbar({ avail: 100, needed: 150, menu: 10, items: [{ id: 'a', width: 80, gap: 0 }, { id: 'b', width: 20, gap: 0 }] });
  assert.deepEqual(plan.moved, ['a']);
});

test('sidebar width: clamped, bad stored values ignored', () => {
  assert.deepEqual([100, 220, 400.4, 700].map(clampSidebar), [220, 220, 400, 640]);
  assert.deepEqual(['abc', '0', '9999', null, '', '300'].map(storedSidebarWidth), [null, null, 640, null, null, 300]);
});

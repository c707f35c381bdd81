// The content-filter form in a real browser, through the real qelproxy on
// its shipped configuration: what is set on the page is what the engine's
// parser reads (cplistgen prints it), a page saved as shown keeps stored
// values, and the list generator's output shows on the page as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { adminSuite, openPage, visitWithLinks, binaryDir } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
const FORM = '/admin-bin/advancedforms/CYBERPATROL';
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const suite = adminSuite(admin.username, admin.password);

// The content-filter settings the engine's parser reads from the set.
function settings() {
  const r = spawnSync(join(binaryDir, 'bin/cplistgen'), [suite.server.confPath, '0'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.doesNotMatch(r.stderr, /Insufficient parameters/);
  return r.stdout;
}

// Opens the form, lets `fill` change it, submits it with the button named
// and returns the page that follows.
async function submitForm(fill, button = 'PUSHBUTTON') {
  const { context, page, faults } = await openPage(suite.browser, admin);
  try {
    await page.goto(`${suite.server.origin()}${FORM}`, { waitUntil: 'load' });
    if (fill) await fill(page);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`input[name="${button}"]`)]);
    const code = await page.$eval('#code', (e) => e.dataset.code);
    const text = await page.evaluate(() => document.body.innerText);
    const bold = await page.$$eval('b', (els) => els.length);
    assert.deepEqual(faults, []);
    return { code, text, bold };
  } finally {
    await context.close();
  }
}

async function setBox(page, name, value, on) {
  const selector = `input[type="checkbox"][name="${name}"][value="${value}"]`;
  const checked = await page.$eval(selector, (e) => e.checked);
  if (checked !== on) await page.click(selector);
}

test('the page and its help render without a fault', async () => {
  await visitWithLinks(suite.browser, suite.server, FORM, { credentials: admin, heading: true });
  await visitWithLinks(suite.browser, suite.server, '/admin-bin/helppages/HLPCYBERPATROL', { credentials: admin, heading: true });
});

test('a page saved as shown keeps stored times and an empty day list', async () => {
  appendFileSync(suite.server.confPath, 'FilterActivePeriodOneFrom 07:45\nFilterActiveWeekDays none\n');
  const before = settings();
  assert.match(before, /^period one 07:45 24:00$/m);
  assert.match(before, /^weekdays none$/m);
  const { code } = await submitForm(null);
  assert.equal(code, '1');
  assert.equal(settings(), before);
});

test('settings made on the page are what the engine reads, and the generator shows them', async () => {
  const { code, text } = await submitForm(async (page) => {
    await setBox(page, 'FilterCyberPatrolOnOff', 'on', true);
    await page.select('select[name="FilterActivePeriodOneFrom"]', '08:00');
    await page.select('select[name="FilterActivePeriodOneUntil"]', '17:30');
    await page.select('select[name="FilterActivePeriodTwoUntil"]', '23:59');
    for (const d of DAYS) await setBox(page, `CYBERPATROL${d.toUpperCase()}`, d, d === 'Monday' || d === 'Friday');
    await page.click('input[name="FilterCyberPatrolList"][value="CyberYES"]');
    await setBox(page, 'GAMES', 'games', true);
    await setBox(page, 'KIDS', 'kids', true);
    await setBox(page, 'VIOLENCE', 'Violence', true);
    await page.type('input[name="FILTERADDITIONALURL"]', 'http://a.example/, http://b.example/');
    await page.type('input[name="FILTEREXCEPTIONURL"]', 'http://ok.example/');
  }, 'UPDATEFILTERDB');
  assert.equal(code, '1');
  const expected = [
    'filter on', 'list CyberYES', 'mask 0x801', 'category games', 'category kids', 'period one 08:00 17:30',
    'period two 00:00 23:59', 'weekdays Monday Friday', 'additional-url http://a.example/',
    'additional-url http://b.example/', 'exception-url http://ok.example/',
  ];
  const read = settings();
  assert.equal(read.split('\n').slice(0, expected.length).join('\n'), expected.join('\n'));
  // The generator ran on the saved settings; its lines are on the page.
  for (const line of expected) assert.ok(text.includes(line), line);
  assert.doesNotMatch(text, /regeneration failed/);

  // Removing the first additional URL leaves the second.
  const removed = await submitForm(async (page) => {
    await page.select('select[name="ACTIONA"]', '4');
    await page.select('select[name="LIST"]', '1');
  });
  assert.equal(removed.code, '1');
  assert.doesNotMatch(settings(), /additional-url http:\/\/a\.example\//);
  assert.match(settings(), /^additional-url http:\/\/b\.example\/$/m);
});

test('markup in a stored URL shows as text in the rows and in the generator output', async () => {
  const url = 'http://x.example/<b>bold</b>';
  const { code, text, bold } = await submitForm(async (page) => {
    await page.type('input[name="FILTERADDITIONALURL"]', url);
  }, 'UPDATEFILTERDB');
  assert.equal(code, '1');
  assert.equal(bold, 0);
  assert.ok(text.includes(`additional-url ${url}`), text);
  const { context, page } = await openPage(suite.browser, admin);
  try {
    await page.goto(`${suite.server.origin()}${FORM}`, { waitUntil: 'load' });
    assert.equal(await page.$$eval('b', (els) => els.length), 0);
    assert.ok((await page.$eval('#additional', (e) => e.innerText)).includes(url));
  } finally {
    await context.close();
  }
});

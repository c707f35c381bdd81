// The content-rating rule and application offload forms of advancedforms in
// a real browser, through the real qelproxy on its shipped configuration:
// the pages render without a fault, a rule made page by page is what the
// engine's own rule parser reads, an application made on the offload pages
// stands in the section as the router reads it, and pages submitted as
// shown change nothing the engine reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { adminSuite, openPage, visitWithLinks, binaryDir } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
const base = '/admin-bin/advancedforms';
const suite = adminSuite(admin.username, admin.password);

// What the engine's reader loads from the configuration, and its error lines.
function dump() {
  const r = spawnSync(join(binaryDir, 'tests/cfgdump'), [suite.server.confPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { out: r.stdout, errors: r.stderr };
}
const engineRules = (d) =>
  d.out
    .split('\n')
    .filter((l) => l.startsWith('engine-rule '))
    .map((l) => l.slice('engine-rule '.length));
const conf = () => readFileSync(suite.server.confPath, 'latin1');

// Submits the page's form (the one holding the button) and waits for the
// page that follows; its status code.
async function submit(page, form = 'form') {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`${form} input[name="PUSHBUTTON"]`)]);
  return page.$eval('#code', (e) => e.dataset.code);
}

async function withPage(fn) {
  const { context, page, faults } = await openPage(suite.browser, admin);
  try {
    await fn(page);
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }
}

test('the rule and offload pages render without a fault', async () => {
  for (const form of ['PFMAN', 'PFHEAD', 'PFACOND', 'PFPASS', 'PFFAIL', 'PFUSER', 'PFSINFO', 'APPOFFLOAD']) {
    await visitWithLinks(suite.browser, suite.server, `${base}/${form}`, { credentials: admin, heading: true });
  }
});

test('a rule made page by page is what the engine reads', async () => {
  const start = dump();
  await withPage(async (page) => {
    await page.goto(`${suite.server.origin()}${base}/PFMAN`, { waitUntil: 'load' });
    assert.equal(await submit(page, '#add'), '1');
    assert.equal(await page.$eval('h1', (e) => e.textContent), 'Content-rating rule: name and times');
    await page.type('input[name="FILTERNAME"]', 'School days');
    await page.type('input[name="FILTERDESC"]', 'kids & <teens>');
    for (const day of ['MON', 'TUE', 'WED', 'THU', 'FRI']) await page.click(`input[type="checkbox"][name="${day}"]`);
    await page.type('input[name="STARTTIME"]', '08:00');
    await page.type('input[name="ENDTIME"]', '16:05:30');
    assert.equal(await submit(page), '1');
    assert.equal(await page.$eval('#description', (e) => e.textContent), 'kids & <teens>');

    // The summary's links lead to the rule's other pages.
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href^="PFSINFO?"]')]);
    assert.equal(await page.$eval('#rule', (e) => e.textContent), 'School days');
    await page.type('input[name="SHORTNAME"]', 'S');
    await page.type('input[name="SERVICENAMEURL"]', 'http://rating.example/v1');
    await page.type('input[name="BUREAUURL"]', 'http://bureau.example/');
    assert.equal(await submit(page), '1');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href^="PFACOND?"]')]);
    await page.type('input[name="FILTERTEXT"]', 'Filter (pass "(S.v < 3)")');
    assert.equal(await submit(page), '1');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href^="PFPASS?"]')]);
    await page.type('input[name="PASSURL"]', 'http://school.example/');
    assert.equal(await submit(page), '1');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href^="PFUSER?"]')]);
    await page.type('input[name="APPLIESTO"]', 'joe@127.0.0.1');
    assert.equal(await submit(page), '1');
    assert.deepEqual(
      await page.$$eval('#items td', (tds) => tds.map((t) => t.textContent)),
      ['1', 'joe@127.0.0.1'],
    );
  });
  const d = dump();
  assert.equal(d.errors, start.errors);
  assert.deepEqual(engineRules(d), [
    'rule "School days" active=1 filterlocal=1 useexpired=0 days=0111110 time=8:0:0-16:5:30 appliesto',
    ' service S "http://rating.example/v1" bureau=http://bureau.example/ unknown=fail withcontent=1',
    ' pass http://school.example/*',
    ' filter (S.v ]*,3[)',
  ]);
});

test('a rule page submitted as shown changes nothing the engine reads', async () => {
  const start = dump();
  const text = conf();
  assert.ok(text.includes('DefinePicsRule "School days"'), 'the rule of the previous test');
  await withPage(async (page) => {
    await page.goto(`${suite.server.origin()}${base}/PFHEAD?School+days`, { waitUntil: 'load' });
    assert.equal(await submit(page), '1');
    await page.goto(`${suite.server.origin()}${base}/PFMAN`, { waitUntil: 'load' });
    assert.equal(await submit(page, '#edit'), '1');
    assert.equal(await page.$eval('input[name="FILTERNAME"]', (e) => e.value), 'School days');
    // The list pages and the filter page ask for a new item: they refuse.
    for (const form of ['PFACOND', 'PFPASS', 'PFFAIL', 'PFUSER', 'PFSINFO']) {
      await page.goto(`${suite.server.origin()}${base}/${form}?School+days`, { waitUntil: 'load' });
      assert.equal(await submit(page), '3', form);
    }
  });
  assert.deepEqual(dump(), start);
  // A copy is a rule of its own that the engine reads; the delete takes it.
  await withPage(async (page) => {
    await page.goto(`${suite.server.origin()}${base}/PFMAN`, { waitUntil: 'load' });
    await page.select('select[name="ACTIONB"]', '2');
    assert.equal(await submit(page, '#copy'), '1');
    assert.deepEqual(
      await page.$$eval('#rules td', (tds) => tds.map((t) => t.textContent)),
      ['1', 'School days', '2', 'School days_1'],
    );
    assert.equal(engineRules(dump()).filter((l) => l.startsWith('rule ')).length, 2);
    await page.select('select[name="LISTF"]', '2');
    assert.equal(await submit(page, '#delete'), '1');
  });
  assert.deepEqual(dump(), start);
});

test('an application made on the offload pages stands in the section as written', async () => {
  const start = dump();
  await withPage(async (page) => {
    await page.goto(`${suite.server.origin()}${base}/APPOFFLOAD`, { waitUntil: 'load' });
    // Saved as shown (the first action keeps the settings).
    assert.equal(await submit(page), '1');
    await page.type('input[name="RETRYINTV"]', '90');
    await page.select('select[name="ACTION"]', '1');
    assert.equal(await submit(page), '1');
    assert.equal(await page.$eval('input[name="CURROW"]', (e) => e.value), '1');
    await page.type('input[name="APPEAR"]', 'shop.ear');
    await page.type('input[name="CONROOT1"]', '/shop/*');
    await page.type('input[name="EXCEPTIONCODES"]', '500, 503');
    assert.equal(await submit(page), '1');
    assert.deepEqual(
      await page.$$eval('#apps td', (tds) => tds.map((t) => t.textContent)),
      ['1', 'shop.ear', 'Disabled'],
    );
    await page.select('select[name="ACTION"]', '5');
    assert.equal(await submit(page), '1');
    // The details page saved as shown keeps the application.
    await page.select('select[name="ACTION"]', '3');
    assert.equal(await submit(page), '1');
    assert.equal(await page.$eval('input[name="APPEAR"]', (e) => e.value), 'shop.ear');
    assert.equal(await submit(page), '1');
  });
  const text = conf();
  const section = text.slice(text.indexOf('<ModuleBegin>'));
  assert.equal(
    section,
    '<ModuleBegin> ApplicationProxy\n' +
      '\t\tAppSteerLocalDNXPort 0\n' +
      '\t\tAppSteerAdminPort 0\n' +
      '\t\tAppsteerRetryInterval 90\n' +
      '\t\t<Application> {\n' +
      '\t\tEarName shop.ear\n' +
      '\t\tDistributionType PreLoaded\n' +
      '\t\tEnable yes\n' +
      '\t\tContext-root /shop/*\n' +
      '\t\tHTTPFailoverStatusCodes 500,503\n' +
      '\t\t}\n' +
      '<ModuleEnd>\n',
  );
  // The engine skips the section after its head: it loads the set as before.
  const after = dump();
  assert.equal(after.errors, start.errors);
  const head = 'directive qelproxy.conf: <modulebegin> | ApplicationProxy\n';
  assert.equal(after.out.replace(head, ''), start.out);
});

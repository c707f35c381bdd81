// The basic configuration forms in a real browser, through the real
// qelproxy on its shipped configuration: every form page renders without a
// fault and its links resolve, and a page submitted as it is shown leaves
// the configuration the engine reads as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ShippedServer, launchBrowser, openPage, visitWithLinks, engineRead } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
const FORMS = [
  'BASIC', 'PERFORMA', 'TIMEOUT', 'SNMPMIB', 'METHENAB', 'USERMETH', 'RESTART', 'PROXBEHA', 'PROXCACH', 'PROXGC',
  'PROXEXP', 'PROXMAP', 'PROXTIME', 'LMF', 'MPFRULE', 'PROXPROX', 'PROXSERV', 'APIMAP', 'DOCAUTOS',
];
// Pages whose unchanged post asks for the fields of a new row: they refuse
// it, and write nothing either.
const REFUSED = new Set(['MPFRULE', 'APIMAP', 'DOCAUTOS']);
let server;
let browser;

before(async () => {
  server = await ShippedServer.start();
  server.addUser(admin.username, admin.password);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// What the engine's reader loads from the configuration.
const dump = () => engineRead(server.confPath).out;

test('every form page renders without a fault and its links resolve', async () => {
  for (const form of FORMS) {
    await visitWithLinks(browser, server, `/admin-bin/configforms/${form}`, {
      credentials: admin,
      follow: ['/admin-bin/configforms/'],
      heading: true,
    });
  }
});

test('a page submitted as shown changes nothing the engine reads', async () => {
  const before = dump();
  for (const form of FORMS.filter((f) => f !== 'RESTART')) {
    const { context, page, faults } = await openPage(browser, admin);
    try {
      await page.goto(`${server.origin()}/admin-bin/configforms/${form}`, { waitUntil: 'load' });
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
      const code = await page.$eval('#code', (e) => e.dataset.code);
      assert.equal(code, REFUSED.has(form) ? '3' : '1', form);
      assert.equal(dump(), before, form);
      assert.deepEqual(faults, [], form);
    } finally {
      await context.close();
    }
  }
});

// The administration pages in a real browser, through the real qelproxy on
// its shipped configuration: who gets in, that every page renders without a
// fault and its links resolve, and that hostile names and queries show as
// text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ShippedServer, launchBrowser, openPage, visitWithLinks, helpTemplates, basic } from './harness.mjs';

const USER = 'admin';
const PASSWORD = 'adm1n pw';
let server;
let browser;

before(async () => {
  server = await ShippedServer.start();
  server.addUser(USER, PASSWORD);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Every mapped program is behind the login: nobody, a wrong password and an
// unknown user get 401 with the challenge; the administrator made with
// qelpasswd gets the page.
test('the shipped configuration admits only the administrator to the mapped programs', async () => {
  const programs = ['configforms/CFG_INTRO', 'helppages/HLPBASIC', 'advancedforms/ZKT_INTRO'];
  const refused = [{}, basic(USER, 'wrong'), basic('nobody', PASSWORD), basic(USER, '')];
  for (const p of programs) {
    for (const headers of refused) {
      const r = await fetch(`${server.origin()}/admin-bin/${p}`, { headers });
      assert.equal(r.status, 401, `${p} with ${JSON.stringify(headers)}`);
      assert.match(r.headers.get('www-authenticate') ?? '', /^Basic realm=/i, p);
      await r.arrayBuffer();
    }
  }
  for (const p of ['configforms/CFG_INTRO', 'helppages/HLPBASIC']) {
    const r = await fetch(`${server.origin()}/admin-bin/${p}`, { headers: basic(USER, PASSWORD) });
    assert.equal(r.status, 200, p);
    assert.match(await r.text(), /<h1>/, p);
  }
  // The password tool sits beside the form programs but no URL runs it.
  const r = await fetch(`${server.origin()}/admin-bin/qelpasswd`, { headers: basic(USER, PASSWORD) });
  assert.notEqual(r.status, 200);
  await r.arrayBuffer();
});

const admin = { username: USER, password: PASSWORD };
// Pages of the administration programs, and every page they link to there.
const visitAdmin = (path) =>
  visitWithLinks(browser, server, `/admin-bin/${path}`, { credentials: admin, follow: ['/admin-bin/'], heading: true });

test('the intro page renders without a fault and its links resolve', async () => {
  await visitAdmin('configforms/CFG_INTRO');
});

// One test per page: each has the runner's time budget of its own, however
// many help pages there are and however slow a loaded machine is.
const helpNames = helpTemplates();
test('there are help pages to check', () => {
  assert.ok(helpNames.length > 0, 'no help templates found');
});
for (const name of helpNames) {
  test(`help page ${name} renders without a fault`, async () => {
    await visitAdmin(`helppages/${name}`);
  });
}
test('both help frames render without a fault', async () => {
  await visitAdmin('helppages/HLPFRAME?HLPBASIC');
  await visitAdmin('helppages/HLTFRAME?hltprote');
});

// A form name holding markup comes back in message 9 as text: no element
// is made of it and no script runs.
test('markup in the form name shows as text', async () => {
  const { context, page, faults } = await openPage(browser, { username: USER, password: PASSWORD });
  try {
    const name = '<img src=x onerror=alert(1)>';
    const r = await page.goto(`${server.origin()}/admin-bin/configforms/${encodeURIComponent(name)}`);
    assert.equal(r.status(), 200);
    assert.equal(await page.$('img'), null);
    const text = await page.evaluate(() => document.body.innerText);
    assert.ok(text.includes(`HTML form information not found: ${name}`), text);
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }
});

// A frame query that is no plain help key gets the error page, whatever it
// holds.
test('a frame query holding markup gets the error page', async () => {
  const { context, page, faults } = await openPage(browser, { username: USER, password: PASSWORD });
  try {
    for (const query of ['"><script>alert(1)</script>', 'HLPBASIC"onload="alert(1)', '../etc/passwd', 'x'.repeat(65)]) {
      for (const frame of ['HLPFRAME', 'HLTFRAME']) {
        const r = await page.goto(`${server.origin()}/admin-bin/helppages/${frame}?${encodeURIComponent(query)}`);
        assert.equal(r.status(), 200, query);
        assert.ok(await page.$('#error'), `${frame}?${query} is not the error page`);
        assert.equal(await page.$('script, iframe'), null, query);
      }
    }
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }
});

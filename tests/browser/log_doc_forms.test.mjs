// The logging, document, directory and type forms in a real browser, through
// the real qelproxy on its shipped configuration: each page renders without
// a fault, a page submitted as shown leaves what the engine reads as it
// was, and changes made by typing and ticking are written, shown again and
// read by the engine without a message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { adminSuite, openPage, visitWithLinks, engineRead } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
const FORMS = ['ACCCONF', 'LOGFILES', 'ARCHIVE', 'ADDENCOD', 'ADDTYPE', 'ERRCUST', 'INITPAGE', 'LISTCNTS', 'DIRICONS'];
// Pages whose unchanged post is an add without the fields of its new row.
const REFUSED = new Set(['ADDTYPE', 'ERRCUST']);
const suite = adminSuite(admin.username, admin.password);

// What the engine's reader loads from the configuration, and its messages.
const dump = () => engineRead(suite.server.confPath);

// Opens the form, lets fill() change it, presses Apply; the page after it.
async function save(form, fill) {
  const session = await openPage(suite.browser, admin);
  const { page } = session;
  await page.goto(`${suite.server.origin()}/admin-bin/configforms/${form}`, { waitUntil: 'load' });
  await fill(page);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
  session.code = await page.$eval('#code', (e) => e.dataset.code);
  session.message = await page.$eval('#message', (e) => e.textContent);
  return session;
}

test('every page renders without a fault and its links resolve', async () => {
  for (const form of FORMS) {
    await visitWithLinks(suite.browser, suite.server, `/admin-bin/configforms/${form}`, {
      credentials: admin,
      follow: ['/admin-bin/configforms/', '/admin-bin/helppages/'],
      heading: true,
    });
  }
});

test('a page submitted as shown changes nothing the engine reads', async () => {
  const first = dump();
  for (const form of FORMS) {
    const s = await save(form, async () => {});
    try {
      assert.equal(s.code, REFUSED.has(form) ? '3' : '1', `${form}: ${s.message}`);
      assert.deepEqual(dump(), first, form);
      assert.deepEqual(s.faults, [], form);
    } finally {
      await s.context.close();
    }
  }
});

test('exclusions, types and icons typed into the pages are written and shown again', async () => {
  const first = dump();
  let s = await save('ACCCONF', async (page) => {
    await page.click('input[type="checkbox"][name="AREMPUT"]');
    await page.select('select[name="ACTIONA"]', '2');
    await page.type('input[name="ACCESSLOGEXCLUDEURL"]', '/quiet/*, /still/*');
  });
  try {
    assert.equal(s.code, '1', s.message);
    assert.equal(await s.page.$eval('input[type="checkbox"][name="AREMPUT"]', (e) => e.checked), true);
    const rows = await s.page.$$eval('table', (ts) => ts[0].innerText);
    assert.match(rows, /\/quiet\/\*[\s\S]*\/still\/\*/);
    assert.deepEqual(s.faults, []);
  } finally {
    await s.context.close();
  }

  s = await save('ADDTYPE', async (page) => {
    await page.click('input[type="radio"][name="SUFFIXCASESENSE"][value="on"]');
    await page.type('input[name="ADDTYPEA"]', '.qel');
    await page.type('input[name="ADDTYPEB"]', 'application/x-qel');
    await page.type('input[name="ADDTYPEC"]', 'binary');
    await page.type('input[name="ADDTYPED"]', '1.0');
  });
  try {
    assert.equal(s.code, '1', s.message);
    assert.equal(await s.page.$eval('input[name="SUFFIXCASESENSE"][value="on"]', (e) => e.checked), true);
    assert.match(await s.page.$eval('table', (t) => t.innerText), /application\/x-qel/);
  } finally {
    await s.context.close();
  }

  // A type of two words is refused and nothing is written.
  const text = readFileSync(suite.server.confPath, 'utf8');
  s = await save('ADDTYPE', async (page) => {
    await page.type('input[name="ADDTYPEA"]', '.two');
    await page.type('input[name="ADDTYPEB"]', 'text/plain x');
    await page.type('input[name="ADDTYPEC"]', '8bit');
    await page.type('input[name="ADDTYPED"]', '1.0');
  });
  try {
    assert.equal(s.code, '3');
    assert.match(s.message, /double quotes/);
    assert.equal(readFileSync(suite.server.confPath, 'utf8'), text);
  } finally {
    await s.context.close();
  }

  s = await save('DIRICONS', async (page) => {
    await page.click('input[type="checkbox"][name="DIRSHOWICONS"]');
    await page.type('input[name="ADDICONURL"]', 'text.gif');
    await page.type('input[name="ADDICONTEXT"]', '[TXT]');
    await page.type('input[name="ADDICONTYPE"]', 'text/*');
  });
  try {
    assert.equal(s.code, '1', s.message);
    assert.equal(await s.page.$eval('input[type="checkbox"][name="DIRSHOWICONS"]', (e) => e.checked), false);
    assert.deepEqual(s.faults, []);
  } finally {
    await s.context.close();
  }

  const { out, errors } = dump();
  assert.equal(errors, first.errors);
  for (const words of [
    'accesslogexcludemethod | PUT',
    'accesslogexcludeurl | /quiet/*',
    'accesslogexcludeurl | /still/*',
    'suffixcasesense | on',
    'addtype | .qel | application/x-qel | binary | 1.0',
    'dirshowicons | off',
    'addicon | text.gif | [TXT] | text/*',
  ]) {
    assert.ok(out.includes(`: ${words}\n`), `${words}\n${out}`);
  }
});

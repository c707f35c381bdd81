// The cache agent, preload, expiry and proxy behaviour forms of
// advancedforms in a real browser, through the real qelproxy on its shipped
// configuration (its lines ended in CR LF): every page renders without a
// fault, a page submitted as shown changes nothing the engine reads, a
// change made on each page is written in its line form and loads without
// an error line, and a refused value leaves the file byte for byte.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { ShippedServer, launchBrowser, openPage, visitWithLinks, engineRead } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
const FORMS = ['CACHE', 'PRELOAD', 'URLEXP', 'ADVANCED', 'HEADER', 'JPERFORM', 'SSL', 'RCA'];
// The array page's unchanged post asks for a new member without its
// fields: it is refused, and writes nothing either.
const REFUSED = new Set(['RCA']);
let server;
let browser;

before(async () => {
  server = await ShippedServer.start();
  server.addUser(admin.username, admin.password);
  const text = readFileSync(server.confPath, 'utf8');
  writeFileSync(server.confPath, text.replace(/\r?\n/g, '\r\n'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// What the engine's reader loads from the configuration, and its error lines.
const dump = () => engineRead(server.confPath);

const conf = () => readFileSync(server.confPath, 'latin1');

// Opens the form, lets fill change it, submits it; the result code shown.
async function submit(form, fill = async () => {}) {
  const { context, page, faults } = await openPage(browser, admin);
  try {
    await page.goto(`${server.origin()}/admin-bin/advancedforms/${form}`, { waitUntil: 'load' });
    await fill(page);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
    const code = await page.$eval('#code', (e) => e.dataset.code);
    const message = await page.$eval('#message', (e) => e.textContent);
    assert.deepEqual(faults, [], form);
    return { code, message };
  } finally {
    await context.close();
  }
}

const type = (name, text) => async (page) => {
  await page.$eval(`[name="${name}"]`, (e) => {
    e.value = '';
  });
  await page.type(`[name="${name}"]`, text);
};
const choose = (name, value) => (page) => page.select(`select[name="${name}"]`, value);
const tick = (name, value) => (page) => page.click(`input[name="${name}"][value="${value}"]`);
const all = (...steps) => async (page) => {
  for (const s of steps) await s(page);
};

test('every page renders without a fault and its links resolve', async () => {
  for (const form of FORMS) {
    await visitWithLinks(browser, server, `/admin-bin/advancedforms/${form}`, {
      credentials: admin,
      follow: ['/admin-bin/advancedforms/'],
      heading: true,
    });
  }
});

test('a page submitted as shown changes nothing the engine reads', async () => {
  const before = dump();
  for (const form of FORMS) {
    const { code } = await submit(form);
    assert.equal(code, REFUSED.has(form) ? '3' : '1', form);
    assert.deepEqual(dump(), before, form);
  }
});

test('a change on each page is written in its line form and loads without an error line', async () => {
  const { errors } = dump();
  const changes = [
    ['CACHE', all(choose('MAXRUNTIMEHOURS', '0'), choose('MAXRUNTIMEMINS', '45'), type('NumClients', '8')),
      ['MaxRunTime   45 minutes\n', 'NumClients       8\n']],
    ['CACHE', all(choose('CACHEREFRESHTIMEHOURS', '6'), choose('CACHEREFRESHTIMEMINS', '5')),
      ['CacheRefreshTime   6:05\n']],
    ['PRELOAD', all(type('URLIPADDRESS', 'http://preload.example/'), choose('CACHESTATUS', 'cache')),
      ['LoadURL   http://preload.example/\n']],
    ['URLEXP', all(type('URLTEMPLATE', 'http://hold.example/*'), choose('TIMEDAYS', '2'), choose('TIMEMINS', '30')),
      ['CacheMinHold   http://hold.example/*   2 Days 30 Minutes\n']],
    ['ADVANCED', all(tick('ProxySendClientAddress', 'on'), type('ProxyUserAgent', 'Agent of the test/1')),
      ['ProxySendClientAddress       Client-IP:\n', 'ProxyUserAgent       "Agent of the test/1"\n']],
    ['HEADER', type('NOPROXYHEADER', 'X-Secret'), ['NoProxyHeader       X-Secret\n']],
    ['JPERFORM', all(type('APPENDCRLFTOPOST', 'http://p.example/*, http://q.example/*'), tick('FTPUrlPath', 'relative')),
      ['AppendCRLFtoPost             http://p.example/*\nAppendCRLFtoPost             http://q.example/*\n',
        'FTPUrlPath       relative\n']],
    ['SSL', all(tick('SSLEnable', 'on'), type('SSLV3Timeout', '600')),
      ['SSLEnable       on\n', 'SSLV3Timeout       600\n']],
    ['RCA', all(type('ArrayName', 'array1'), type('MEMBERNAME', 'peer1.example'), type('RCAADDR', '127.0.0.1'),
      type('RCAPORT', '7001')),
      ['ArrayName       array1\n', 'Member peer1.example {\n     RCAAddr 127.0.0.1\n     RCAPort 7001\n']],
  ];
  for (const [form, fill, lines] of changes) {
    const beforeText = conf();
    const { code, message } = await submit(form, fill);
    assert.equal(code, '1', `${form}: ${message}`);
    const text = conf();
    for (const l of lines) assert.ok(text.includes(l), `${form} wrote no ${JSON.stringify(l)}:\n${text}`);
    // The lines nobody changed keep their CR LF.
    const kept = beforeText.split('\r\n').filter((l) => l.startsWith('Port ') || l.startsWith('Exec '));
    for (const l of kept) assert.ok(text.includes(`${l}\r\n`), `${form} lost the CR LF of ${l}`);
    assert.equal(dump().errors, errors, form);
  }
  const members = dump().out.split('\n').filter((l) => l.startsWith('member '));
  assert.equal(members.length, 1, members.join('\n'));
  assert.match(members[0], /peer1\.example addr=127\.0\.0\.1 port=7001 timeout=1000 bindspecific=1 reuseaddr=0/);
});

test('refused values leave the file byte for byte', async () => {
  const refusals = [
    ['RCA', all(type('MEMBERNAME', 'peer2.example'), type('RCAADDR', '127.0.0.1'), type('RCAPORT', '1024')), 'RCAPORT'],
    ['SSL', type('SSLV3Timeout', '0'), 'SSLV3TIMEOUT'],
    ['URLEXP', type('URLTEMPLATE', 'http://z.example/*'), 'A non-zero time is required'],
    ['HEADER', type('NOPROXYHEADER', 'X-A}'), 'one word'],
    ['ADVANCED', type('ProxyUserAgent', 'say "hi"'), 'double quote'],
    ['CACHE', type('UpdateProxy', 'proxy one'), 'UPDATEPROXY'],
  ];
  for (const [form, fill, says] of refusals) {
    const beforeText = conf();
    const { code, message } = await submit(form, fill);
    assert.equal(code, '3', form);
    assert.ok(message.includes(says), `${form}: ${message}`);
    assert.equal(conf(), beforeText, form);
  }
});

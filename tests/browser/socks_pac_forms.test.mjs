// The SOCKS rule file and PAC file forms in a real browser, through the
// real qelproxy on its shipped configuration: rules edited on the DIRECT
// and SOCKS pages route the engine's requests after a restart (directly,
// through a SOCKS 4 relay, or refused), and every PAC file the PACPROXY page
// writes gives the intended answer when Node evaluates it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer, request } from 'node:http';
import { createServer as createTcpServer, connect } from 'node:net';
import { dirname, join } from 'node:path';
import vm from 'node:vm';
import { ShippedServer, launchBrowser, openPage, visitWithLinks } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
let server;
let browser;

// An origin that answers every request with its name and counts them.
async function origin(name) {
  const o = { name, count: 0 };
  o.server = createHttpServer((req, res) => {
    o.count += 1;
    res.end(`${name}\n`);
  });
  await new Promise((r) => o.server.listen(0, '127.0.0.1', r));
  o.port = o.server.address().port;
  return o;
}

// A SOCKS 4 server that grants every CONNECT and relays the bytes.
async function socksRelay() {
  const relay = { count: 0 };
  relay.server = createTcpServer((client) => {
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf(0, 8);
      if (head.length < 9 || end < 0) return;
      client.off('data', onData);
      if (head[0] !== 4 || head[1] !== 1) return client.destroy();
      relay.count += 1;
      const port = head.readUInt16BE(2);
      const host = [...head.subarray(4, 8)].join('.');
      const rest = head.subarray(end + 1);
      const upstream = connect({ host, port }, () => {
        client.write(Buffer.from([0, 90, 0, 0, 0, 0, 0, 0]));
        if (rest.length) upstream.write(rest);
        client.pipe(upstream);
        upstream.pipe(client);
      });
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
    };
    client.on('data', onData);
  });
  await new Promise((r) => relay.server.listen(0, '127.0.0.1', r));
  relay.port = relay.server.address().port;
  return relay;
}

// A GET of the URL through the engine as a proxy: status and body.
function throughProxy(url) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: server.port, path: url, headers: { Host: new URL(url).host } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.setTimeout(20000, () => req.destroy(new Error(`no answer for ${url}`)));
    req.on('error', reject);
    req.end();
  });
}

// Opens a form, sets its fields (selects by value, text fields typed over)
// and presses the button; the page that follows, with its status block.
async function submit(page, form, fields, button = 'input[name="PUSHBUTTON"]') {
  await page.goto(`${server.origin()}/admin-bin/advancedforms/${form}`, { waitUntil: 'load' });
  for (const [name, value] of Object.entries(fields)) {
    const tag = await page.$eval(`[name="${name}"]`, (e) => e.tagName);
    if (tag === 'SELECT') {
      await page.select(`select[name="${name}"]`, value);
    } else {
      await page.$eval(`[name="${name}"]`, (e) => (e.value = ''));
      await page.type(`[name="${name}"]`, value);
    }
  }
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(button)]);
  return status(page);
}

async function status(page) {
  return {
    code: await page.$eval('#code', (e) => e.dataset.code),
    message: await page.$eval('#message', (e) => e.textContent),
    title: await page.title(),
  };
}

async function waitForRestart() {
  const log = join(server.root, 'messages.log');
  const seen = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((l) => l.startsWith('2036 ')).length : 0;
  server.child.kill('SIGHUP');
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    const now = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter((l) => l.startsWith('2036 ')).length : 0;
    if (now > seen) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  // Past the restart's pause, after which the new configuration serves.
  await new Promise((r) => setTimeout(r, 2500));
}

before(async () => {
  server = await ShippedServer.start();
  server.addUser(admin.username, admin.password);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('the pages render without a fault and their help links resolve', async () => {
  writeFileSync(join(dirname(server.confPath), 'socks.cnf'), '');
  for (const form of ['DIRECT', 'SOCKS', 'PACFORM', 'PACPROXY']) {
    await visitWithLinks(browser, server, `/admin-bin/advancedforms/${form}`, {
      credentials: admin,
      follow: ['/admin-bin/helppages/'],
      heading: true,
    });
  }
});

test('rules edited on the DIRECT and SOCKS pages route the engine after a restart', async () => {
  const direct = await origin('direct');
  const socksd = await origin('through the relay');
  const denied = await origin('denied');
  const relay = await socksRelay();
  const socksFile = join(dirname(server.confPath), 'socks.cnf');
  writeFileSync(socksFile, '# rules kept\r\ndeny 10.7.7.7 255.255.255.255\r\nsockd @=127.0.0.1:1 10.0.0.0 255.0.0.0\r\n');
  const { context, page, faults } = await openPage(browser, admin);
  try {
    const done = { code: '1', message: 'The requested configuration changes have been completed successfully.' };
    const steps = [
      ['SOCKS', { LISTB: '1', ACTIONB: '2', SERVERLIST: `127.0.0.1:${relay.port}`, DSTADDRB: '127.0.0.0', DSTMASKB: '255.0.0.0', DSTOPB: 'all' }],
      ['SOCKS', { LISTB: '1', ACTIONB: '4' }],
      // No "direct" line yet: it goes before the first "sockd" line.
      ['DIRECT', { ACTIONA: '2', DSTADDRA: '127.0.0.1', DSTMASKA: '255.255.255.255', DSTOPA: 'eq', DSTPORTA: String(direct.port) }],
      ['DIRECT', { LISTA: '1', ACTIONA: '1', DSTADDRA: '10.9.9.9', DSTMASKA: '255.255.255.255' }],
      ['DIRECT', { LISTA: '1', ACTIONA: '3', DSTADDRA: '10.8.8.8', DSTMASKA: '255.255.255.255', DSTOPA: 'lt', DSTPORTA: '1024' }],
      ['DIRECT', { LISTA: '1', ACTIONA: '4' }],
      ['DIRECT', { LISTC: '1', ACTIONC: '2', DSTADDRC: '127.0.0.1', DSTMASKC: '255.255.255.255', DSTOPC: 'eq', DSTPORTC: String(denied.port) }],
      ['DIRECT', { LISTC: '1', ACTIONC: '4' }],
    ];
    for (const [form, fields] of steps) {
      const s = await submit(page, form, fields);
      assert.deepEqual({ code: s.code, message: s.message }, done, `${form} ${JSON.stringify(fields)}`);
      assert.equal(await page.$eval('#socksfile', (e) => e.textContent), socksFile);
    }
    assert.equal(
      readFileSync(socksFile, 'utf8'),
      '# rules kept\r\n' +
        `deny       127.0.0.1   255.255.255.255   eq ${denied.port}\r\n` +
        `direct       127.0.0.1   255.255.255.255   eq ${direct.port}\r\n` +
        `sockd     @=127.0.0.1:${relay.port}   127.0.0.0   255.0.0.0\r\n`,
    );
    // The DIRECT page lists the "direct" line alone.
    await page.goto(`${server.origin()}/admin-bin/advancedforms/DIRECT`, { waitUntil: 'load' });
    const rows = await page.$$eval('#rows tr', (trs) => trs.slice(1).map((tr) => tr.textContent));
    assert.deepEqual(rows, [`1127.0.0.1255.255.255.255eq ${direct.port}`]);
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }

  appendFileSync(server.confPath, '\nFlexibleSocks on\n');
  await waitForRestart();
  const viaDirect = await throughProxy(`http://127.0.0.1:${direct.port}/a`);
  assert.deepEqual([viaDirect.status, viaDirect.body, relay.count], [200, 'direct\n', 0]);
  const viaRelay = await throughProxy(`http://127.0.0.1:${socksd.port}/b`);
  assert.deepEqual([viaRelay.status, viaRelay.body, relay.count], [200, 'through the relay\n', 1]);
  const refused = await throughProxy(`http://127.0.0.1:${denied.port}/c`);
  assert.ok(refused.status >= 400, `status ${refused.status}`);
  assert.equal(denied.count, 0);
  assert.equal(relay.count, 1);
  for (const s of [direct, socksd, denied, relay]) s.server.close();
});

test('a SocksConfigFile line names the file the forms edit and the engine reads', async () => {
  const target = await origin('named');
  const relay = await socksRelay();
  mkdirSync(join(server.root, 'rules'), { recursive: true });
  const named = join(server.root, 'rules/named.cnf');
  writeFileSync(named, '');
  // A relative name lies below ServerRoot, for the engine as for the forms.
  appendFileSync(server.confPath, '\nSocksConfigFile rules/named.cnf\n');
  const rule = `sockd     @=127.0.0.1:${relay.port}   127.0.0.1   255.255.255.255   eq ${target.port}\r\n`;
  const { context, page, faults } = await openPage(browser, admin);
  try {
    const fields = { ACTIONB: '1', SERVERLIST: `127.0.0.1:${relay.port}`, DSTADDRB: '127.0.0.1', DSTMASKB: '255.255.255.255' };
    const s = await submit(page, 'SOCKS', { ...fields, DSTOPB: 'eq', DSTPORTB: String(target.port) });
    assert.equal(s.code, '1', s.message);
    assert.equal(await page.$eval('#socksfile', (e) => e.textContent), named);
    assert.equal(readFileSync(named, 'utf8'), rule);
    // A value the engine would not read changes nothing.
    const refused = await submit(page, 'SOCKS', { ...fields, DSTMASKB: '255.0', DSTOPB: 'all' });
    assert.equal(refused.code, '3');
    assert.match(refused.message, /dotted mask/);
    assert.equal(readFileSync(named, 'utf8'), rule);
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }
  await waitForRestart();
  const r = await throughProxy(`http://127.0.0.1:${target.port}/named`);
  assert.deepEqual([r.status, r.body, relay.count], [200, 'named\n', 1]);
  target.server.close();
  relay.server.close();
});

// What the file's FindProxyForURL returns for a request to http://a/.
function evaluate(file) {
  return vm.runInNewContext(`${readFileSync(file, 'utf8')}\nFindProxyForURL("http://a/", "a");`, {}, { timeout: 1000 });
}

test('PAC files made, edited and deleted on the PAC pages answer as set', async () => {
  const folder = join(server.root, 'pac');
  mkdirSync(folder, { recursive: true });
  appendFileSync(server.confPath, `\nPacFilePath ${folder}\n`);
  const { context, page, faults } = await openPage(browser, admin);
  try {
    const P = { PACPRIMARYTYPE: 'PROXY', PACPRIMARY: 'primary.example', PACPRIMARYPORT: '8080' };
    const S = { PACSECONDARYTYPE: 'SOCKS', PACSECONDARY: '10.0.0.2', PACSECONDARYPORT: '' };
    const mixes = [
      ['p.pac', P, 'no', 'PROXY primary.example:8080'],
      ['s.pac', S, 'no', 'SOCKS 10.0.0.2'],
      ['d.pac', {}, 'yes', 'DIRECT'],
      ['ps.pac', { ...P, ...S }, 'no', 'PROXY primary.example:8080; SOCKS 10.0.0.2'],
      ['pd.pac', P, 'yes', 'PROXY primary.example:8080; DIRECT'],
      ['sd.pac', S, 'yes', 'SOCKS 10.0.0.2; DIRECT'],
      ['psd.pac', { ...P, ...S }, 'yes', 'PROXY primary.example:8080; SOCKS 10.0.0.2; DIRECT'],
    ];
    for (const [name, proxies, direct, expected] of mixes) {
      const created = await submit(page, 'PACFORM', { CREATETARGET: name }, '#create');
      assert.equal(created.title, 'Proxy auto-configuration file', created.message);
      assert.equal(await page.$eval('#pacname', (e) => e.textContent), name);
      for (const [field, value] of Object.entries(proxies)) {
        const tag = await page.$eval(`[name="${field}"]`, (e) => e.tagName);
        if (tag === 'SELECT') await page.select(`select[name="${field}"]`, value);
        else await page.type(`[name="${field}"]`, value);
      }
      await page.click(`input[name="PACDIRECT"][value="${direct}"]`);
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
      const written = await status(page);
      assert.equal(written.code, '1', `${name}: ${written.message}`);
      assert.equal(written.title, 'Proxy auto-configuration files');
      assert.equal(evaluate(join(folder, name)), expected, name);
    }
    assert.deepEqual(
      await page.$$eval('#pacfiles tr', (trs) => trs.slice(1).map((tr) => tr.cells[1].textContent)),
      ['d.pac', 'p.pac', 'pd.pac', 'ps.pac', 'psd.pac', 's.pac', 'sd.pac'],
    );

    // Edit: the page shows what the file holds; the primary goes.
    await page.goto(`${server.origin()}/admin-bin/advancedforms/PACFORM`, { waitUntil: 'load' });
    await page.select('select[name="EDITTARGET"]', 'psd.pac');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#edit')]);
    assert.equal(await page.$eval('[name="PACPRIMARY"]', (e) => e.value), 'primary.example');
    assert.equal(await page.$eval('[name="PACSECONDARYTYPE"]', (e) => e.value), 'SOCKS');
    assert.equal(await page.$eval('input[name="PACDIRECT"][value="yes"]', (e) => e.checked), true);
    await page.$eval('[name="PACPRIMARY"]', (e) => (e.value = ''));
    await page.$eval('[name="PACPRIMARYPORT"]', (e) => (e.value = ''));
    await page.click('input[name="PACDIRECT"][value="no"]');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
    assert.equal((await status(page)).code, '1');
    assert.equal(evaluate(join(folder, 'psd.pac')), 'SOCKS 10.0.0.2');

    // Refused: a name outside the folder, and a quote in a host.
    const before = readdirSync(folder).sort();
    const outside = await submit(page, 'PACFORM', { CREATETARGET: '../x.pac' }, '#create');
    assert.deepEqual([outside.code, outside.message], ['3', 'PAC file suffix must be .pac - please reenter']);
    await submit(page, 'PACFORM', { CREATETARGET: 'q.pac' }, '#create');
    await page.type('[name="PACPRIMARY"]', 'a";alert(1);//');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
    const quoted = await status(page);
    assert.equal(quoted.code, '3');
    assert.match(quoted.message, /host name or an IP address/);
    assert.deepEqual(readdirSync(folder).sort(), before);

    // Delete.
    await page.goto(`${server.origin()}/admin-bin/advancedforms/PACFORM`, { waitUntil: 'load' });
    await page.select('select[name="DELETETARGET"]', 'd.pac');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#delete')]);
    const removed = await status(page);
    assert.deepEqual([removed.code, removed.message], ['1', `PAC file ${folder}/d.pac successfully deleted.`]);
    assert.equal(existsSync(join(folder, 'd.pac')), false);
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }
});

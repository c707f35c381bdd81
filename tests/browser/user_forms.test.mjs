// The user forms in a real browser, through the real qelproxy: users made,
// checked, changed and deleted with the pages log in, or are refused, at a
// page the engine protects with the password file they wrote and a group
// mask over the group file they wrote.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { ShippedServer, launchBrowser, openPage, basic } from './harness.mjs';

const admin = { username: 'admin', password: 'adm1n pw' };
let server;
let browser;
let passwdFile;
let groupFile;

before(async () => {
  server = await ShippedServer.start({
    rules: (root) =>
      [
        'Protection Members {',
        '  ServerId "Members"',
        '  AuthType Basic',
        `  PasswdFile ${join(root, 'etc/members.passwd')}`,
        `  GroupFile ${join(root, 'etc/members.group')}`,
        '  Mask staff@127.*',
        '}',
        'Protect /members/* Members',
        `Pass /members/* ${join(root, 'htdocs')}/*`,
      ].join('\n'),
  });
  passwdFile = join(server.root, 'etc/members.passwd');
  groupFile = join(server.root, 'etc/members.group');
  mkdirSync(join(server.root, 'htdocs'), { recursive: true });
  writeFileSync(join(server.root, 'htdocs/index.html'), '<!DOCTYPE html><title>m</title><h1>Members only</h1>\n');
  server.addUser(admin.username, admin.password);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Fills the form's fields (id: value; the file fields are replaced) and
// submits it; the page's result code and message.
async function submit(form, values) {
  const { context, page, faults } = await openPage(browser, admin);
  try {
    await page.goto(`${server.origin()}/admin-bin/configforms/${form}`, { waitUntil: 'load' });
    for (const [id, value] of Object.entries(values)) {
      await page.$eval(`#${id}`, (e) => {
        e.value = '';
      });
      await page.type(`#${id}`, value);
    }
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('input[name="PUSHBUTTON"]')]);
    const code = await page.$eval('#code', (e) => e.dataset.code);
    const message = await page.$eval('#message', (e) => e.textContent);
    assert.deepEqual(faults, [], form);
    return { code, message };
  } finally {
    await context.close();
  }
}

const files = () => ({ PASSWDFILE: passwdFile, GROUPFILE: groupFile });
const addUser = (user, password, group) =>
  submit('ADDUSER', { USERNAME: user, CURPASS: password, VERPASS: password, ...files(), GROUP: group });

// The protected page's status for the credentials, asked with a plain
// HTTP client.
async function login(user, password) {
  const r = await fetch(`${server.origin()}/members/index.html`, { headers: basic(user, password) });
  await r.arrayBuffer();
  return r.status;
}

test('a user added with the page logs in to a page protected by its password file and group', async () => {
  assert.equal(existsSync(passwdFile), false);
  const r = await addUser('carol', 'c4rol pw', 'staff');
  assert.deepEqual(r, { code: '1', message: 'New user carol has been successfully added' });
  assert.equal(readFileSync(groupFile, 'utf8'), 'staff: carol\n');

  // Logged in through Chromium, with the page's own credentials prompt answered.
  const { context, page, faults } = await openPage(browser, { username: 'carol', password: 'c4rol pw' });
  try {
    const res = await page.goto(`${server.origin()}/members/index.html`, { waitUntil: 'load' });
    assert.equal(res.status(), 200);
    assert.equal(await page.$eval('h1', (e) => e.textContent), 'Members only');
    assert.deepEqual(faults, []);
  } finally {
    await context.close();
  }
  assert.equal(await login('carol', 'wrong'), 401);
  // In the password file but not in the group of the mask.
  assert.equal((await addUser('dave', 'd4ve', 'others')).code, '1');
  assert.notEqual(await login('dave', 'd4ve'), 200);
});

test('check, change and delete a user; the engine sees each change', async () => {
  await addUser('bob', 'b0b pw', 'staff');
  await addUser('bobby', 'b0bby pw', 'staff');
  assert.equal(await login('bob', 'b0b pw'), 200);

  let r = await submit('CHKUSER', { USERNAME: 'bob', CURPASS: 'b0b pw', PASSWDFILE: passwdFile });
  assert.deepEqual(r, { code: '1', message: 'User bob exists in password file' });
  r = await submit('CHKUSER', { USERNAME: 'bob', CURPASS: 'B0b pw', PASSWDFILE: passwdFile });
  assert.deepEqual(r, { code: '3', message: `User/password bob does not exist in password file ${passwdFile}` });

  r = await submit('CHPASSWD', { USERNAME: 'bob', NEWPASS: 'n3w pw', VERPASS: 'n3w pw', PASSWDFILE: passwdFile });
  assert.equal(r.code, '1', r.message);
  assert.equal(await login('bob', 'n3w pw'), 200);
  assert.equal(await login('bob', 'b0b pw'), 401);

  // An entry spread over two lines, a group bob alone is in, and bobby
  // beside bob.
  writeFileSync(groupFile, 'staff: bob,\n  carol, bobby\nsolo: bob\nothers: dave\n');
  r = await submit('DELUSER', { USERNAME: 'bob', ...files() });
  assert.deepEqual(r, {
    code: '1',
    message: `User bob has been successfully deleted from group ${groupFile} and password ${passwdFile} files`,
  });
  assert.equal(readFileSync(groupFile, 'utf8'), 'staff: carol, bobby\nothers: dave\n');
  assert.equal(await login('bob', 'n3w pw'), 401);
  assert.equal(await login('bobby', 'b0bby pw'), 200);
  assert.equal(await login('carol', 'c4rol pw'), 200);
});

test('names that would change a group are refused and no file changes', async () => {
  const before = [readFileSync(passwdFile, 'utf8'), readFileSync(groupFile, 'utf8')];
  for (const [user, group] of [
    ['Anybody', 'staff'],
    ['x, y', 'staff'],
    ['eve@127.*', 'staff'],
    ['eve', 'staff: All'],
  ]) {
    const r = await addUser(user, 'pw', group);
    assert.equal(r.code, '3', `${user} / ${group}`);
    assert.match(r.message, /^Incorrect value/);
  }
  assert.deepEqual([readFileSync(passwdFile, 'utf8'), readFileSync(groupFile, 'utf8')], before);
  assert.equal(await login('Anybody', 'pw'), 401);
});

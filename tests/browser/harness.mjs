// What the browser tests share: the real qelproxy started on the shipped
// configuration in a scratch root, an administrator made with qelpasswd,
// and the system's Chromium driven by puppeteer-core.
//
// The build tree is QEL_BINARY_DIR, the sources QEL_SOURCE_DIR (CTest sets
// both). The shipped configuration is the build tree's
// etc/en_US/qelproxy.conf.default, changed only where a test run must not
// share the build tree's state: the port, the cache device and the
// password file. Everything else (the Protect and Exec rules, the icons,
// the logs below the server root) is used as shipped.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync, accessSync, constants, readdirSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, delimiter, resolve } from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';

if (!process.env.QEL_BINARY_DIR || !process.env.QEL_SOURCE_DIR) throw new Error('QEL_BINARY_DIR and QEL_SOURCE_DIR must name the build tree and the sources');
export const binaryDir = resolve(process.env.QEL_BINARY_DIR);
export const sourceDir = resolve(process.env.QEL_SOURCE_DIR);

// puppeteer-core lives with its lock file under tests/support (scripts/deps
// runs npm ci there).
const require = createRequire(join(sourceDir, 'tests/support/package.json'));
let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  throw new Error(`puppeteer-core is not installed in tests/support (run scripts/deps test): ${e.message}`);
}

function program(name) {
  return join(binaryDir, 'bin', name);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = connect({ port, host: '127.0.0.1' });
    c.on('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Replaces the one line of the shipped text that starts with `prefix`;
// a shipped file without it is a fault of the test's assumptions.
function replaceLine(text, prefix, line) {
  const re = new RegExp(`^${prefix}.*$`, 'm');
  if (!re.test(text)) throw new Error(`the shipped configuration has no line "${prefix}…"`);
  return text.replace(re, line);
}

export class ShippedServer {
  // `rules(root)` may give lines that go before the administration
  // programs' Exec rule (protections and Pass rules of a test's own).
  static async start({ rules } = {}) {
    const s = new ShippedServer();
    await s.#start(rules);
    return s;
  }

  async #start(rules) {
    this.root = mkdtempSync(join(tmpdir(), 'qelbrowser-'));
    for (const d of ['etc/en_US', 'var/log', 'var/cache', 'run']) mkdirSync(join(this.root, d), { recursive: true });
    this.port = await freePort();
    this.passwdFile = join(this.root, 'etc/webadmin.passwd');
    let conf = readFileSync(join(binaryDir, 'etc/en_US/qelproxy.conf.default'), 'utf8');
    conf = replaceLine(conf, 'Port ', `Port ${this.port}`);
    conf = replaceLine(conf, 'CacheDev ', `CacheDev ${join(this.root, 'var/cache/cache.dev')}`);
    conf = replaceLine(conf, '  PasswdFile ', `  PasswdFile ${this.passwdFile}`);
    if (rules) conf = replaceLine(conf, 'Exec /admin-bin/', `${rules(this.root)}\n$&`);
    this.confPath = join(this.root, 'etc/en_US/qelproxy.conf');
    writeFileSync(this.confPath, conf);
    const fmt = spawnSync(program('storeformat'), ['-file', join(this.root, 'var/cache/cache.dev'), '-blocks', '4096'], {
      input: 'y\n',
    });
    if (fmt.status !== 0) throw new Error(`storeformat failed: ${fmt.stdout}${fmt.stderr}`);
    const env = {
      ...process.env,
      QELPROXY_RUNDIR: join(this.root, 'run'),
      QELPROXY_MESSAGE_LOG: join(this.root, 'messages.log'),
      QELPROXY_SHM_PREFIX: `qbr${process.pid}_${this.port}_`,
    };
    this.stderr = '';
    this.child = spawn(program('qelproxy'), ['-nobg', '-r', this.confPath], {
      cwd: this.root,
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      if (this.child.exitCode !== null) break;
      if (await canConnect(this.port)) return;
      await sleep(50);
    }
    await this.stop();
    throw new Error(`qelproxy did not start on the shipped configuration:\n${this.stderr}`);
  }

  origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  // An administrator made as the README says: qelpasswd with the password
  // on its standard input.
  addUser(user, password, description = 'Administrator') {
    const r = spawnSync(program('qelpasswd'), ['Q-adduser', this.passwdFile, user, description], {
      input: `${password}\n`,
    });
    if (r.status !== 0) throw new Error(`qelpasswd Q-adduser ${user} exited ${r.status}: ${r.stderr}`);
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.root) rmSync(this.root, { recursive: true, force: true });
  }
}

// The system's Chromium: CHROMIUM if set, else the first chromium on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH (Debian package chromium; or set CHROMIUM)');
}

// One browser for a test file. Chromium refuses to start as root without
// --no-sandbox; users other than root keep its sandbox.
export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'qelbrowser-profile-'));
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: findChromium(),
    headless: true,
    args,
    userDataDir,
    protocolTimeout: 60000,
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(userDataDir, { recursive: true, force: true, maxRetries: 5 });
  };
  return browser;
}

// A page in a fresh context that records what would show as a fault in the
// browser: console errors, uncaught exceptions, dialogs (a script that ran),
// failed requests and answers of 400 and over.
export async function openPage(browser, credentials) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  const faults = [];
  // The browser's own ask for a site icon is no resource of the page's; its
  // console line is left out with it.
  const own = (url) => new URL(url).pathname === '/favicon.ico';
  page.on('console', (m) => {
    const url = m.location()?.url;
    if (m.type() === 'error' && !(url && own(url))) faults.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => faults.push(`page error: ${e.message}`));
  page.on('dialog', async (d) => {
    faults.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  page.on('requestfailed', (r) => {
    if (!own(r.url())) faults.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !own(r.url())) faults.push(`status ${r.status()}: ${r.url()}`);
  });
  if (credentials) await page.authenticate(credentials);
  return { context, page, faults };
}

// Visits a page, then every page its frames, images and style sheets name
// on this server, and every link below one of the `follow` prefixes: each
// must answer 200 and load without a fault; with `heading`, each must show
// one and none may be the error page.
export async function visitWithLinks(browser, server, path, { credentials, follow = [], heading = false } = {}) {
  const { context, page, faults } = await openPage(browser, credentials);
  const check = async (url, from) => {
    const where = from ? `${url} (from ${from})` : url;
    const r = await page.goto(url, { waitUntil: 'load' });
    assert.equal(r.status(), 200, where);
    if (heading) {
      assert.ok(await page.$('h1'), `${where} has no heading`);
      assert.equal(await page.$('#error'), null, `${where} is the error page`);
    }
  };
  try {
    const start = `${server.origin()}${path}`;
    await check(start);
    const links = await page.$$eval('a[href], iframe[src], frame[src], img[src], link[href]', (els) =>
      els.map((e) => ({ url: e.href || e.src, link: e.tagName === 'A' })),
    );
    for (const { url, link } of links) {
      const u = new URL(url);
      if (u.origin !== server.origin()) continue;
      if (link && !follow.some((p) => u.pathname.startsWith(p))) continue;
      await check(url, path);
    }
    assert.deepEqual(faults, [], path);
  } finally {
    await context.close();
  }
}

// The help templates of the sources: every HLP… file but the two frames,
// which take a query.
export function helpTemplates() {
  return readdirSync(join(sourceDir, 'templates'))
    .filter((f) => /^HLP.*\.html$/.test(f) && f !== 'HLPFRAME.html')
    .map((f) => f.slice(0, -'.html'.length))
    .sort();
}

// Basic credentials for fetch.
export function basic(user, password) {
  return { Authorization: `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}` };
}

// What the engine's reader loads from a configuration file (tests/cfgdump),
// and the messages it gives while loading.
export function engineRead(confPath) {
  const r = spawnSync(join(binaryDir, 'tests/cfgdump'), [confPath], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return { out: r.stdout, errors: r.stderr };
}

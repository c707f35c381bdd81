// The Usage pages in a real browser, through the real qelproxy on its
// shipped configuration (which admits this host to them): each page, its
// frames and icons and the Usage pages it links to load without a fault.
import { test, before, after } from 'node:test';
import { ShippedServer, launchBrowser, visitWithLinks } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await ShippedServer.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test('every Usage page renders without a fault and its frames, icons and page links resolve', async () => {
  for (const page of ['Frame', 'Initial', 'Detail', 'Netstat', 'Logs', 'Cache', 'Config', 'FindURL']) {
    await visitWithLinks(browser, server, `/Usage/${page}`, { follow: ['/Usage/'] });
  }
});

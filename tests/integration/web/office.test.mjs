// Office documents in the meeting room: the starter documents listed, one
// opened by a moderator for everyone, the office editor pointed at the WOPI
// host with an access token of the participant's own. A small HTTP server
// stands in for the office server's editor and records what it was sent.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';

import { createMeet } from '../api/harness.mjs';
import { seat } from '../meeting/harness.mjs';
import { SOURCE_DIR } from '../support/server.mjs';
import { closeServer } from '../http/client.mjs';
import { haveChromium, launchBrowser, person, snap, startWebServer } from './harness.mjs';

const STARTERS = ['word.odt', 'powerpoint.odp', 'excel.ods'];

describe('office documents in the room', { skip: !haveChromium && 'no Chromium here' }, () => {
  let server, browser, office;
  // Each editor page the browsers opened: how it was asked for and the form it got.
  const opened = [];

  before(async () => {
    office = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        opened.push({ method: req.method, url: new URL(req.url, 'http://office'), form: new URLSearchParams(Buffer.concat(chunks).toString()) });
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<!doctype html><title>editor</title><p>editor</p>');
      });
    });
    await new Promise((resolve) => office.listen(0, '127.0.0.1', resolve));
    server = await startWebServer({ office_enable: true, office_url: `http://127.0.0.1:${office.address().port}/edit` },
      Object.fromEntries(STARTERS.map((n) => [`app/officefile/${n}`, readFileSync(join(SOURCE_DIR, 'app', 'officefile', n))])));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (office) await closeServer(office);
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('a moderator opens a starter document for everyone; each editor gets its participant\'s own token', async () => {
    const meet = await createMeet(server, { Title: 'office', UserCount: 5 });
    const host = await person(browser, server);
    const guest = await person(browser, server);
    await host.page.goto(server.url((await seat(server, meet.ID, 'Host', { JoinRole: 1 })).Url));
    await guest.page.goto(server.url((await seat(server, meet.ID, 'Guest')).Url));
    const docs = (p) => p.page.getByRole('list', { name: 'Office documents' });
    for (const name of STARTERS) await docs(guest).getByText(name, { exact: true }).waitFor();
    assert.equal(await docs(guest).getByRole('button', { name: 'Open word.odt' }).isDisabled(), true);

    await docs(host).getByRole('button', { name: 'Open word.odt' }).click();
    await guest.page.getByText('Open document: word.odt').waitFor();
    await guest.page.getByTitle('Office editor: word.odt').waitFor({ state: 'attached' });
    // The editor page was posted the token and its expiry; the address carries only the document.
    const deadline = Date.now() + 10000;
    while (opened.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.equal(opened.length, 2);
    const wopiSrc = new RegExp(`^${server.url(`/wopi/files/${meet.ID}_`)}[0-9a-v]{20}\\.odt$`);
    const seen = [];
    for (const editor of opened) {
      assert.equal(editor.method, 'POST');
      assert.equal(editor.url.pathname, '/edit');
      assert.match(editor.url.searchParams.get('WOPISrc'), wopiSrc);
      assert.equal(editor.url.searchParams.get('access_token'), null);
      assert.deepEqual([...editor.form.keys()].sort(), ['access_token', 'access_token_ttl']);
      assert.ok(Number(editor.form.get('access_token_ttl')) > Date.now());
      // The token opens the document at the host, as its own participant.
      const info = await fetch(`${editor.url.searchParams.get('WOPISrc')}?access_token=${encodeURIComponent(editor.form.get('access_token'))}`);
      assert.equal(info.status, 200);
      const facts = await info.json();
      seen.push([facts.UserFriendlyName, facts.UserCanWrite]);
    }
    assert.deepEqual(seen.sort(), [['Guest', false], ['Host', true]]);
    // Without a token the host tells nothing.
    assert.equal((await fetch(opened[0].url.searchParams.get('WOPISrc'))).status, 401);
    await snap(guest.page, '09-office');
    for (const p of [host, guest]) assert.deepEqual(p.errors, []);
  });
});

// Office documents in the meeting room: the starter documents listed, one
// opened by a moderator for everyone, the office editor pointed at the WOPI host.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { createMeet } from '../api/harness.mjs';
import { seat } from '../meeting/harness.mjs';
import { SOURCE_DIR } from '../support/server.mjs';
import { haveChromium, launchBrowser, person, snap, startWebServer } from './harness.mjs';

const STARTERS = ['word.odt', 'powerpoint.odp', 'excel.ods'];

describe('office documents in the room', { skip: !haveChromium && 'no Chromium here' }, () => {
  let server, browser;

  before(async () => {
    server = await startWebServer({ office_enable: true, office_url: 'http://office.example/edit' },
      Object.fromEntries(STARTERS.map((n) => [`app/officefile/${n}`, readFileSync(join(SOURCE_DIR, 'app', 'officefile', n))])));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('a moderator opens a starter document for everyone; a participant cannot', async () => {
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
    const editor = guest.page.getByTitle('Office editor: word.odt');
    const src = new URL(await editor.getAttribute('src'));
    assert.equal(src.origin + src.pathname, 'http://office.example/edit');
    assert.match(src.searchParams.get('WOPISrc'), new RegExp(`^${server.url(`/wopi/files/${meet.ID}_`)}[0-9a-v]{20}\\.odt$`));
    assert.equal(src.searchParams.get('access_token'), 'Guest');
    // The editor's address reaches the host's file information.
    const info = await fetch(`${src.searchParams.get('WOPISrc')}?access_token=Guest`);
    assert.equal(info.status, 200);
    assert.equal((await info.json()).UserFriendlyName, 'Guest');
    await snap(guest.page, '09-office');
    for (const p of [host, guest]) assert.deepEqual(p.errors, []);
  });
});

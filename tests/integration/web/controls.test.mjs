// Moderators' recording and desktop controls in the room, against a stand-in
// for the recording and desktop streaming services.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { createMeet, sql } from '../api/harness.mjs';
import { eventually, seat } from '../meeting/harness.mjs';
import { fakeService } from '../support/fakeService.mjs';
import { haveChromium, launchBrowser, person, startWebServer } from './harness.mjs';

describe('recording and desktop controls', { skip: !haveChromium && 'no Chromium here' }, () => {
  let server, browser, service;

  before(async () => {
    service = await fakeService();
    server = await startWebServer({
      recorder: { enable: true, host: service.url, host_api_secret: 'rec-secret', token_key: 'rec-key', request_timeout: 0.5 },
      desktop_stream: { enable: true, host: service.url, host_api_secret: 'desk-secret', client_host: 'https://view.example',
        timeout: 3600, image_list: ['chrome', 'firefox'], request_timeout: 0.5, room_stop_delay: 1, empty_meeting_delay: 1 },
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await service?.close();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('a moderator starts recording and a desktop; a participant has no such buttons', async () => {
    const meet = await createMeet(server, { Title: 'controls', UserCount: 5, RecordEnable: true });
    sql(server, `UPDATE "MeetInfo" SET "DesktopStreamingEnable" = 1 WHERE "ID" = ${meet.ID}`);
    const host = await person(browser, server);
    const guest = await person(browser, server);
    await host.page.goto(server.url((await seat(server, meet.ID, 'Host', { JoinRole: 1 })).Url));
    await guest.page.goto(server.url((await seat(server, meet.ID, 'Guest')).Url));
    const controls = (p) => p.page.getByRole('region', { name: 'Recording and desktop' });
    await controls(guest).getByText('Not recording.').waitFor();
    for (const name of ['Start recording', 'Start desktop']) assert.equal(await controls(guest).getByRole('button', { name }).count(), 0, name);

    await controls(host).getByRole('button', { name: 'Start recording' }).click();
    await eventually(() => service.callsTo('/start').length === 1, 10000, 'the recording service asked to start');

    await controls(host).getByLabel('Desktop').selectOption('firefox');
    await controls(host).getByRole('button', { name: 'Start desktop' }).click();
    await eventually(() => service.callsTo('/wstream/create').some((c) => c.json?.ID === String(meet.ID)), 10000, 'desktop room made');
    await controls(guest).getByText('Desktop streaming: firefox').waitFor();
    for (const p of [host, guest]) assert.deepEqual(p.errors, []);
  });
});

// The meeting room on a server that sends binary envelopes (use_json off),
// entered through seat links made by the integration API, and the meeting
// link's refusals, each with the words a person reads.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { API_SECRET, api, createMeet } from '../api/harness.mjs';
import { seat } from '../meeting/harness.mjs';
import { haveChromium, launchBrowser, person, snap, startWebServer } from './harness.mjs';

const TIMEOUT = 15000;

describe('the front end on binary envelopes', { skip: !haveChromium && 'no Chromium here' }, () => {
  let server, browser;
  const people = [];
  const open = async (options) => {
    const p = await person(browser, server, options);
    p.page.setDefaultTimeout(TIMEOUT);
    people.push(p);
    return p;
  };

  before(async () => {
    server = await startWebServer({ use_json: false });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('seat links: chat, the shared player and the board over binary envelopes', async () => {
    const meet = await createMeet(server, { Title: 'binary', UserCount: 5 });
    const host = await open();
    const guest = await open({ width: 360, height: 780 });
    await host.page.goto(server.url((await seat(server, meet.ID, 'Host', { JoinRole: 1 })).Url));
    await guest.page.goto(server.url((await seat(server, meet.ID, 'Guest')).Url));
    await host.page.getByText('You: Host (moderator)').waitFor();
    await guest.page.getByText('You: Guest').waitFor();

    await guest.page.getByRole('textbox', { name: 'Message' }).fill('über binary ✓');
    await guest.page.getByRole('button', { name: 'Send' }).click();
    await host.page.getByRole('list', { name: 'Chat messages' }).getByText('über binary ✓').waitFor();

    await host.page.getByLabel('Video address').fill('https://video.example/talk.mp4');
    await host.page.getByRole('button', { name: 'Share video' }).click();
    await guest.page.getByText('Playing https://video.example/talk.mp4').waitFor();

    // The player took the meeting's panel: the board is read-only until shown again.
    assert.equal(await host.page.getByRole('button', { name: 'Draw a line' }).isDisabled(), true);
    await host.page.getByRole('button', { name: 'Show the whiteboard to everyone' }).click();
    await host.page.getByRole('button', { name: 'Draw a line' }).click();
    await guest.page.waitForFunction(() => document.querySelector('[data-strokes]').dataset.strokes === '1');
    await snap(guest.page, '10-binary-guest-360px');
    for (const p of people) assert.deepEqual(p.errors, []);
  });

  test('the meeting link refuses with a reason, keeps what was typed, and offers the moderator seat behind its password', async () => {
    const guarded = await createMeet(server, { Title: 'guarded', UserNeedPass: true, UserPass: 'secret' });
    const ended = await createMeet(server, { Title: 'ended' });
    await api(server, 'DeleteMeet', { ID: ended.ID }, API_SECRET);
    const p = await open();
    const cases = [
      // [path, what the page says]
      ['/room/987654', 'There is no such meeting.'],
      [`/room/${ended.ID}`, 'This meeting has ended.'],
      ['/user/no-such-key', 'This meeting link is not valid.'],
      ['/room/not-a-number', 'There is no page at this address.'],
    ];
    for (const [path, words] of cases) {
      await p.page.goto(server.url(path));
      await p.page.getByText(words).waitFor();
    }

    await p.page.goto(server.url(`/room/${guarded.ID}`));
    await p.page.getByLabel('Name').fill('Dora');
    await p.page.getByLabel('Password', { exact: true }).fill('wrong');
    await p.page.getByRole('button', { name: 'Join' }).click();
    await p.page.getByText('The password is not right.').waitFor();
    assert.equal(await p.page.getByLabel('Name').inputValue(), 'Dora');
    const seats = (await api(server, 'ParticipantList', { MeetID: guarded.ID, Size: -1 }, API_SECRET)).Data ?? [];
    assert.equal(seats.length, 0, 'a refused join makes no seat');
    await p.page.getByLabel('Password', { exact: true }).fill('secret');
    await p.page.getByRole('button', { name: 'Join' }).click();
    await p.page.getByText('You: Dora').waitFor();

    // The moderator's seat is offered behind the moderator password only.
    const unguarded = await createMeet(server, { Title: 'open' });
    await p.page.goto(server.url(`/room/${unguarded.ID}`));
    await p.page.getByLabel('Name').waitFor();
    assert.equal(await p.page.getByLabel('Join as moderator').isVisible(), false);
    const modGuarded = await createMeet(server, { Title: 'chaired', AdminNeedPass: true, AdminPass: 'chair' });
    await p.page.goto(server.url(`/room/${modGuarded.ID}`));
    await p.page.getByLabel('Name').fill('Eve');
    await p.page.getByLabel('Join as moderator').check();
    await p.page.getByLabel('Moderator password').fill('chair');
    await p.page.getByRole('button', { name: 'Join' }).click();
    await p.page.getByText('You: Eve (moderator)').waitFor();
  });
});

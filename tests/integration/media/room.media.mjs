// The meeting room's own audio and video: two participants in Chromium with
// fake devices enter through their seat links, turn their cameras on with the
// room's buttons and decode each other's video through "/rtc". Runs inside a
// network namespace of its own (netns.sh).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { createMeet } from '../api/harness.mjs';
import { eventually, seat, MEDIA_SECRET } from '../meeting/harness.mjs';
import { startServer } from '../support/server.mjs';
import { buildWeb } from '../../../web/build.mjs';
import { launchBrowser } from './harness.mjs';

const FRAMES = 30;

// Video frames decoded so far from each other participant, read off the room's media state.
const framesDecoded = () => window.convokeMedia && Promise.all([...window.convokeMedia.feeds.values()].map(async (feed) => {
  let frames = 0;
  const pc = feed.handle?.webrtcStuff?.pc;
  if (pc) (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video') frames += r.framesDecoded ?? 0; });
  return frames;
}));

describe('audio and video in the meeting room', () => {
  let server, browser;

  before(async () => {
    server = await startServer({
      config: {
        api_secret: 'it-api-secret',
        post_method_need_api_secret: ['CreateMeet'],
        sfu_server: { internal: true, url: 'ws://127.0.0.1/rtc', apikey: 'it-key', secret: MEDIA_SECRET },
      },
    });
    await buildWeb(join(server.dir, 'dist'));
    await server.waitForOutput(/media engine started/);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('cameras turned on with the room\'s buttons reach the other participant', async () => {
    const meet = await createMeet(server, { Title: 'media room', UserCount: 5 });
    const enter = async (name, JoinRole) => {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.setDefaultTimeout(15000);
      await page.goto(server.url((await seat(server, meet.ID, name, { JoinRole })).Url));
      await page.getByText(`You: ${name}`).waitFor();
      await page.getByText('Connected to audio and video.').waitFor();
      return { page, errors };
    };
    // Moderators may use the camera; a participant only once a moderator allows it.
    const pages = [await enter('Ann', 1), await enter('Bob', 1)];
    const cy = await enter('Cy', 0);
    assert.equal(await cy.page.getByRole('button', { name: 'Turn on camera' }).isDisabled(), true);

    for (const { page } of pages) await page.getByRole('button', { name: 'Turn on camera' }).click();
    for (const { page } of pages) await page.getByRole('button', { name: 'Turn off camera' }).waitFor();
    await eventually(async () => {
      for (const p of [...pages, cy]) {
        const counts = await p.page.evaluate(framesDecoded);
        if (!counts || counts.length < (p === cy ? 2 : 1) || counts.some((n) => n < FRAMES)) return false;
      }
      return true;
    }, 30000, 'video frames decoded on every page');
    for (const { page, errors } of [...pages, cy]) {
      assert.deepEqual(await page.evaluate(() => window.convokeMedia.errors), []);
      assert.deepEqual(errors, []);
    }
  });
});

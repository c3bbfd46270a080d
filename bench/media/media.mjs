// The media benchmark's driver (see run.sh): the server with the embedded
// media server, a meeting with one publisher and N subscribers, each a
// Chromium page running the unmodified janus-gateway client.
import { readFileSync } from 'node:fs';

import { API_SECRET, createMeet } from '../../tests/integration/api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep, MEDIA_SECRET } from '../../tests/integration/meeting/harness.mjs';
import { startServer } from '../../tests/integration/support/server.mjs';
import { descendants, installPage, launchBrowser } from '../../tests/integration/media/harness.mjs';

const subscribers = Number(process.argv[2] ?? 10);
const seconds = Number(process.argv[3] ?? 20);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// User plus system CPU seconds of a process, from /proc.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const server = await startServer({
  config: {
    api_secret: API_SECRET, post_method_need_api_secret: ['CreateMeet'],
    sfu_server: { internal: true, url: '', apikey: 'bench-key', secret: MEDIA_SECRET },
  },
});
const people = [];
let browser;
try {
  await installPage(server.dir);
  await server.waitForOutput(/media engine started/);
  const codec = await codecFor(true);
  const meet = await createMeet(server, { Title: 'bench', UserCount: subscribers + 5 });
  const token = async (name) => {
    const s = await seat(server, meet.ID, name);
    const p = participant(server, codec, s.PID, meet.ID);
    people.push(p);
    return (await eventually(() => p.status(), 10000, 'MeetStatus')).token;
  };
  const rtc = `ws://127.0.0.1:${server.port}/rtc`;
  const room = String(meet.ID);
  browser = await launchBrowser();

  const publisher = await browser.newPage();
  await publisher.goto(server.url('/call.html'));
  await publisher.evaluate((args) => window.media.start(args), { server: rtc, token: await token('pub'), room, display: 'pub', bitrate: 500000 });
  const feed = await publisher.evaluate(() => window.mediaState.publisherId);
  await eventually(() => publisher.evaluate(() => window.mediaState.published), 15000, 'publishing');

  const pages = [];
  const firstFrame = [];
  for (let i = 0; i < subscribers; ++i) {
    const page = await browser.newPage();
    await page.goto(server.url('/call.html'));
    firstFrame.push(await page.evaluate((args) => window.media.watch(args), { server: rtc, token: await token(`sub${i}`), room, feed }));
    pages.push(page);
  }

  const [engine] = descendants(server.proc.pid, 'janus');
  const counts = () => Promise.all([publisher, ...pages].map((p) => p.evaluate(() => window.media.packetCounts())));
  await sleep(2000);  // past the first key frames and bandwidth ramp-up
  const before = await counts();
  const cpuBefore = cpuSeconds(engine);
  await sleep(seconds * 1000);
  const after = await counts();
  const cpuAfter = cpuSeconds(engine);

  const sent = after[0].sent - before[0].sent;
  const ratios = pages.map((_, i) => ((after[i + 1].received[feed] ?? 0) - (before[i + 1].received[feed] ?? 0)) / sent);
  console.log(`publisher sent ${sent} video packets in ${seconds} s (${(sent / seconds).toFixed(1)}/s)`);
  console.log(`subscribers ${subscribers}: received/sent min ${(Math.min(...ratios) * 100).toFixed(1)}% median ${(median(ratios) * 100).toFixed(1)}%`);
  console.log(`engine CPU ${(((cpuAfter - cpuBefore) / seconds) * 100).toFixed(1)}% of a core, ${((((cpuAfter - cpuBefore) / seconds) * 100) / (subscribers + 1)).toFixed(2)}% per forwarded stream (${subscribers} out, 1 in)`);
  console.log(`time to first frame: median ${median(firstFrame).toFixed(0)} ms, max ${Math.max(...firstFrame).toFixed(0)} ms`);
} finally {
  for (const p of people) p.close();
  await browser?.close();
  await server.stop();
}

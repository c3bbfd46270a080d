// The recording benchmark's driver (see run.sh).
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { API_SECRET, api, createMeet } from '../../tests/integration/api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep } from '../../tests/integration/meeting/harness.mjs';
import { descendants } from '../../tests/integration/media/harness.mjs';
import { freePort } from '../../tests/integration/support/server.mjs';
import { startWebServer } from '../../tests/integration/web/harness.mjs';

const recordings = Number(process.argv[2] ?? 1);
const seconds = Number(process.argv[3] ?? 30);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function usage(pids) {
  let cpu = 0, rss = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      cpu += (Number(fields[11]) + Number(fields[12])) / 100;
      // Proportional set size: the browser's processes share much of their memory.
      const pss = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      rss += Number(pss?.[1] ?? 0) * 1024;
    } catch { /* ended meanwhile */ }
  }
  return { cpu, rss };
}

const recorderPort = await freePort();
const server = await startWebServer({
  use_json: true,
  recorder: { enable: true, embedded: true, host: `http://127.0.0.1:${recorderPort}`, host_api_secret: 'bench-secret',
    token_key: 'bench-key', files_dir: 'recordings', max_parallel: recordings },
});
const people = [];
try {
  const codec = await codecFor(true);
  await eventually(async () => {
    try { return (await fetch(`http://127.0.0.1:${recorderPort}/stop`, { method: 'POST', body: '{}' })).status === 400; } catch { return false; }
  }, 20000, 'the recording service');
  const [service] = descendants(server.proc.pid, 'convoke-recorde');  // the name as /proc shortens it
  const meetings = [];
  for (let i = 0; i < recordings; i++) {
    const meet = await createMeet(server, { Title: `bench ${i}`, UserCount: 10, RecordEnable: true });
    const mod = participant(server, codec, (await seat(server, meet.ID, 'mod', { JoinRole: 1 })).PID, meet.ID);
    const guest = participant(server, codec, (await seat(server, meet.ID, 'guest')).PID, meet.ID);
    people.push(mod, guest);
    await eventually(() => mod.status() && guest.status(), 10000, 'joined');
    mod.send({ RecorderRequest: { Action: 'start', Type: 'record' } });
    meetings.push({ meet, mod, guest });
  }
  for (const m of meetings)
    await eventually(() => m.mod.find((x) => x.newParticipant?.participant?.IsRecorder), 60000, 'recorder joined');
  await sleep(3000);  // past the browsers' start
  const samples = [];
  let last = usage(descendants(service)), lastAt = Date.now();
  for (let s = 0; s < seconds; s++) {
    for (const m of meetings) m.guest.send({ chatMessage: { type: 'new', chat: { text: `bench line ${s}` } } });
    await sleep(1000);
    const now = usage(descendants(service)), at = Date.now();
    samples.push({ cores: (now.cpu - last.cpu) / ((at - lastAt) / 1000), rss: now.rss });
    last = now; lastAt = at;
  }
  // Where the memory is, by program.
  const byProgram = new Map();
  for (const pid of descendants(service)) {
    try {
      const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      byProgram.set(name, (byProgram.get(name) ?? 0) + usage([pid]).rss);
    } catch { /* ended meanwhile */ }
  }
  const finish = [];
  for (const m of meetings) {
    const [booking] = (await api(server, 'RecordFileList', { MeetID: m.meet.ID, Size: -1 }, API_SECRET)).Data;
    const stoppedAt = Date.now();
    m.mod.send({ RecorderRequest: { Action: 'stop' } });
    await eventually(() => existsSync(join(server.dir, 'recordings', booking.FileName)), 30000, 'finished file');
    finish.push(Date.now() - stoppedAt);
  }
  const cores = median(samples.map((x) => x.cores));
  const rss = median(samples.map((x) => x.rss));
  console.log(`${recordings} recording(s) at 720p30 for ${seconds}s:`);
  console.log(`  CPU ${cores.toFixed(2)} cores in all, ${(cores / recordings).toFixed(2)} per recording (median of 1 s samples)`);
  console.log(`  memory (PSS) ${(rss / 2 ** 20).toFixed(0)} MiB in all, ${(rss / 2 ** 20 / recordings).toFixed(0)} MiB per recording`);
  console.log(`  by program: ${[...byProgram].map(([n, b]) => `${n} ${(b / 2 ** 20).toFixed(0)} MiB`).join(', ')}`);
  console.log(`  stop to finished file: ${finish.map((ms) => `${ms} ms`).join(', ')}`);
} finally {
  for (const p of people) p.close();
  await server.stop();
}

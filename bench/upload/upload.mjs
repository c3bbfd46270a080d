// Run by bench/upload/run.sh: node upload.mjs path/to/convoke
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { Centrifuge } from 'centrifuge';
import WebSocket from 'ws';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BIN = resolve(process.argv[2] ?? join(ROOT, 'build/bench/convoke'));
const PARTICIPANTS = 25;
const PAGES = 50;
const CONCURRENT = 20;
const OFFICE = 5;
const SECRET = 'bench-upload-secret';
const MiB = 1 << 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function freePort() {
  return new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => r(port)); }); });
}
async function until(check, ms, what) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(20);
  }
}

// A PNG of random pixels: incompressible, so the PDF reaches its size with real image data.
function noisePng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = 8; ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) rows.push(Buffer.from([0]), randomBytes(width * 3));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 1 })), chunk('IEND', Buffer.alloc(0))]);
}

// A PAGES-page PDF of about 20 MiB: each page shows a noise picture of its own.
function makePdf(dir) {
  const pages = [];
  const perPage = Math.ceil((20 * MiB) / PAGES / 3);
  const width = 512;
  const height = Math.ceil(perPage / width);
  for (let i = 1; i <= PAGES; i++) {
    writeFileSync(join(dir, `noise${i}.png`), noisePng(width, height));
    writeFileSync(join(dir, `page${i}.txt`), `%%MediaBox 0 0 595 842\n%%Image Im0 ${join(dir, `noise${i}.png`)}\nq 500 0 0 700 47 71 cm /Im0 Do Q\n`);
    pages.push(join(dir, `page${i}.txt`));
  }
  const pdf = join(dir, 'deck.pdf');
  execFileSync('mutool', ['create', '-o', pdf, ...pages]);
  return pdf;
}

async function startServer() {
  const dir = mkdtempSync(join(tmpdir(), 'convoke-bench-upload-'));
  const port = await freePort();
  mkdirSync(join(dir, 'dist'));
  writeFileSync(join(dir, 'config.yml'), [
    'override_environment_variable: false', `port: "${port}"`, 'use_json: true', 'driver_name: "sqlite3"',
    'connection_string: "convoke.db"', `api_secret: "${SECRET}"`, 'max_user_count_in_room: 100', 'admin_password: "bench"',
    'sfu_server:', '  url: "ws://127.0.0.1:7880"', '  apikey: "bench"', '  secret: "bench-signing-secret"',
    'whiteboard:', '  optimized: false', '  optimized_interval: 30',
    'upload_file:', '  max_size: 64', '  max_size_pwa_file: 64', '  convert_timeout: 300', '',
  ].join('\n'));
  const proc = spawn(BIN, [], { cwd: dir, stdio: 'ignore' });
  const api = async (type, data) => (await fetch(`http://127.0.0.1:${port}/api`, {
    method: 'POST', body: JSON.stringify({ Type: type, Secret: SECRET, Data: data }),
  })).json();
  await until(async () => { try { await api('ClientBuildVersion'); return true; } catch { return false; } }, 20000, 'server');
  const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${proc.pid}/status`, 'utf8'))[1]) * 1024;
  return { dir, port, proc, api, rss,
    stop: async () => { proc.kill('SIGTERM'); await new Promise((r) => proc.on('exit', r)); rmSync(dir, { recursive: true, force: true }); } };
}

function member(server, pid, meetId) {
  const client = new Centrifuge(`ws://127.0.0.1:${server.port}/wsroom`, { token: pid, websocket: WebSocket });
  const m = { lists: [], joined: false };
  const sub = client.newSubscription(`meet-${meetId}`);
  sub.on('publication', (ctx) => { if (ctx.data?.fileList) m.lists.push({ at: performance.now(), list: ctx.data.fileList.fileList }); });
  sub.on('subscribed', () => { m.joined = true; });
  client.connect();
  sub.subscribe();
  m.close = () => client.disconnect();
  m.has = (name) => m.lists.find((l) => Object.values(l.list).some((f) => f.name === name));
  return m;
}

async function send(server, path, fields, name, bytes) {
  const form = new FormData();
  for (const [k, v] of Object.entries(fields)) form.append(k, String(v));
  form.append('file', new Blob([bytes]), name);
  const res = await fetch(`http://127.0.0.1:${server.port}${path}`, { method: 'POST', body: form });
  return res.text();
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'convoke-bench-upload-files-'));
  const pdfPath = makePdf(work);
  const pdf = readFileSync(pdfPath);
  console.log(`file: ${(pdf.length / MiB).toFixed(1)} MiB, ${PAGES} pages`);
  const server = await startServer();
  const members = [];
  try {
    const meet = await server.api('CreateMeet', { Title: 'upload', UserCount: 100 });
    const meetId = meet.Data?.ID ?? meet.ID;
    let uploader, uploaderKey;
    for (let i = 0; i < PARTICIPANTS; i++) {
      const seat = await server.api('CreateParticipant', { MeetID: meetId, UserName: `p${i}`, JoinRole: 1 });
      if (i === 0) [uploader, uploaderKey] = [seat.Data?.ID ?? seat.ID, seat.Data?.PID ?? seat.PID];
      members.push(member(server, seat.Data?.PID ?? seat.PID, meetId));
    }
    await until(() => members.every((m) => m.joined), 20000, 'participants');

    // 1. The server's time against the tool's own, three rounds each, alternating.
    const serverTimes = [];
    const toolTimes = [];
    for (let round = 0; round < 3; round++) {
      const name = `deck${round}`;
      const start = performance.now();
      const reply = await send(server, '/api/upload', { from: uploader, key: uploaderKey, meetid: meetId }, `${name}.pdf`, pdf);
      if (reply !== 'ok') throw new Error(`upload: ${reply}`);
      await until(() => members.every((m) => m.has(name)), 600000, 'file_list');
      serverTimes.push(Math.max(...members.map((m) => m.has(name).at)) - start);

      const out = join(work, `pages${round}`);
      mkdirSync(out);
      const toolStart = performance.now();
      execFileSync('mutool', ['convert', '-o', join(out, '%d.png'), pdfPath]);
      toolTimes.push(performance.now() - toolStart);
    }
    const s = median(serverTimes);
    const t = median(toolTimes);
    console.log(`upload to file_list at ${PARTICIPANTS} participants: median ${s.toFixed(0)} ms (${serverTimes.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`mutool convert by hand:                         median ${t.toFixed(0)} ms (${toolTimes.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`overhead: ${(((s - t) / t) * 100).toFixed(1)}% of the tool's time (goal: under 10%)`);

    // 2. Memory while 20 large uploads stream in (attachments: stored, not converted).
    const big = Buffer.concat([pdf, Buffer.alloc(Math.max(0, 20 * MiB - pdf.length))]).subarray(0, 20 * MiB);
    await sleep(500);
    const base = server.rss();
    let peak = base;
    const sampler = setInterval(() => { peak = Math.max(peak, server.rss()); }, 5);
    const replies = await Promise.all(Array.from({ length: CONCURRENT }, (_, i) =>
      send(server, '/api/uploadPwa', { from: uploader, key: uploaderKey, meetId, fileId: `bulk${i}` }, 'big.bin', big)));
    clearInterval(sampler);
    const stored = replies.filter((r) => r.includes('"ok"')).length;
    console.log(`${CONCURRENT} x 20 MiB at once: ${stored} stored; resident memory ${(base / MiB).toFixed(1)} -> peak ${(peak / MiB).toFixed(1)} MiB, ` +
      `${((peak - base) / MiB / CONCURRENT).toFixed(2)} MiB per upload in flight (goal: under 2)`);

    // 3. Office documents converted at once.
    const docx = readFileSync(join(ROOT, 'tests/integration/files/fixtures/notes.docx'));
    const officeStart = performance.now();
    const officeReplies = await Promise.all(Array.from({ length: OFFICE }, (_, i) =>
      send(server, '/api/upload', { from: uploader, key: uploaderKey, meetid: meetId }, `office${i}.docx`, docx)));
    await until(() => Array.from({ length: OFFICE }, (_, i) => members[0].has(`office${i}`)).every(Boolean), 300000, 'office files');
    console.log(`${OFFICE} office conversions at once: ${officeReplies.filter((r) => r === 'ok').length} replied ok, ` +
      `${OFFICE} announced in ${(performance.now() - officeStart).toFixed(0)} ms`);
  } finally {
    for (const m of members) m.close();
    await server.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();

// Bundle sizes of the front end and the time from a seat's link to the first
// chat message shown. See run.sh.
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, relative } from 'node:path';
import { gzipSync } from 'node:zlib';

import { buildWeb } from '../../web/build.mjs';
import { createMeet } from '../../tests/integration/api/harness.mjs';
import { seat } from '../../tests/integration/meeting/harness.mjs';
import { launchBrowser, startWebServer } from '../../tests/integration/web/harness.mjs';

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

async function bundleSizes() {
  const out = mkdtempSync(join(tmpdir(), 'convoke-web-'));
  const meta = await buildWeb(out);
  const gz = (file) => gzipSync(readFileSync(file), { level: 9 }).length;
  const outputs = meta.outputs;
  // A page's whole script: its chunk and every chunk it imports statically.
  const closure = (file, seen = new Set()) => {
    if (seen.has(file)) return seen;
    seen.add(file);
    for (const i of outputs[file].imports) if (i.kind === 'import-statement') closure(i.path, seen);
    return seen;
  };
  const rel = (p) => relative(process.cwd(), p);
  const app = Object.keys(outputs).find((f) => basename(f) === 'app.js');
  console.log(`first script (app.js): ${kib(gz(app))} gzip`);
  for (const page of ['start', 'dashboard', 'join', 'room']) {
    const file = Object.keys(outputs).find((f) => basename(f).startsWith(`${page}-`) && f.endsWith('.js'));
    const files = [...closure(rel(file) in outputs ? rel(file) : file)];
    const total = files.reduce((sum, f) => sum + gz(f), 0) + gz(app);
    console.log(`${page} page: ${kib(total)} gzip in ${files.length + 1} files${page === 'room' ? ' (goal: under 300 KiB)' : ''}`);
  }
  const css = Object.keys(outputs).find((f) => f.endsWith('.css'));
  console.log(`style sheet: ${kib(gz(css))} gzip`);
}

async function firstMessage(rounds = 20) {
  const server = await startWebServer();
  const browser = await launchBrowser();
  try {
    const meet = await createMeet(server, { Title: 'bench', UserCount: 50 });
    const writer = await browser.newPage();
    await writer.goto(server.url((await seat(server, meet.ID, 'Writer')).Url));
    await writer.getByRole('textbox', { name: 'Message' }).fill('the newest message');
    await writer.getByRole('button', { name: 'Send' }).click();
    await writer.getByRole('list', { name: 'Chat messages' }).getByText('the newest message').waitFor();
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const url = server.url((await seat(server, meet.ID, `Reader ${i}`)).Url);
      const began = performance.now();
      await page.goto(url);
      await page.getByRole('list', { name: 'Chat messages' }).getByText('the newest message').waitFor({ timeout: 10000 });
      times.push(performance.now() - began);
      await context.close();
    }
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(0);
    console.log(`link to first chat message shown (${rounds} fresh browsers): median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms (goal: under 1000 ms)`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

await bundleSizes();
await firstMessage();

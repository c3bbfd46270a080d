// Starts the built recording service (convoke-recorder) in a temporary folder
// with a recorder.yml of the test's choosing, and signs its requests as the
// meeting server does.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import jwt from 'jsonwebtoken';

import { toYaml } from '../support/server.mjs';

export const RECORDER_BIN = process.env.CONVOKE_RECORDER_BIN;

// A token as the meeting server makes it, with `change` applied to its claims.
export function signed(record, key, change = (c) => c) {
  const now = Math.floor(Date.now() / 1000);
  const claims = change({ iss: 'issuer', sub: 'subject', aud: ['leela', 'fry'], nbf: now, exp: now + 120, ...record });
  return jwt.sign(claims, key, { algorithm: 'HS256', noTimestamp: true });
}

// Programs that stand in for the display, sound server, browser and encoder:
// each notes its start (and arguments) in `marks`, and behaves just enough
// like the real one for the service to go on.
export function stubPrograms(dir) {
  const stubs = {
    xvfb: `echo "$*" >> "$MARKS/xvfb"; echo 77 >&3; exec sleep 600`,
    pulseaudio: `echo "$*" >> "$MARKS/pulseaudio"; for a in "$@"; do case "$a" in *socket=*) : > "\${a##*socket=}";; esac; done; exec sleep 600`,
    // Not exec'd: the test finds it by its arguments.
    chromium: `echo "$*" >> "$MARKS/chromium"; sleep 600`,
    ffmpeg: [
      `echo "$*" >> "$MARKS/ffmpeg"`,
      `for a in "$@"; do last="$a"; done`,
      // The finishing run copies its one input; a recording run writes until stopped.
      `case "$*" in *"-c copy"*) for a in "$@"; do [ "$prev" = "-i" ] && in="$a"; prev="$a"; done; cp "$in" "$last"; exit 0;; esac`,
      // A tee output list names the file between its first "]" and "|".
      `out="\${last#\\[*\\]}"; out="\${out%%|*}"; echo recorded > "$out"`,
      `trap 'echo "$(date +%s) INT" >> "$MARKS/ffmpeg-stopped"; exit 0' INT`,
      `while :; do sleep 0.1; done`,
    ].join('\n'),
  };
  const paths = {};
  for (const [name, body] of Object.entries(stubs)) {
    paths[name] = join(dir, `stub-${name}`);
    writeFileSync(paths[name], `#!/bin/sh\n${body}\n`);
    chmodSync(paths[name], 0o755);
  }
  return paths;
}

// { url, output(), stop(), exit: Promise<code> }
export async function startRecorder(settings, { dir = mkdtempSync(join(tmpdir(), 'convoke-rec-')), env = {} } = {}) {
  if (!RECORDER_BIN) throw new Error('CONVOKE_RECORDER_BIN is not set');
  writeFileSync(join(dir, 'recorder.yml'), toYaml({ listen: '127.0.0.1:0', ...settings }) + '\n');
  const child = spawn(RECORDER_BIN, ['--config', join(dir, 'recorder.yml')], {
    cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exit = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const port = await new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      const m = /recorder listening on port (\d+)/.exec(output);
      if (m) { clearInterval(timer); resolve(Number(m[1])); }
    }, 20);
    exit.then((code) => { clearInterval(timer); reject(new Error(`recorder ended with ${code}: ${output}`)); });
  });
  return {
    dir,
    url: `http://127.0.0.1:${port}`,
    output: () => output,
    exit,
    stop: async () => { child.kill('SIGTERM'); return exit; },
  };
}

export async function post(url, body) {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: typeof body === 'string' ? body : JSON.stringify(body) });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, json, text };
}

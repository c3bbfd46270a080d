// HTTPS with certificates from a real ACME authority: pebble (with
// pebble-challtestsrv as its DNS, every name resolving to 127.0.0.1) is started
// here on loopback; the server's HTTPS and challenge listeners are moved off
// 443/80 through the CONVOKE_HTTPS_PORT / CONVOKE_HTTP_CHALLENGE_PORT hooks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import https from 'node:https';
import tls from 'node:tls';
import net from 'node:net';
import WebSocket from 'ws';
import { startServer, freePort } from '../support/server.mjs';
import { request } from './client.mjs';

const ALLOWED = ['a.convoke.test', 'b.convoke.test'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let work;
let pebble;
let challtestsrv;
let pebbleAddress;
let pebbleManagement;
let caFile;
let challengePort;

function startProcess(command, args, env = {}) {
  const proc = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.output = '';
  proc.stdout.on('data', (d) => { proc.output += d; });
  proc.stderr.on('data', (d) => { proc.output += d; });
  proc.exited = new Promise((resolve) => proc.on('exit', resolve));
  return proc;
}

async function waitForPort(port, proc, timeoutMs = 20000) {
  const start = Date.now();
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (proc.exitCode !== null) throw new Error(`exited early:\n${proc.output}`);
    if (Date.now() - start > timeoutMs) throw new Error(`port ${port} never opened:\n${proc.output}`);
    await sleep(50);
  }
}

async function stopProcess(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill('SIGTERM');
  await proc.exited;
}

// The certificate the HTTPS listener presents for a server name (null when the
// handshake fails).
function peerCertificate(port, servername, ca) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, servername, rejectUnauthorized: false, ca });
    socket.setTimeout(60000);
    socket.on('secureConnect', () => {
      const cert = socket.getPeerCertificate(true);
      const authorized = socket.authorized;
      socket.destroy();
      resolve({ cert, authorized });
    });
    socket.on('error', () => resolve(null));
    socket.on('timeout', () => { socket.destroy(); resolve(null); });
    socket.on('close', () => resolve(null));
  });
}

function httpsGet(port, servername, path) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, servername, path, rejectUnauthorized: false, agent: false,
      headers: { host: servername } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The authority's root certificate, from pebble's management interface.
function pebbleRoot() {
  return new Promise((resolve, reject) => {
    https.get(`https://${pebbleManagement}/roots/0`, { ca: readFileSync(caFile) }, (r) => {
      let body = '';
      r.on('data', (c) => { body += c; });
      r.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

async function startConvoke(extra = {}) {
  const httpsPort = await freePort();
  const server = await startServer({
    port: httpsPort,
    keepDir: true,
    config: {
      auto_ssl: true,
      ssl_domains: ALLOWED,
      acme_directory_url: `https://${pebbleAddress}/dir`,
      acme_ca_file: caFile,
    },
    files: { 'dist/index.html': '<html>secure front end</html>', ...(extra.files ?? {}) },
    env: { CONVOKE_HTTPS_PORT: String(httpsPort), CONVOKE_HTTP_CHALLENGE_PORT: String(challengePort), ...(extra.env ?? {}) },
  });
  return server;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'convoke-acme-'));
  caFile = join(work, 'pebble.crt');
  const keyFile = join(work, 'pebble.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', keyFile, '-out', caFile, '-days', '2', '-subj', '/CN=pebble',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  const [listen, management, dns, challMgmt, tlsPort] = await Promise.all([freePort(), freePort(), freePort(), freePort(), freePort()]);
  challengePort = await freePort();
  pebbleAddress = `127.0.0.1:${listen}`;
  pebbleManagement = `127.0.0.1:${management}`;
  writeFileSync(join(work, 'pebble.json'), JSON.stringify({
    pebble: {
      listenAddress: pebbleAddress,
      managementListenAddress: pebbleManagement,
      certificate: caFile,
      privateKey: keyFile,
      httpPort: challengePort,
      tlsPort,
      ocspResponderURL: '',
      externalAccountBindingRequired: false,
    },
  }));
  challtestsrv = startProcess('pebble-challtestsrv', ['-defaultIPv4', '127.0.0.1', '-defaultIPv6', '',
    '-dns01', `127.0.0.1:${dns}`, '-http01', '', '-https01', '', '-tlsalpn01', '', '-management', `127.0.0.1:${challMgmt}`]);
  await waitForPort(challMgmt, challtestsrv);
  pebble = startProcess('pebble', ['-config', join(work, 'pebble.json'), '-dnsserver', `127.0.0.1:${dns}`],
    { PEBBLE_VA_NOSLEEP: '1' });
  await waitForPort(listen, pebble);
});

after(async () => {
  await stopProcess(pebble);
  await stopProcess(challtestsrv);
  rmSync(work, { recursive: true, force: true });
});

let firstFingerprint;
let cachedFiles;

test('a handshake with an allowed name obtains a certificate from the authority', async () => {
  const server = await startConvoke();
  try {
    assert.match(server.output, /add domian to wlist :  \[a\.convoke\.test b\.convoke\.test\]/);
    assert.match(server.output, /############################ start https server #################################/);

    const root = await pebbleRoot();
    const first = await peerCertificate(server.port, 'a.convoke.test', [root]);
    assert.ok(first, `no certificate:\n${server.output}\n${pebble.output}`);
    assert.match(first.cert.subjectaltname, /DNS:a\.convoke\.test/);
    assert.match(first.cert.issuer.CN, /Pebble/);
    assert.equal(first.authorized, true, 'the chain verifies against the authority\'s root');
    firstFingerprint = first.cert.fingerprint256;

    // Same name again: served from memory, same certificate.
    const again = await peerCertificate(server.port, 'A.Convoke.Test', [root]);
    assert.equal(again.cert.fingerprint256, firstFingerprint);

    const page = await httpsGet(server.port, 'a.convoke.test', '/');
    assert.equal(page.status, 200);
    assert.equal(page.body, '<html>secure front end</html>');

    // The meeting socket over TLS: a ping is answered, and a message that is
    // no command ends the connection with its close code.
    const socket = new WebSocket(`wss://127.0.0.1:${server.port}/wsroom`,
      { servername: 'a.convoke.test', rejectUnauthorized: false, headers: { host: 'a.convoke.test' } });
    await new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
    const closed = new Promise((resolve) => socket.on('close', (code, reason) => resolve({ code, reason: String(reason) })));
    const pong = new Promise((resolve) => socket.on('pong', (data) => resolve(String(data))));
    socket.ping('secure');
    assert.equal(await pong, 'secure');
    socket.send('this is no command');
    assert.deepEqual(await closed, { code: 3501, reason: 'bad request' });

    // Names outside the allow-list get nothing, and no handshake without SNI.
    assert.equal(await peerCertificate(server.port, 'evil.convoke.test'), null);
    await server.waitForOutput(/TLS handshake error .*evil\.convoke\.test/);

    const files = readdirSync(join(server.dir, 'certs')).sort();
    assert.deepEqual(files, ['a.convoke.test', 'acme_account+key']);
    cachedFiles = Object.fromEntries(files.map((f) => [`certs/${f}`, readFileSync(join(server.dir, 'certs', f))]));
  } finally {
    await server.stop();
    rmSync(server.dir, { recursive: true, force: true });
  }
});

test('the challenge listener redirects to https and refuses other methods', async () => {
  const server = await startConvoke();
  try {
    const get = await request(challengePort, { path: '/room/7?x=1', headers: { host: 'a.convoke.test:8080' } });
    assert.equal(get.status, 302);
    assert.equal(get.headers.location, 'https://a.convoke.test/room/7?x=1');
    const head = await request(challengePort, { method: 'HEAD', path: '/', headers: { host: 'b.convoke.test' } });
    assert.equal(head.status, 302);
    const post = await request(challengePort, { method: 'POST', path: '/api', body: '{}' });
    assert.equal(post.status, 400);
    assert.equal(post.body.toString(), 'Use HTTPS');
    const unknown = await request(challengePort, { path: '/.well-known/acme-challenge/unknown-token' });
    assert.equal(unknown.status, 404);
  } finally {
    await server.stop();
    rmSync(server.dir, { recursive: true, force: true });
  }
});

test('certificates due for renewal are replaced without a restart', async () => {
  assert.ok(cachedFiles, 'needs the certificate of the first test');
  const server = await startConvoke({
    files: cachedFiles,
    env: { CONVOKE_ACME_RENEW_BEFORE: String(100 * 365 * 24 * 3600), CONVOKE_ACME_RENEW_INTERVAL: '1' },
  });
  try {
    const cached = await peerCertificate(server.port, 'a.convoke.test');
    assert.equal(cached.cert.fingerprint256, firstFingerprint, 'the cached certificate is served first');
    let renewed = null;
    for (let i = 0; i < 120 && !renewed; i += 1) {
      await sleep(500);
      const now = await peerCertificate(server.port, 'a.convoke.test');
      if (now && now.cert.fingerprint256 !== firstFingerprint) renewed = now;
    }
    assert.ok(renewed, `never renewed:\n${server.output}`);
    assert.match(renewed.cert.subjectaltname, /DNS:a\.convoke\.test/);
  } finally {
    await server.stop();
    rmSync(server.dir, { recursive: true, force: true });
  }
});

test('a restart reuses the cached certificate without the authority', async () => {
  assert.ok(cachedFiles, 'needs the certificate of the first test');
  await stopProcess(pebble);
  const server = await startConvoke({ files: cachedFiles });
  try {
    const cert = await peerCertificate(server.port, 'a.convoke.test');
    assert.ok(cert, server.output);
    assert.equal(cert.cert.fingerprint256, firstFingerprint);
    // A name with no cached certificate cannot be obtained now: that handshake fails.
    assert.equal(await peerCertificate(server.port, 'b.convoke.test'), null);
  } finally {
    await server.stop();
    rmSync(server.dir, { recursive: true, force: true });
  }
});

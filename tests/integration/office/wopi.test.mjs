// Office co-editing end to end: the built server as WOPI host, a scripted
// office server that edits with the real office suite, participants on the
// real `centrifuge` client.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { baseApiConfig, createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep } from '../meeting/harness.mjs';
import { SOURCE_DIR, startServer } from '../support/server.mjs';
import { request } from '../http/client.mjs';

const STARTERS = ['word.odt', 'powerpoint.odp', 'excel.ods'];
const TOKEN_KEY = 'it-office-token-key';
const HOUR = 3600 * 1000;
const shipped = Object.fromEntries(STARTERS.map((n) => [n, readFileSync(join(SOURCE_DIR, 'app', 'officefile', n))]));

// The office suite on files in `dir`, each run with a profile of its own.
function soffice(dir, args) {
  execFileSync('soffice', ['--headless', '--norestore', `-env:UserInstallation=file://${dir}/profile`, ...args],
    { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
}

// A token signed with `key` the way the server signs them: how a token the
// server could have issued, expired or for a file it never issues one for, is made.
function mintToken(claims, key = TOKEN_KEY) {
  const encoded = Buffer.from(JSON.stringify(claims)).toString('base64url');
  return `${encoded}.${createHmac('sha256', key).update(`convoke-wopi-access-token-v1.${encoded}`).digest('base64url')}`;
}
const claimsOf = (token) => JSON.parse(Buffer.from(token.split('.')[0], 'base64url').toString());
// The same token with other claims and its own signature: a forgery.
const withClaims = (token, change) => `${Buffer.from(JSON.stringify({ ...claimsOf(token), ...change })).toString('base64url')}.${token.split('.')[1]}`;

// Sends `head` and `body` on a raw socket, then closes its side; what came back.
function rawRequest(port, head, body) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.write(head); socket.end(body); });
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.on('error', () => {});
  });
}

describe('office co-editing', () => {
  let server, codec, meet, work;
  const clients = [];
  const folder = () => join(server.dir, 'up', 'office', String(meet.ID));
  const wopi = (path, options = {}) => request(server.port, { path, ...options });

  before(async () => {
    codec = await codecFor(true);
    work = mkdtempSync(join(tmpdir(), 'office-'));
    server = await startServer({
      config: { ...baseApiConfig, use_json: true, office_enable: true, office_url: 'http://office.example', office_max_save_size: 1, office_token_key: TOKEN_KEY },
      files: Object.fromEntries(STARTERS.map((n) => [`app/officefile/${n}`, shipped[n]])),
    });
    meet = await createMeet(server, { Title: 'office', UserCount: 10 });
  });
  after(async () => {
    for (const c of clients) c.close();
    await server?.stop();
    rmSync(work, { recursive: true, force: true });
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  const join_ = async (name, fields, meetId = meet.ID) => {
    const s = await seat(server, meetId, name, fields);
    const p = participant(server, codec, s.PID, meetId);
    clients.push(p);
    await eventually(() => p.status(), 10000, `${name}'s status`);
    return p;
  };
  const askToken = (body) => wopi('/wopi/token', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  // The access token a participant's browser gets for a file id.
  const tokenFor = async (p, fileId) => {
    const r = await askToken({ key: p.pid, fileId });
    assert.equal(r.status, 200, `${r.body}`);
    return JSON.parse(r.body);
  };
  const officeFile = (p, name) => Object.values(p.status().OfficeFileDto.officeFileList).find((f) => f.name === name);
  const q = (token) => `access_token=${encodeURIComponent(token)}`;

  test('a meeting starts with three blank documents the office suite opens, once', async () => {
    const ann = await join_('Ann', { JoinRole: 1 });
    const dto = ann.status().OfficeFileDto;
    assert.equal(dto.enable, true);
    assert.equal(dto.officeUrl, 'http://office.example');
    const files = Object.values(dto.officeFileList);
    assert.deepEqual(files.map((f) => f.name + f.ext).sort(), ['excel.ods', 'powerpoint.odp', 'word.odt']);
    for (const f of files) {
      // Ids address documents at the host: random, in the join keys' form.
      assert.match(f.id, /^[0-9a-v]{20}$/);
      assert.equal(f.meetId, meet.ID);
      assert.deepEqual(readFileSync(join(folder(), f.id + f.ext)), shipped[f.name + f.ext]);
    }
    assert.deepEqual(readdirSync(folder()).sort(), files.map((f) => f.id + f.ext).sort());
    soffice(work, ['--convert-to', 'pdf', '--outdir', join(work, 'pdf'), ...files.map((f) => join(folder(), f.id + f.ext))]);
    assert.equal(readdirSync(join(work, 'pdf')).length, 3);

    // Loaded again (a second participant joins the live meeting; the server
    // also loads it afresh after an end), no further starters appear.
    const bob = await join_('Bob', { JoinRole: 1 });
    assert.deepEqual(Object.keys(bob.status().OfficeFileDto.officeFileList).sort(),
      files.map((f) => f.id).sort());
    assert.equal(readdirSync(folder()).length, 3);
  });

  test('the office server reads, locks, edits with the suite and saves with the token of a participant who may write', async () => {
    const ann = clients[0];
    const cy = await join_('Cy');
    const word = officeFile(ann, 'word');
    const name = word.id + word.ext;

    // Without the office permission a selection changes nothing.
    cy.send({ officeFileSelect: { id: word.id, name } });
    ann.send({ officeFileSelect: { id: 'no-such-document', name } });
    ann.send({ officeFileSelect: { id: word.id, name: '../../config.yml' } });
    await sleep(500);
    assert.equal(ann.find((m) => m.officeFileSelect), undefined);

    ann.send({ officeFileSelect: { id: word.id, name } });
    const selected = await eventually(() => cy.find((m) => m.officeFileSelect), 5000, 'selection');
    assert.deepEqual(selected, { id: word.id, name, path: `/wopi/files/${meet.ID}_${name}` });
    await eventually(() => ann.find((m) => m.officeFileSelect), 5000, 'selection at the sender');

    // Each participant's browser asks for a token of its own for the document.
    const fileId = `${meet.ID}_${name}`;
    const before = Date.now();
    const grant = await tokenFor(ann, fileId);
    assert.deepEqual(Object.keys(grant), ['access_token', 'access_token_ttl']);
    assert.match(grant.access_token, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$/);
    // Ten hours by default, as Unix milliseconds.
    assert.ok(grant.access_token_ttl >= before + 10 * HOUR && grant.access_token_ttl <= Date.now() + 10 * HOUR);
    const token = grant.access_token;

    // CheckFileInfo names the participant (its id, never its join key) and what it may do.
    const info = await wopi(`${selected.path}?${q(token)}`);
    assert.equal(info.status, 200);
    assert.equal(info.headers['content-type'], 'application/json');
    const facts = JSON.parse(info.body);
    assert.deepEqual(Object.keys(facts).slice(0, 7),
      ['BaseFileName', 'Size', 'OwnerId', 'UserId', 'UserFriendlyName', 'UserCanWrite', 'UserCanNotWriteRelative']);
    assert.deepEqual(facts, {
      BaseFileName: name, Size: shipped['word.odt'].length, OwnerId: 'root', UserId: ann.status().participant.id,
      UserFriendlyName: 'Ann', UserCanWrite: true, UserCanNotWriteRelative: true,
      SupportsLocks: true, SupportsGetLock: true, SupportsExtendedLockLength: true, SupportsUpdate: true,
      SupportsRename: false, SupportsDeleteFile: false, UserCanRename: false,
    });
    assert.doesNotMatch(info.body.toString(), new RegExp(ann.pid));
    const cyFacts = JSON.parse((await wopi(`${selected.path}?${q((await tokenFor(cy, fileId)).access_token)}`)).body);
    assert.equal(cyFacts.UserFriendlyName, 'Cy');
    assert.equal(cyFacts.UserCanWrite, false);
    // The token may also come as a bearer header.
    assert.equal(JSON.parse((await wopi(selected.path, { headers: { Authorization: `Bearer ${token}` } })).body).UserId, facts.UserId);

    // GetFile, then an edit made by the office suite.
    const got = await wopi(`${selected.path}/contents?${q(token)}`);
    assert.equal(got.headers['content-type'], 'application/octet-stream');
    assert.deepEqual(got.body, shipped['word.odt']);
    writeFileSync(join(work, 'doc.odt'), got.body);
    soffice(work, ['--convert-to', 'fodt', '--outdir', join(work, 'flat'), join(work, 'doc.odt')]);
    const flat = readFileSync(join(work, 'flat', 'doc.fodt'), 'utf8');
    const edited = flat.replace(/<office:text([^>]*)>/, '<office:text$1><text:p>edited by the office server</text:p>');
    assert.notEqual(edited, flat);
    writeFileSync(join(work, 'flat', 'doc.fodt'), edited);
    soffice(work, ['--convert-to', 'odt', '--outdir', join(work, 'saved'), join(work, 'flat', 'doc.fodt')]);
    const saved = readFileSync(join(work, 'saved', 'doc.odt'));

    // LOCK, PutFile chunked and with a length under the lock, GET_LOCK, UNLOCK.
    const override = (op, lock, extra = {}) => wopi(`${selected.path}?${q(token)}`, {
      method: 'POST', headers: { 'X-WOPI-Override': op, ...(lock ? { 'X-WOPI-Lock': lock } : {}), ...extra },
    });
    assert.equal((await override('LOCK', 'session-1')).status, 200);
    assert.equal((await override('REFRESH_LOCK', 'session-1')).status, 200);
    const put = (body, headers) => wopi(`${selected.path}/contents?${q(token)}`, {
      method: 'POST', headers: { 'X-WOPI-Override': 'PUT', 'X-WOPI-Lock': 'session-1', ...headers }, body,
    });
    const chunked = await put(shipped['word.odt'].subarray(0, 100), { 'Transfer-Encoding': 'chunked' });
    assert.equal(chunked.status, 200);
    assert.deepEqual(readFileSync(join(folder(), name)), shipped['word.odt'].subarray(0, 100));
    const whole = await put(saved);
    assert.equal(whole.status, 200);
    assert.equal(whole.body.length, 0);
    assert.equal((await override('GET_LOCK')).headers['x-wopi-lock'], 'session-1');
    // A new session takes the lock over from the old one.
    assert.equal((await override('LOCK', 'session-2', { 'X-WOPI-OldLock': 'session-1' })).status, 200);
    assert.equal((await override('UNLOCK', 'session-2')).status, 200);
    assert.equal((await override('GET_LOCK')).headers['x-wopi-lock'], '');

    assert.deepEqual((await wopi(`${selected.path}/contents?${q(token)}`)).body, saved);
    assert.equal(JSON.parse((await wopi(`${selected.path}?${q(token)}`)).body).Size, saved.length);
    // What was saved still opens in the suite, with the edit in it.
    soffice(work, ['--convert-to', 'txt:Text', '--outdir', join(work, 'text'), join(folder(), name)]);
    assert.match(readFileSync(join(work, 'text', `${word.id}.txt`), 'utf8'), /edited by the office server/);
    // Bearer values stay out of the log.
    assert.equal(server.output.includes(token), false);
    assert.equal(server.output.includes(token.split('.')[1]), false);
  });

  test('tokens go only to participants of the meeting, for its own documents', async () => {
    const [ann, , cy] = clients;
    const word = officeFile(ann, 'word');
    const fileId = `${meet.ID}_${word.id}${word.ext}`;
    const other = await createMeet(server, { Title: 'other', UserCount: 5 });
    const dee = await join_('Dee', { JoinRole: 1 }, other.ID);
    const listing = readdirSync(folder()).sort();
    const cases = [
      { what: 'not JSON', body: 'key=x', status: 400, error: 'badRequest' },
      { what: 'no file id', body: { key: ann.pid }, status: 400, error: 'badRequest' },
      { what: 'a malformed file id', body: { key: ann.pid, fileId: `${meet.ID}_../config.yml` }, status: 400, error: 'badFileId' },
      { what: 'no key', body: { key: '', fileId }, status: 401, error: 'unauthorized' },
      { what: 'a made-up key', body: { key: 'made-up-key-000000000', fileId }, status: 401, error: 'unauthorized' },
      { what: "another meeting's seat", body: { key: dee.pid, fileId }, status: 401, error: 'unauthorized' },
      { what: 'a meeting that is not live', body: { key: ann.pid, fileId: `99999_${word.id}${word.ext}` }, status: 401, error: 'unauthorized' },
      { what: 'a file the meeting lacks', body: { key: ann.pid, fileId: `${meet.ID}_evil.html` }, status: 404, error: 'fileNotFound' },
      { what: "another meeting's file under this meeting", body: { key: ann.pid, fileId: `${meet.ID}_${officeFile(dee, 'word').id}.odt` }, status: 404, error: 'fileNotFound' },
      { what: 'a document id with another extension', body: { key: cy.pid, fileId: `${meet.ID}_${word.id}.html` }, status: 404, error: 'fileNotFound' },
    ];
    for (const c of cases) {
      const r = await askToken(c.body);
      assert.equal(r.status, c.status, c.what);
      assert.equal(r.headers['content-type'], 'application/json', c.what);
      assert.deepEqual(JSON.parse(r.body), { error: c.error }, c.what);
    }
    const get = await wopi('/wopi/token');
    assert.equal(get.status, 405);
    assert.deepEqual(readdirSync(folder()).sort(), listing);
    // Dee gets one for its own meeting's document.
    assert.equal((await askToken({ key: dee.pid, fileId: `${other.ID}_${officeFile(dee, 'word').id}.odt` })).status, 200);
  });

  test('forged, expired, foreign and read-only tokens, unknown operations, lock conflicts, cut-off and oversized saves leave every document as it was', async () => {
    const [ann, , cy] = clients;
    const dee = clients[3];
    const word = officeFile(ann, 'word');
    const name = word.id + word.ext;
    const m = meet.ID;
    const path = `/wopi/files/${m}_${name}`;
    const contents = `${path}/contents`;
    const before = readFileSync(join(folder(), name));
    const listing = readdirSync(folder()).sort();
    const check = (what) => {
      assert.deepEqual(readFileSync(join(folder(), name)), before, `${what}: the document is unchanged`);
      assert.deepEqual(readdirSync(folder()).sort(), listing, `${what}: no file came or went`);
    };

    const annToken = (await tokenFor(ann, `${m}_${name}`)).access_token;
    const cyToken = (await tokenFor(cy, `${m}_${name}`)).access_token;
    const excel = officeFile(ann, 'excel');
    const excelToken = (await tokenFor(ann, `${m}_${excel.id}${excel.ext}`)).access_token;
    const deeWord = officeFile(dee, 'word');
    const deeToken = (await tokenFor(dee, `${dee.status().meetId}_${deeWord.id}${deeWord.ext}`)).access_token;
    const ann_ = claimsOf(annToken);
    const expired = mintToken({ ...ann_, e: Date.now() - 1000 });
    const otherKey = mintToken(ann_, 'another-key');
    const evil = mintToken({ ...ann_, f: 'evil.html' });
    const body = Buffer.from('not a document');
    const save = (token, headers = {}) => ({ method: 'POST', path: `${contents}?${q(token)}`, headers: { 'X-WOPI-Override': 'PUT', ...headers }, body });
    const op = (token, override, headers = {}) => ({ method: 'POST', path: `${path}?${q(token)}`, headers: { 'X-WOPI-Override': override, ...headers } });

    // Ann holds the lock for the lock-conflict cases.
    assert.equal((await request(server.port, op(annToken, 'LOCK', { 'X-WOPI-Lock': 'ann-lock' }))).status, 200);
    const cases = [
      { what: 'no token', req: { path }, status: 401 },
      { what: 'an empty token', req: { path: `${path}?access_token=` }, status: 401 },
      { what: 'a save without a token', req: { ...save(''), path: contents }, status: 401 },
      { what: 'the user name as token', req: { path: `${contents}?access_token=Ann` }, status: 401 },
      { what: 'a token signed with another key', req: save(otherKey, { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: 'a token given write access', req: save(withClaims(cyToken, { w: true }), { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: "another seat's token taken as Ann's", req: save(withClaims(cyToken, { s: ann_.s, n: 'Ann', w: true }), { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: 'an expired token', req: save(expired, { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: 'an expired token reading', req: { path: `${contents}?${q(expired)}` }, status: 401 },
      { what: "another document's token", req: save(excelToken, { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: "another meeting's token", req: { path: `${contents}?${q(deeToken)}` }, status: 401 },
      { what: 'a token for a file of another name', req: { ...save(annToken), path: `/wopi/files/${m}_evil.html/contents?${q(annToken)}` }, status: 401 },
      { what: 'a genuine token for a file that does not exist', req: { ...save(evil), path: `/wopi/files/${m}_evil.html/contents?${q(evil)}` }, status: 404 },
      { what: 'a save without the office permission', req: save(cyToken, { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: 'a lock without the office permission', req: op(cyToken, 'UNLOCK', { 'X-WOPI-Lock': 'ann-lock' }), status: 401 },
      { what: 'a save without the lock', req: save(annToken), status: 409, lock: 'ann-lock' },
      { what: 'a save under another lock', req: save(annToken, { 'X-WOPI-Lock': 'other' }), status: 409, lock: 'ann-lock' },
      { what: 'a chunked save under another lock', req: save(annToken, { 'X-WOPI-Lock': 'other', 'Transfer-Encoding': 'chunked' }), status: 409, lock: 'ann-lock' },
      { what: 'another lock', req: op(annToken, 'LOCK', { 'X-WOPI-Lock': 'other' }), status: 409, lock: 'ann-lock' },
      { what: 'an unlock with another lock', req: op(annToken, 'UNLOCK', { 'X-WOPI-Lock': 'other' }), status: 409, lock: 'ann-lock' },
      { what: 'a lock without a lock id', req: op(annToken, 'REFRESH_LOCK'), status: 400 },
      ...['DELETE', 'RENAME_FILE', 'PUT_RELATIVE', 'PUT_USER_INFO', 'GET_SHARE_URL', 'ADD_ACTIVITIES', 'lock'].map((o) => (
        { what: `the override ${o}`, req: op(annToken, o, { 'X-WOPI-Lock': 'ann-lock' }), status: 501 })),
      { what: 'a POST without an override', req: { method: 'POST', path: `${path}?${q(annToken)}`, body }, status: 501 },
      { what: 'PUT on the contents', req: { ...save(annToken, { 'X-WOPI-Lock': 'ann-lock' }), method: 'PUT' }, status: 501 },
      { what: 'another override on the contents', req: save(annToken, { 'X-WOPI-Lock': 'ann-lock', 'X-WOPI-Override': 'PUT_RELATIVE' }), status: 501 },
      { what: 'a save over the limit', req: { ...save(annToken, { 'X-WOPI-Lock': 'ann-lock' }), body: Buffer.alloc(1.5 * 1024 * 1024, 1) }, status: 413 },
      { what: 'a chunked save over the limit', req: { ...save(annToken, { 'X-WOPI-Lock': 'ann-lock', 'Transfer-Encoding': 'chunked' }), body: Buffer.alloc(1.5 * 1024 * 1024, 1) }, status: 413 },
    ];
    for (const c of cases) {
      const r = await request(server.port, c.req);
      assert.equal(r.status, c.status, c.what);
      if (c.lock !== undefined) assert.equal(r.headers['x-wopi-lock'], c.lock, c.what);
      check(c.what);
    }
    assert.match(server.output, /error in get access_token : wopi request/);
    assert.match(server.output, /wopi access refused : token expired/);
    assert.match(server.output, /wopi access refused : token forged/);
    // Cy may still read.
    assert.deepEqual((await wopi(`${contents}?${q(cyToken)}`)).body, before);

    // Paths that name no document are answered with an empty 200, token or not.
    const empty = [
      `/wopi/files/${m}${name}?${q(annToken)}`,
      `/wopi/files/x_${name}?${q(annToken)}`,
      `/wopi/files/${m}_a_${name}?${q(annToken)}`,
      `/wopi/files/${m}_..?${q(annToken)}`,
      `/wopi/files/${m}_a%5Cb?${q(annToken)}`,
      `/wopi/files/${m}_a%00b?${q(annToken)}`,
      `${path}/other?${q(annToken)}`,
      `${contents}/more?${q(annToken)}`,
      '/wopi/files/',
    ];
    for (const p of empty) {
      const r = await wopi(p);
      assert.equal(r.status, 200, p);
      assert.equal(r.body.length, 0, p);
    }
    // Encoded slashes: routing resolves the dots first, so these never reach the host.
    for (const p of [`/wopi/files/${m}_..%2F..%2F..%2Fconfig.yml?${q(annToken)}`,
      `/wopi/files/${m}_..%2F..%2F..%2Fconfig.yml/contents?${q(annToken)}`, `/wopi/files/${m}_a%2Fb/contents?${q(annToken)}`]) {
      const r = await wopi(p);
      assert.ok([200, 401, 404].includes(r.status), p);
      assert.doesNotMatch(r.body.toString(), /api_secret|office_enable/, p);
    }
    assert.match(server.output, /error in wopi file token/);

    // Saves cut off mid-way, even by the lock holder, change nothing.
    await rawRequest(server.port,
      `POST ${contents}?${q(annToken)} HTTP/1.1\r\nHost: x\r\nX-WOPI-Lock: ann-lock\r\nContent-Length: 100000\r\n\r\n`, body);
    await rawRequest(server.port,
      `POST ${contents}?${q(annToken)} HTTP/1.1\r\nHost: x\r\nX-WOPI-Lock: ann-lock\r\nTransfer-Encoding: chunked\r\n\r\n`, 'e\r\nnot a document\r\n');
    await rawRequest(server.port,
      `POST /wopi/files/${m}_..%2Fescaped/contents?${q(annToken)} HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n`, 'abc');
    await sleep(300);
    check('cut-off saves');
    // No staging file is left behind, and nothing was written outside the folder.
    assert.equal(existsSync(join(server.dir, 'up', 'office', 'escaped')), false);
    assert.equal(existsSync(join(folder(), 'evil.html')), false);
    assert.equal(server.proc.exitCode, null);

    // The lock holder saves; with the lock gone anyone with write access may.
    const saved = await request(server.port, { ...save(annToken, { 'X-WOPI-Lock': 'ann-lock' }), body: before });
    assert.equal(saved.status, 200);
    assert.equal((await request(server.port, op(annToken, 'UNLOCK', { 'X-WOPI-Lock': 'ann-lock' }))).status, 200);
    assert.equal((await request(server.port, { ...save(annToken), body: before })).status, 200);
    check('saves of the same bytes');
  });
});

// Office co-editing end to end: the built server as WOPI host, a scripted
// office server that edits with the real office suite, participants on the
// real `centrifuge` client.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { baseApiConfig, createMeet } from '../api/harness.mjs';
import { codecFor, eventually, participant, seat, sleep } from '../meeting/harness.mjs';
import { SOURCE_DIR, startServer } from '../support/server.mjs';
import { request } from '../http/client.mjs';

const STARTERS = ['word.odt', 'powerpoint.odp', 'excel.ods'];
const shipped = Object.fromEntries(STARTERS.map((n) => [n, readFileSync(join(SOURCE_DIR, 'app', 'officefile', n))]));

// The office suite on files in `dir`, each run with a profile of its own.
function soffice(dir, args) {
  execFileSync('soffice', ['--headless', '--norestore', `-env:UserInstallation=file://${dir}/profile`, ...args],
    { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
}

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
      config: { ...baseApiConfig, use_json: true, office_enable: true, office_url: 'http://office.example', office_max_save_size: 1 },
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

  const join_ = async (name, fields) => {
    const s = await seat(server, meet.ID, name, fields);
    const p = participant(server, codec, s.PID, meet.ID);
    clients.push(p);
    await eventually(() => p.status(), 10000, `${name}'s status`);
    return p;
  };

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

  test('the office server reads, edits with the suite and saves a selected document', async () => {
    const ann = clients[0];
    const cy = await join_('Cy');
    const word = Object.values(ann.status().OfficeFileDto.officeFileList).find((f) => f.name === 'word');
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

    // CheckFileInfo, keys in order.
    const info = await wopi(`${selected.path}?access_token=Ann%20Office`);
    assert.equal(info.status, 200);
    assert.equal(info.headers['content-type'], 'application/json');
    assert.equal(info.body.toString(), JSON.stringify({
      BaseFileName: name, Size: shipped['word.odt'].length, OwnerId: 'root', UserId: '11',
      UserFriendlyName: 'Ann Office', UserCanWrite: true, UserCanNotWriteRelative: true,
    }));
    // GetFile, then an edit made by the office suite, then PutFile.
    const got = await wopi(`${selected.path}/contents?access_token=t`);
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

    const put = await wopi(`${selected.path}/contents?access_token=t`, { method: 'POST', body: saved });
    assert.equal(put.status, 200);
    assert.equal(put.body.length, 0);
    assert.deepEqual((await wopi(`${selected.path}/contents?access_token=t`)).body, saved);
    assert.equal(JSON.parse((await wopi(`${selected.path}?access_token=t`)).body).Size, saved.length);
    // What was saved still opens in the suite, with the edit in it.
    soffice(work, ['--convert-to', 'txt:Text', '--outdir', join(work, 'text'), join(folder(), name)]);
    assert.match(readFileSync(join(work, 'text', `${word.id}.txt`), 'utf8'), /edited by the office server/);
    assert.doesNotMatch(server.output, /access_token=t\b/);
  });

  test('bad ids, missing tokens, other methods, cut-off and oversized saves leave every document as it was', async () => {
    const ann = clients[0];
    const word = Object.values(ann.status().OfficeFileDto.officeFileList).find((f) => f.name === 'word');
    const name = word.id + word.ext;
    const before = readFileSync(join(folder(), name));
    const m = meet.ID;
    const empty = [
      `/wopi/files/${m}${name}?access_token=t`,
      `/wopi/files/x_${name}?access_token=t`,
      `/wopi/files/${m}_a_${name}?access_token=t`,
      `/wopi/files/${m}_..?access_token=t`,
      `/wopi/files/${m}_a%5Cb?access_token=t`,
      `/wopi/files/${m}_a%00b?access_token=t`,
      `/wopi/files/${m}_${name}`,
      `/wopi/files/${m}_${name}?access_token=`,
      `/wopi/files/${m}_${name}/other?access_token=t`,
      '/wopi/files/',
    ];
    for (const path of empty) {
      const r = await wopi(path);
      assert.equal(r.status, 200, path);
      assert.equal(r.body.length, 0, path);
    }
    // Encoded slashes: routing resolves the dots first, so these never reach the host.
    for (const path of [`/wopi/files/${m}_..%2F..%2F..%2Fconfig.yml?access_token=t`,
      `/wopi/files/${m}_..%2F..%2F..%2Fconfig.yml/contents?access_token=t`, `/wopi/files/${m}_a%2Fb/contents?access_token=t`]) {
      const r = await wopi(path);
      assert.ok([200, 404].includes(r.status), path);
      assert.doesNotMatch(r.body.toString(), /api_secret|office_enable/, path);
    }
    assert.match(server.output, /error in get access_token : wopi request/);
    assert.match(server.output, /error in wopi file token/);
    assert.equal((await wopi(`/wopi/files/${m}_missing.odt?access_token=t`)).body.toString(), 'null');

    // Saves that must not land: another method, no length, over the limit, cut off.
    const bad = Buffer.from('not a document');
    assert.equal((await wopi(`/wopi/files/${m}_${name}/contents?access_token=t`, { method: 'PUT', body: bad })).body.length, 0);
    assert.equal((await wopi(`/wopi/files/${m}_${name}/contents?access_token=t`, { method: 'POST', headers: { 'Transfer-Encoding': 'chunked' }, body: bad })).status, 200);
    const over = await wopi(`/wopi/files/${m}_${name}/contents?access_token=t`, { method: 'POST', body: Buffer.alloc(1.5 * 1024 * 1024, 1) });
    assert.equal(over.status, 413);
    await rawRequest(server.port,
      `POST /wopi/files/${m}_${name}/contents?access_token=t HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n`, bad);
    await rawRequest(server.port,
      `POST /wopi/files/${m}_..%2Fescaped/contents?access_token=t HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n`, 'abc');
    await sleep(300);
    assert.deepEqual(readFileSync(join(folder(), name)), before);
    // No staging file is left behind, and nothing was written outside the folder.
    assert.equal(readdirSync(folder()).length, 3);
    assert.equal(existsSync(join(server.dir, 'up', 'office', 'escaped')), false);
    assert.equal(server.proc.exitCode, null);
  });
});

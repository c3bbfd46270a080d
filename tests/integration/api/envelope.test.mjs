// The "/api" envelope over HTTP: methods, CORS, bad bodies, caller resolution
// and dispatch. Runs on SQLite and, when the test services run, PostgreSQL.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { databases, startApiServer, call, post, api, API_SECRET, loginAdmin, createMeet } from './harness.mjs';

const BAD_REQUEST = { Status: 'badRequest', Message: '' };
const SECRET_NOT_VALID = { Status: 'SecretNotValid', Message: '' };

// Sends raw bytes and resolves with the first response head and body seen.
function rawRequest(port, bytes, { waitMs = 3000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(bytes));
    let data = '';
    const timer = setTimeout(() => { socket.destroy(); resolve(data); }, waitMs);
    socket.on('data', (chunk) => {
      data += chunk;
      const head = data.indexOf('\r\n\r\n');
      const length = /content-length: (\d+)/i.exec(data);
      if (head >= 0 && length && data.length >= head + 4 + Number(length[1])) {
        clearTimeout(timer);
        socket.destroy();
        resolve(data);
      }
    });
    socket.on('error', reject);
  });
}

for (const db of databases()) {
  describe(`API envelope on ${db.name}`, () => {
    let server;
    before(async () => { server = await startApiServer(db); });
    after(async () => { await server?.stop(); });

    test('OPTIONS is answered at once with the CORS headers and no body, whatever body is announced', async () => {
      const started = Date.now();
      const reply = await rawRequest(server.port,
        'OPTIONS /api HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n');
      assert.ok(Date.now() - started < 2500, 'the answer did not wait for the body');
      assert.match(reply, /^HTTP\/1\.1 200/);
      assert.match(reply, /access-control-allow-origin: \*/i);
      assert.match(reply, /access-control-allow-methods: POST, GET, OPTIONS, PUT, DELETE , FETCH/i);
      assert.match(reply, /access-control-allow-headers: \*/i);
      assert.match(reply, /content-length: 0\r\n/i);
    });

    test('any method is accepted and every reply carries the CORS headers', async () => {
      for (const method of ['POST', 'PUT', 'DELETE']) {
        const r = await post(server, JSON.stringify({ Type: 'ClientBuildVersion' }), { method });
        assert.equal(r.status, 200, method);
        assert.deepEqual(r.json, { Status: 'ok', Version: 4711 }, method);
        assert.equal(r.headers.get('access-control-allow-origin'), '*');
      }
    });

    test('bodies that are no envelope answer badRequest and the server keeps serving', async () => {
      const cases = [
        ['empty body', ''],
        ['not JSON', 'Type=Login'],
        ['a list', '[]'],
        ['cut short', '{"Type":"Login"'],
        ['Type of the wrong type', '{"Type":5}'],
        ['Secret of the wrong type', '{"Type":"Login","Secret":1}'],
        ['Data a list', '{"Type":"Login","Data":[]}'],
        ['Data a string', '{"Type":"Login","Data":"x"}'],
        ['Data a number', '{"Type":"Login","Data":7}'],
        ['PanelUser of the wrong shape', '{"Type":"Login","PanelUser":{"Role":"x"}}'],
        ['invalid UTF-8', Buffer.concat([Buffer.from('{"Type":"Login","Data":{"UserName":"'),
          Buffer.from([0xc3, 0x28]), Buffer.from('"}}')])],
        ['nesting without end', `{"Type":"Login","Data":{"x":${'['.repeat(200000)}}}`],
        ['a body above 1 MiB', JSON.stringify({ Type: 'Register', Data: { Name: 'x'.repeat(2 << 20) } })],
      ];
      for (const [what, body] of cases) {
        const r = await post(server, body);
        assert.equal(r.status, 200, what);
        assert.deepEqual(r.json, BAD_REQUEST, what);
      }
      assert.equal((await api(server, 'ClientBuildVersion', {})).Status, 'ok');
      const list = await api(server, 'panelUserList', {}, (await loginAdmin(server)).GUID);
      assert.equal(list.Count, 1, 'no refused Register stored an account');
    });

    test('a client still sending a refused body gets the answer and a clean end, not a reset', async () => {
      const outcome = await new Promise((resolve) => {
        const socket = net.connect(server.port, '127.0.0.1', () => {
          socket.write('POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n');
          socket.write(Buffer.alloc(64 * 1024, 0x20));
        });
        let reply = '';
        let more = false;
        socket.on('data', (chunk) => {
          reply += chunk;
          // The answer is in: keep sending the body, as a browser does.
          if (!more && reply.includes('\r\n\r\n')) {
            more = true;
            for (let i = 0; i < 16; i++) socket.write(Buffer.alloc(64 * 1024, 0x20));
          }
        });
        socket.on('end', () => { socket.end(); resolve({ reply, error: null }); });
        socket.on('error', (error) => resolve({ reply, error: error.code }));
      });
      assert.equal(outcome.error, null);
      assert.match(outcome.reply, /^HTTP\/1\.1 200/);
      assert.match(outcome.reply, /connection: close/i);
      assert.deepEqual(JSON.parse(outcome.reply.slice(outcome.reply.indexOf('\r\n\r\n') + 4)), BAD_REQUEST);
    });

    test('the first JSON value is the envelope; Data may be missing or null', async () => {
      assert.deepEqual((await post(server, '{"Type":"ClientBuildVersion"} and then garbage')).json,
        { Status: 'ok', Version: 4711 });
      assert.deepEqual((await call(server, 'ClientBuildVersion', null)).json, { Status: 'ok', Version: 4711 });
    });

    test('envelope keys match ignoring case; operation names match exactly', async () => {
      const r = await post(server, JSON.stringify({ type: 'ClientBuildVersion', DATA: { version: 1 } }));
      assert.deepEqual(r.json, { Status: 'ok', Version: 4711 });
      for (const type of ['clientBuildVersion', 'CLIENTBUILDVERSION', '', 'NoSuchThing']) {
        assert.deepEqual((await call(server, type, {})).json, BAD_REQUEST, type);
      }
    });

    test('the caller comes from Secret alone', async () => {
      const admin = await loginAdmin(server);
      const cases = [
        // [what, type, secret, expected Status]
        ['API secret with spaces around it', 'ActiveMeets', `  ${API_SECRET} `, 'ok'],
        ['panel administrator by access key', 'ActiveMeets', admin.GUID, 'ok'],
        ['anonymous caller', 'ActiveMeets', '', 'no'],
        ['wrong secret on an open operation', 'Login', 'wrong', 'SecretNotValid'],
        ['wrong secret on an unknown operation', 'Nothing', 'wrong', 'SecretNotValid'],
        ['secret required and missing', 'CreateMeet', '', 'SecretNotValid'],
        ['secret required and blank', 'CreateMeet', '   ', 'SecretNotValid'],
        ['secret required, access key given', 'CreateMeet', admin.GUID, 'ok'],
        ['secret not required and missing', 'Login', undefined, 'userNameNotFound'],
      ];
      for (const [what, type, secret, status] of cases) {
        const data = type === 'CreateMeet' ? { Title: 'x' } : type === 'Login' ? { UserName: 'nobody' } : {};
        const r = await call(server, type, data, secret);
        assert.equal(r.status, 200, what);
        assert.equal(r.json.Status, status, what);
        if (status === 'SecretNotValid') assert.deepEqual(r.json, SECRET_NOT_VALID, what);
      }
    });

    test('a PanelUser sent by the client never becomes the caller', async () => {
      const r = await call(server, 'ActiveMeets', {}, undefined, { PanelUser: { ID: 'apiuser', Role: 1 } });
      assert.deepEqual(r.json, { Status: 'no' });
    });

    test('texts in replies are written unchanged, percent signs included', async () => {
      const meet = await createMeet(server, { Title: '100% <sure> & "quoted"' });
      const info = await api(server, 'GetMeetInfo', { ID: meet.ID });
      assert.equal(info.Title, '100% <sure> & "quoted"');
    });

    test('values of the wrong type answer each operation\'s failure status and store nothing', async () => {
      const admin = await loginAdmin(server);
      const before = await api(server, 'MeetList', { Size: -1 }, admin.GUID);
      const cases = [
        ['CreateMeet', { Title: 'x', UserCount: '3' }, API_SECRET, { Status: 'badRequest' }],
        ['CreateMeet', { Title: 'x', UserCount: 2.5 }, API_SECRET, { Status: 'badRequest' }],
        ['CreateMeet', { Title: 7 }, API_SECRET, { Status: 'badRequest' }],
        ['EditMeet', { ID: '2', Title: 'x' }, API_SECRET, { Status: 'badRequest' }],
        ['Join', { MeetID: '2', UserName: 'x' }, undefined, { Status: 'badRequest', Message: 'error' }],
        ['GetMeetInfo', { ID: 'x' }, undefined, BAD_REQUEST],
        ['DeleteMeet', { ID: 'x' }, API_SECRET, BAD_REQUEST],
        ['GetToken', { ID: 1.5 }, undefined, BAD_REQUEST],
        ['MeetList', { Page: '1' }, API_SECRET, { Status: 'no' }],
        ['Login', { UserName: 5 }, undefined, { Status: 'badRequest' }],
        ['Register', { UserName: ['x'] }, undefined, { Status: 'badRequest' }],
        ['ClientBuildVersion', { Version: 'x' }, undefined, { Status: 'no', Version: 0 }],
        ['ClientBuildVersion', { Version: 1e300 }, undefined, { Status: 'no', Version: 0 }],
      ];
      for (const [type, data, secret, expected] of cases) {
        const r = await call(server, type, data, secret);
        assert.equal(r.status, 200, type);
        assert.deepEqual(r.json, expected, `${type} ${JSON.stringify(data)}`);
      }
      const after = await api(server, 'MeetList', { Size: -1 }, admin.GUID);
      assert.equal(after.Count, before.Count);
    });

    test('integers beyond the 32-bit range are refused, whole floats accepted', async () => {
      assert.deepEqual((await call(server, 'GetMeetInfo', { ID: 2 ** 31 })).json, BAD_REQUEST);
      const meet = await createMeet(server, { Title: 'float id' });
      assert.equal((await api(server, 'GetMeetInfo', { ID: meet.ID + 0.0 })).Status, 'ok');
      assert.equal((await post(server, `{"Type":"GetMeetInfo","Data":{"ID":${meet.ID}.0}}`)).json.Status, 'ok');
    });
  });
}

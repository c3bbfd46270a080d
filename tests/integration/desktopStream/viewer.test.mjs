// The front door's "/wstream/" and "/srsapi/" against a stand-in desktop
// streaming service that keeps what reaches it: a viewer's page, files and
// playback offers go on (under the path they were judged by), the room calls
// and the streaming server's own API are answered 404 and never arrive (the
// server's own room calls go to the service directly: desktop.test.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from '../support/server.mjs';
import { fakeService } from '../support/fakeService.mjs';
import { request } from '../http/client.mjs';

let server, service;

before(async () => {
  service = await fakeService();
  server = await startServer({
    config: { desktop_stream: { enable: true, host: service.url, host_api_secret: 'ds-secret', client_host: '' } },
  });
});
after(async () => {
  await server?.stop();
  await service?.close();
});

test('only what a viewer fetches reaches the desktop streaming service', async () => {
  // [method, path as sent, path the service gets (null: refused with 404, nothing sent)]
  const cases = [
    ['GET', '/wstream/?room=31', '/wstream/?room=31'],
    ['HEAD', '/wstream/?room=31', '/wstream/?room=31'],
    ['GET', '/wstream/player.js', '/wstream/player.js'],
    ['GET', '/wstream/assets/../player.js', '/wstream/player.js'],
    ['POST', '/srsapi/rtc/v1/play/', '/srsapi/rtc/v1/play/'],
    ['POST', '/srsapi/rtc/v1/whep/?app=live&stream=31', '/srsapi/rtc/v1/whep/?app=live&stream=31'],
    ['POST', '/wstream/create', null],
    ['POST', '/wstream/deleteroom', null],
    ['GET', '/wstream/create', null],
    ['POST', '/wstream/%63reate', null],
    ['POST', '/wstream//deleteroom', null],
    ['POST', '/wstream/x/../deleteroom', null],
    ['POST', '/wstream/x%2F..%2Fcreate', null],
    ['GET', '/wstream/CREATE?ID=31', null],
    ['POST', '/wstream/', null],
    ['GET', '/srsapi/api/v1/streams/', null],
    ['GET', '/srsapi/api/v1/clients/', null],
    ['DELETE', '/srsapi/api/v1/clients/123', null],
    ['POST', '/srsapi/api/v1/raw?rpc=reload', null],
    ['POST', '/srsapi/rtc/v1/publish/', null],
    ['POST', '/srsapi/rtc/v1/whip/', null],
    ['GET', '/srsapi/rtc/v1/play/', null],
  ];
  for (const [method, path, upstream] of cases) {
    const before = service.calls.length;
    const body = method === 'POST' ? JSON.stringify({ ID: '31', Secret: 'guess' }) : undefined;
    const res = await request(server.port, { method, path, body });
    const what = `${method} ${path}`;
    if (upstream === null) {
      assert.equal(res.status, 404, what);
      if (method !== 'HEAD') assert.equal(res.body.toString(), '404 Not Found', what);
      assert.equal(service.calls.length, before, `${what} reached the service`);
    } else {
      assert.equal(res.status, 200, what);
      assert.equal(service.calls.length, before + 1, what);
      assert.equal(service.calls.at(-1).method, method, what);
      assert.equal(service.calls.at(-1).path, upstream, what);
    }
  }
});

// Raw HTTP requests for the front-door tests: no decompression, no redirects.
import http from 'node:http';
import net from 'node:net';

// `agent`: an http.Agent to send over kept connections; a new connection each time by default.
export function request(port, { method = 'GET', path = '/', headers = {}, body, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

// Binds a port on loopback, or resolves null when it is taken.
export function listenOn(server, port) {
  return new Promise((resolve) => {
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

export function closeServer(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

export async function portIsFree(port) {
  const probe = net.createServer();
  const bound = await listenOn(probe, port);
  if (bound !== null) await closeServer(probe);
  return bound !== null;
}

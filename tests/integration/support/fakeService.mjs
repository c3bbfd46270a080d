// A stand-in for an outside service the server calls (the recording service,
// the desktop streaming service): a plain HTTP server on loopback that keeps
// every request it gets and answers each one as the test scripted it.
import http from 'node:http';

// Answers a test can queue (each takes the recorded call and the response).
export const answer = {
  json: (body, status = 200, headers = {}) => (call, res) => {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  },
  status: (status, headers = {}, body = '') => (call, res) => {
    res.writeHead(status, headers);
    res.end(body);
  },
  // Accepts the request and never says a word.
  silence: () => () => {},
};

// { url, calls, queue(...answers), otherwise(answer), callsTo(path), close() }.
// Unqueued requests get `otherwise` (by default 200 with {"Status":"ok"}).
export async function fakeService() {
  const calls = [];
  const queued = [];
  let fallback = answer.json({ Status: 'ok', Message: '' });
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString();
      let json;
      try { json = JSON.parse(text); } catch { json = undefined; }
      const call = { method: req.method, path: req.url, headers: req.headers, text, json, at: Date.now() };
      calls.push(call);
      (queued.shift() ?? fallback)(call, res);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    calls,
    queue: (...answers) => { queued.push(...answers); },
    otherwise: (a) => { fallback = a; },
    callsTo: (path) => calls.filter((c) => c.path === path),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

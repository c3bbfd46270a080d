// The whiteboard optimizer: merges a board page's Yjs updates into one.
// One program answers both call forms the server makes, under the base path
// of its address:
//   POST {base}         the page as JSON ({"Updates": [...], ...})     save
//   POST {base}/snap    the same                                       switch
//   POST {base}/{meet}_{file}_{doc}   the updates joined with ","      local
// A success is "200 OK" with the merged update as the body. Input that is not
// a page's updates gets 400 with the body "no": the server keeps the page.
import { realpathSync } from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

import { listenUrl } from './address.mjs';
import { BadInput, mergeUpdates } from './merge.mjs';

const MAX_BODY = 512 * 1024 * 1024;
const PAGE_KEY = /^-?\d+_-?\d+_[^/]+$/;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new BadInput('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// The updates a request carries, by the form of its path.
function updatesOf(rest, body) {
  if (rest === '' || rest === '/' || rest === '/snap') {
    let page;
    try { page = JSON.parse(body); } catch { throw new BadInput('the page is not JSON'); }
    return page?.Updates;
  }
  if (PAGE_KEY.test(rest.slice(1))) return body.split(',');
  return undefined;
}

export function startOptimizer(url, log = console.log) {
  const base = url.pathname.replace(/\/+$/, '');
  const server = http.createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const answer = (status, text) => { res.writeHead(status, { 'Content-Type': 'text/plain' }); res.end(text); };
    if (req.method !== 'POST' || !path.startsWith(base)) return answer(404, 'no');
    const started = process.hrtime.bigint();
    try {
      const updates = updatesOf(path.slice(base.length), await readBody(req));
      if (updates === undefined) return answer(404, 'no');
      const merged = mergeUpdates(updates);
      answer(200, merged);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      log(`merged ${updates.length} updates into ${merged.length} characters in ${ms.toFixed(1)} ms (${path})`);
    } catch (error) {
      if (!(error instanceof BadInput)) log(`optimizer error: ${error.stack ?? error}`);
      else log(`declined ${path}: ${error.message}`);
      if (!res.headersSent) answer(400, 'no');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(url.port || 80), url.hostname, () => resolve(server));
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === realpathSync(process.argv[1])) {
  const url = listenUrl();
  await startOptimizer(url);
  console.log(`whiteboard optimizer listening on ${url.origin}${url.pathname}`);
}

// Board editors for the whiteboard tests: a meeting participant (the real
// `centrifuge` client) holding a real Yjs document for the page the meeting
// shows, rebuilt from every active-document message and kept up to date with
// the relayed updates, as the browser's editor does.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as Y from 'yjs';

import { startServer, SOURCE_DIR } from '../support/server.mjs';
import { participant, eventually } from '../meeting/harness.mjs';

export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

// A document rebuilt from a list of base64 updates.
export function docFrom(updates) {
  const doc = new Y.Doc();
  for (const u of updates) Y.applyUpdate(doc, unb64(u));
  return doc;
}

// The document's content as plain data, for comparing two documents.
export const contentOf = (doc) => doc.getMap('blocks').toJSON();

// The whiteboard message of an envelope, with the defaults that the wire
// leaves out filled in.
export function boardMessage(envelope) {
  const m = envelope?.ProfessionalWhiteboard;
  if (!m) return null;
  return { ...m, type: m.type ?? 'update', docId: m.docId ?? '', fileId: Number(m.fileId ?? 0), updates: m.updates ?? [],
    docCount: m.docCount ?? 0, updateId: m.updateId ?? 0, update: m.update ?? '', editMode: m.editMode ?? '' };
}

export function editor(server, codec, pid, meetId) {
  const p = participant(server, codec, pid, meetId);
  // refusals: the server's answers to refused messages (updateIdError with
  // the reason in `update`).
  const e = { p, doc: null, page: null, selects: [], relayed: [], replies: [], refusals: [] };
  const handle = (data, direct) => {
    const m = boardMessage(codec.decode(data));
    if (!m) return;
    if (m.type === 'SelectDoc') {
      (direct && m.sender ? e.replies : e.selects).push(m);
      e.rebuild(m);
    } else if (m.type === 'updateIdError') {
      e.refusals.push(m);
    } else if (m.type === 'update') {
      e.relayed.push(m);
      if (e.doc && e.page?.docId === m.docId && e.page?.fileId === m.fileId) Y.applyUpdate(e.doc, unb64(m.update), 'remote');
    }
  };
  p.sub.on('publication', (ctx) => handle(ctx.data, false));
  p.client.on('message', (ctx) => handle(ctx.data, true));

  e.rebuild = (m) => {
    e.doc?.destroy();
    e.doc = docFrom(m.updates);
    e.page = { docId: m.docId, fileId: m.fileId };
    // Local edits go to the meeting as updates of the page shown.
    e.doc.on('update', (update, origin) => {
      if (origin === 'remote') return;
      e.send({ type: 'update', docId: e.page.docId, fileId: e.page.fileId, update: b64(update), sender: pid });
    });
  };
  e.send = (msg) => p.send({ ProfessionalWhiteboard: msg });
  e.title = () => e.doc.getMap('blocks').get('page').get('prop:title');
  e.elements = () => e.doc.getMap('blocks').get('surface').get('prop:elements').get('value');
  e.draw = (id, x) => e.doc.transact(() => {
    const el = new Y.Map();
    el.set('type', 'shape');
    el.set('id', id);
    el.set('xywh', `[${x},${x},10,10]`);
    e.elements().set(id, el);
  });
  e.content = () => contentOf(e.doc);
  e.ready = () => eventually(() => e.selects.length > 0 && e.doc, 10000, `active page for ${pid}`);
  e.close = () => p.close();
  return e;
}

// Starts the server again in the folder and on the database of `server`,
// which must have stopped: the restarted server reads what the first stored.
export async function restart(server) {
  const configText = readFileSync(join(server.dir, 'config.yml'), 'utf8');
  return startServer({ dir: server.dir, configText, port: server.port, keepDir: true });
}

// A launcher for ./app/optimized in a test's working directory: the shipped
// one, reached in the source tree (where its dependencies are installed).
export const optimizerLauncher = {
  content: `#!/bin/sh\nexec "${join(SOURCE_DIR, 'app', 'optimized')}" "$@"\n`,
  mode: 0o755,
};

// Compaction of a board page: its Yjs updates (base64) merged into one update
// that rebuilds exactly the same document.
import * as Y from 'yjs';

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export class BadInput extends Error {}

function decode(text, index) {
  if (typeof text !== 'string' || text.length === 0 || !BASE64.test(text)) {
    throw new BadInput(`update ${index} is not base64`);
  }
  return Buffer.from(text, 'base64');
}

// The merged update as base64. Applied to a document, the updates become its
// state, which is written out whole: deleted content is left as tombstones.
// When some update waits for one that is missing (the document cannot apply
// it yet), the updates are merged as they are instead, so nothing is dropped.
export function mergeUpdates(updates) {
  if (!Array.isArray(updates) || updates.length === 0) throw new BadInput('no updates');
  const binaries = updates.map(decode);
  const doc = new Y.Doc();
  try {
    for (const update of binaries) Y.applyUpdate(doc, update);
    const pending = doc.store.pendingStructs !== null || doc.store.pendingDs !== null;
    const merged = pending ? Y.mergeUpdates(binaries) : Y.encodeStateAsUpdate(doc);
    return Buffer.from(merged).toString('base64');
  } catch (error) {
    if (error instanceof BadInput) throw error;
    throw new BadInput(`updates are not Yjs updates: ${error.message}`);
  } finally {
    doc.destroy();
  }
}

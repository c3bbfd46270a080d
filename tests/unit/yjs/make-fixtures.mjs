// Writes updates.txt: one Yjs update a line ("name hex"), made by the yjs
// package, covering every struct and content kind the update format has.
// Each one is applied to a fresh document here, so the file holds only
// updates that yjs itself reads. Run from the repository root:
//   node tests/unit/yjs/make-fixtures.mjs
import { writeFileSync } from 'node:fs';
import * as Y from 'yjs';

const fixtures = [];
const add = (name, update) => {
  Y.applyUpdate(new Y.Doc(), update);
  fixtures.push(`${name} ${Buffer.from(update).toString('hex')}`);
};
const made = (name, edit, gc = true) => {
  const doc = new Y.Doc({ gc });
  doc.clientID = 7;
  edit(doc);
  add(name, Y.encodeStateAsUpdate(doc));
};

add('empty', Y.encodeStateAsUpdate(new Y.Doc()));
made('string', (d) => d.getText('t').insert(0, 'héllo 🖊'));
made('string with origins', (d) => { const t = d.getText('t'); t.insert(0, 'ad'); t.insert(1, 'bc'); });
made('deleted and delete set', (d) => { const t = d.getText('t'); t.insert(0, 'abcdef'); t.delete(1, 3); });
// The child of a deleted type is collected into a GC struct.
made('gc of a deleted type', (d) => { const m = d.getMap('m'); const inner = new Y.Map(); m.set('inner', inner); inner.set('x', 1); m.delete('inner'); });
made('kept deletions without gc', (d) => { const m = d.getMap('m'); m.set('k', 1); m.set('k', 2); }, false);
made('binary', (d) => d.getMap('m').set('bytes', new Uint8Array([0, 255, 7])));
made('embed', (d) => d.getText('t').insertEmbed(0, { image: 'x.png' }));
made('format', (d) => d.getText('t').insert(0, 'bold', { bold: true }));
made('types', (d) => {
  const m = d.getMap('m');
  m.set('map', new Y.Map());
  m.set('array', new Y.Array());
  m.set('text', new Y.Text('x'));
  const f = d.getXmlFragment('f');
  f.insert(0, [new Y.XmlElement('p'), new Y.XmlText('t'), new Y.XmlHook('hook')]);
});
made('any', (d) => {
  const m = d.getMap('m');
  m.set('values', [null, true, false, 0, -1, 2 ** 40, -(2 ** 52), 1.5, 'text', { a: [1, { b: 'c' }] }, new Uint8Array([1, 2])]);
  m.set('big', 2n ** 62n);
  d.getArray('a').insert(0, [1, 'two', { three: 3 }]);
});
made('subdocument', (d) => d.getMap('m').set('doc', new Y.Doc({ guid: 'sub' })));
// Skip structs: a merge of two updates of one client with a gap between them.
{
  const doc = new Y.Doc();
  doc.clientID = 9;
  const parts = [];
  doc.on('update', (u) => parts.push(u));
  const t = doc.getText('t');
  for (const s of ['a', 'b', 'c']) t.insert(t.length, s);
  add('skip', Y.mergeUpdates([parts[0], parts[2]]));
}
// ContentJSON is no longer written by yjs but still read: one made by hand,
// an item under the root type "t" holding ["undefined", {"a":1}].
{
  const json = ['undefined', '{"a":1}'];
  const bytes = [1, 1, 5, 0, 0x02, 1, 1, 't'.charCodeAt(0), json.length];
  for (const j of json) bytes.push(j.length, ...Buffer.from(j));
  bytes.push(0);
  add('json', new Uint8Array(bytes));
}

writeFileSync(new URL('./updates.txt', import.meta.url), fixtures.join('\n') + '\n');

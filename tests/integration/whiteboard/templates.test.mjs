// The two first updates of fresh board pages, as compiled into the server,
// decoded with Yjs: the block editor's page layout, and the script that made
// them still makes the same texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import * as Y from 'yjs';

import { SOURCE_DIR } from '../support/server.mjs';

function constants() {
  const source = readFileSync(join(SOURCE_DIR, 'pkg/whiteboard/Templates.cpp'), 'utf8');
  const read = (name) => {
    const m = new RegExp(`const std::string ${name} =\\s*((?:"[^"]*"\\s*)+);`).exec(source);
    assert.ok(m, `${name} in Templates.cpp`);
    return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
  };
  return { A: read('TemplateA'), B: read('TemplateB') };
}

function decode(text) {
  assert.match(text, /^[A-Za-z0-9+/]+={0,2}$/);
  const doc = new Y.Doc();
  Y.applyUpdate(doc, Buffer.from(text, 'base64'));
  assert.equal(doc.store.pendingStructs, null, 'the update stands alone');
  const blocks = doc.getMap('blocks');
  const byFlavour = (flavour) => [...blocks.values()].filter((b) => b.get('sys:flavour') === flavour);
  const [page] = byFlavour('affine:page');
  const [surface] = byFlavour('affine:surface');
  assert.ok(page && surface, 'a page block and a surface block');
  assert.deepEqual(page.get('sys:children').toArray(), [surface.get('sys:id')]);
  const elements = surface.get('prop:elements');
  assert.equal(elements.get('type'), '$blocksuite:internal:native$');
  return { doc, title: page.get('prop:title').toString(), elements: [...elements.get('value').values()].map((e) => e.toJSON()) };
}

test('template A: the blank board with its title and eight grey corner marks', () => {
  const { title, elements } = decode(constants().A);
  assert.equal(title, 'start type here :: ');
  assert.equal(elements.length, 8);
  const corners = new Map();
  for (const e of elements) {
    assert.equal(e.type, 'connector');
    assert.equal(e.strokeWidth, 2);
    assert.equal(e.strokeStyle, 'solid');
    assert.match(e.stroke, /grey/);
    const [from, to] = [e.source.position, e.target.position];
    assert.ok(from.every((v) => v === -200 || v === 600), `a mark starts at a corner: ${from}`);
    // Short, and along one edge of the square.
    const length = Math.hypot(to[0] - from[0], to[1] - from[1]);
    assert.ok(length > 0 && length <= 100 && (to[0] === from[0] || to[1] === from[1]));
    assert.ok(to.every((v) => v >= -200 && v <= 600), 'inside the square');
    corners.set(String(from), (corners.get(String(from)) ?? 0) + 1);
  }
  assert.deepEqual([...corners.values()], [2, 2, 2, 2]);
});

test('template B: an empty title and an empty surface', () => {
  const { title, elements } = decode(constants().B);
  assert.equal(title, '');
  assert.deepEqual(elements, []);
});

test('the script makes the constants compiled into the server', () => {
  const printed = execFileSync(process.execPath, [join(SOURCE_DIR, 'scripts/whiteboard-templates.mjs'), '--print'], { encoding: 'utf8' });
  const { A, B } = constants();
  assert.deepEqual(printed.trim().split('\n'), [A, B]);
});

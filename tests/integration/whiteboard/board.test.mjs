// The collaborative whiteboard end to end: the built server, participants on
// the real `centrifuge` client editing real Yjs documents, over both framings.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as Y from 'yjs';

import { createMeet } from '../api/harness.mjs';
import { codecFor, databases, eventually, seat, sleep, startMeetingServer } from '../meeting/harness.mjs';
import { b64, docFrom, contentOf, editor, restart } from './harness.mjs';
import { startServer } from '../support/server.mjs';

// The blank board's first update, as every fresh page of file 0 starts.
const templateA = (e) => e.selects[0].updates[0];

for (const useJson of [true, false]) {
  describe(`whiteboard editing, use_json ${useJson}`, () => {
    let server, codec;
    const everyone = [];
    const join = async (pid, meetId) => {
      const e = editor(server, codec, pid, meetId);
      everyone.push(e);
      await e.ready();
      return e;
    };

    before(async () => {
      codec = await codecFor(useJson);
      server = await startMeetingServer({ name: 'sqlite' }, { use_json: useJson });
    });
    after(async () => {
      for (const e of everyone) e.close();
      await server?.stop();
      assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
    });

    test('two editors converge, a late joiner rebuilds the page, a viewer cannot edit', async () => {
      const meet = await createMeet(server, { Title: 'board', UserCount: 10 });
      const [a, b, c] = [await seat(server, meet.ID, 'Ann', { JoinRole: 1 }), await seat(server, meet.ID, 'Bob', { JoinRole: 1 }),
        await seat(server, meet.ID, 'Cy')];
      const ann = await join(a.PID, meet.ID);
      const bob = await join(b.PID, meet.ID);

      const first = ann.selects[0];
      assert.equal(first.docId, '1');
      assert.equal(first.fileId, 0);
      assert.equal(first.docCount, 30);
      assert.equal(first.update, 'SnapShotStr');
      assert.equal(first.updates.length, 1);
      assert.equal(ann.title().toString(), 'start type here :: ');

      // Concurrent edits, none waiting for the other's: text in the title, shapes on the surface.
      for (let i = 0; i < 20; i++) {
        ann.title().insert(0, `a${i} `);
        bob.draw(`shape-b${i}`, i * 10);
        if (i % 5 === 0) bob.title().insert(bob.title().length, ` b${i}`);
      }
      await eventually(() => ann.relayed.length >= 44 && bob.relayed.length >= 44, 10000, 'relayed updates');
      assert.deepEqual(ann.content(), bob.content());
      assert.equal(ann.elements().size, 8 + 20);
      assert.match(ann.title().toString(), /a19 .*start type here :: .* b15$/);
      // Every accepted update is numbered in order of arrival.
      assert.deepEqual(ann.relayed.map((m) => m.updateId), Array.from({ length: 44 }, (_, i) => i + 1));

      // A viewer without the board permission: its update is not taken.
      const cy = await join(c.PID, meet.ID);
      assert.equal(cy.selects[0].updates.length, 45);
      assert.deepEqual(cy.content(), ann.content());
      cy.title().insert(0, 'not allowed ');
      // It may still ask for the page: init answers it alone, with the file count.
      cy.send({ type: 'init', sender: 'cy-1' });
      const reply = await eventually(() => cy.replies[0], 5000, 'init reply');
      assert.equal(reply.sender, 'cy-1');
      assert.equal(reply.docCount, 1);
      assert.equal(reply.updates.length, 45);
      assert.equal(ann.replies.length, 0);
      assert.equal(ann.relayed.length, 44);

      // A participant that lost updates asks again and gets the whole page.
      bob.send({ type: 'updateIdError' });
      await eventually(() => bob.selects.length === 2, 5000, 'resent page');
      assert.equal(bob.selects[1].updates.length, 45);
      assert.deepEqual(bob.content(), ann.content());
    });

    test('switching pages, the settle after a switch, new pages and the editor mode', async () => {
      const meet = await createMeet(server, { Title: 'pages', UserCount: 10 });
      const a = await seat(server, meet.ID, 'Ann', { JoinRole: 1 });
      const v = await seat(server, meet.ID, 'Vi');
      const ann = await join(a.PID, meet.ID);
      const vi = await join(v.PID, meet.ID);
      ann.draw('on-page-1', 1);
      await eventually(() => vi.relayed.length === 1);

      // A viewer cannot switch pages.
      vi.send({ type: 'SelectDoc', docId: '3', fileId: 0 });
      ann.send({ type: 'SelectDoc', docId: '99', fileId: 0 });
      await sleep(300);
      assert.equal(vi.selects.length, 1);
      assert.match(server.output, /selectDoc not {2}found :: fileId 0  docId 99/);

      ann.send({ type: 'SelectDoc', docId: '2', fileId: 0 });
      await eventually(() => vi.selects.length === 2 && ann.selects.length === 2, 5000, 'page 2 shown');
      assert.equal(vi.page.docId, '2');
      assert.equal(vi.selects[1].updates.length, 1);
      // For two seconds only awareness passes. (An update of a document of
      // its own: an edit of ann's page refused here would leave her later
      // updates waiting for it at every other participant.)
      const stray = new Y.Doc();
      stray.getMap('blocks').set('stray', 1);
      ann.send({ type: 'update', docId: '2', fileId: 0, update: b64(Y.encodeStateAsUpdate(stray)) });
      ann.send({ type: 'awareness', update: b64([1, 2, 3]) });
      await eventually(() => vi.p.find((m) => m.ProfessionalWhiteboard?.type === 'awareness'), 5000, 'awareness');
      await sleep(200);
      assert.equal(vi.relayed.length, 1);
      assert.match(server.output, /Pwb is lock/);

      await sleep(2000);
      ann.draw('on-page-2', 3);
      await eventually(() => vi.relayed.length === 2);
      assert.equal(vi.relayed[1].updateId, 1);
      assert.ok(vi.elements().get('on-page-2'));
      assert.equal(vi.doc.getMap('blocks').get('stray'), undefined, 'the update sent during the settle was refused');

      // Back to page 1: its edits are still there.
      ann.send({ type: 'SelectDoc', docId: '1', fileId: 0 });
      await eventually(() => vi.selects.length === 3);
      assert.ok(vi.elements().get('on-page-1'));
      assert.equal(vi.elements().get('on-page-2'), undefined);
      await sleep(2100);

      ann.send({ type: 'createDoc' });
      await eventually(() => vi.selects.length === 4);
      assert.equal(vi.selects[3].docCount, 31);
      assert.equal(vi.selects[3].docId, '1');

      ann.send({ type: 'editMode', docId: '1', editMode: 'page' });
      await eventually(() => vi.p.find((m) => m.ProfessionalWhiteboard?.editMode === 'page'));
      vi.send({ type: 'updateIdError' });
      await eventually(() => vi.selects.length === 5);
      assert.equal(vi.selects[4].editMode, 'page');
    });

    test('a switch from another panel shows the whiteboard first', async () => {
      const meet = await createMeet(server, { Title: 'panel', UserCount: 10 });
      const a = await seat(server, meet.ID, 'Ann', { JoinRole: 1 });
      const ann = await join(a.PID, meet.ID);
      ann.p.send({ panelController: { activePanel: 'Player' } });
      await eventually(() => ann.p.find((m) => m.panelController?.activePanel === 'Player'));
      // Updates are only taken while the whiteboard is shown.
      ann.draw('hidden', 1);
      await sleep(300);
      assert.equal(ann.relayed.length, 0);
      ann.send({ type: 'SelectDoc', docId: '1', fileId: 0 });
      await eventually(() => ann.p.find((m) => m.panelController?.activePanel === 'ProfessionalWhiteboard'));
      await eventually(() => ann.selects.length === 2);
    });

    test('malformed and misdirected messages are dropped and the page is kept', async () => {
      const meet = await createMeet(server, { Title: 'bad', UserCount: 10 });
      const other = await createMeet(server, { Title: 'other', UserCount: 10 });
      const a = await seat(server, meet.ID, 'Ann', { JoinRole: 1 });
      const o = await seat(server, other.ID, 'Oz', { JoinRole: 1 });
      const ann = await join(a.PID, meet.ID);
      const oz = await join(o.PID, other.ID);
      ann.draw('kept', 1);
      await eventually(() => ann.relayed.length === 1);

      const bad = [
        { type: 'update', docId: '1', fileId: 0, update: 'not base64!' },
        { type: 'update', docId: '1', fileId: 0, update: '' },
        { type: 'update', docId: '1', fileId: 5, update: b64([0, 0]) },      // another file
        { type: 'update', docId: '1000000', fileId: 0, update: b64([0, 0]) },
        { type: 'fullDoc' },
      ];
      for (const msg of bad) ann.send(msg);
      // A participant of another meeting reaches only its own meeting's board.
      oz.send({ type: 'update', docId: '1', fileId: 0, update: b64([0, 0]) });
      await sleep(500);
      assert.equal(ann.relayed.length, 1);
      assert.match(server.output, /doc not valid  1/);
      assert.match(server.output, /error in switch wb message parse/);

      const late = await join((await seat(server, meet.ID, 'Late')).PID, meet.ID);
      assert.equal(late.selects[0].updates.length, 2);
      assert.deepEqual(late.content(), ann.content());
    });
  });
}

for (const db of databases()) {
  describe(`whiteboard pages across a restart on ${db.name}`, () => {
    test('stored pages come back after the server restarts', async () => {
      const codec = await codecFor(true);
      const first = await startMeetingServer(db, { whiteboard: { optimized: false, optimized_type: 'node', optimized_interval: 0.3 } });
      let second;
      const editors = [];
      try {
        const meet = await createMeet(first, { Title: 'restart', UserCount: 10 });
        const a = await seat(first, meet.ID, 'Ann', { JoinRole: 1 });
        const ann = editor(first, codec, a.PID, meet.ID);
        editors.push(ann);
        await ann.ready();
        for (let i = 0; i < 5; i++) ann.draw(`p1-${i}`, i);
        await eventually(() => ann.relayed.length === 5);
        ann.send({ type: 'SelectDoc', docId: '2', fileId: 0 });
        await eventually(() => ann.selects.length === 2);
        await sleep(2100);
        ann.title().insert(0, 'second page ');
        await eventually(() => ann.relayed.length === 6);
        const page2 = ann.content();
        ann.send({ type: 'SelectDoc', docId: '1', fileId: 0 });
        await eventually(() => ann.selects.length === 3);
        const page1 = ann.content();
        await eventually(() => /update {2}to doc db : +2/.test(first.output), 5000, 'page 2 stored');
        await sleep(2100);
        // The last edit is written by the shutdown, not by a tick.
        ann.draw('last', 99);
        await eventually(() => ann.relayed.length === 7);
        const lastPage1 = ann.content();
        ann.close();

        first.proc.kill('SIGTERM');
        await first.exited;
        second = await restart(first);
        const again = editor(second, codec, a.PID, meet.ID);
        editors.push(again);
        await again.ready();
        assert.deepEqual(again.content(), lastPage1);
        assert.notDeepEqual(lastPage1, page1);
        assert.equal(again.selects[0].updateId, 0);
        again.send({ type: 'SelectDoc', docId: '2', fileId: 0 });
        await eventually(() => again.selects.length === 2);
        assert.deepEqual(again.content(), page2);
      } finally {
        for (const e of editors) e.close();
        await second?.stop();
        await first.stop();
        assert.doesNotMatch(first.output + (second?.output ?? ''), /AddressSanitizer|runtime error:/);
      }
    });
  });
}

// A Yjs update of its own document holding `n` characters.
function textUpdate(n) {
  const d = new Y.Doc();
  d.getText('t').insert(0, 'x'.repeat(n));
  return Y.encodeStateAsUpdate(d);
}
const decodedSize = (updates) => updates.reduce((sum, u) => sum + Buffer.from(u, 'base64').length, 0);

describe('refused whiteboard messages', () => {
  test('each refusal answers its sender alone; the page stays as it was for late joiners and in the database', async () => {
    const codec = await codecFor(true);
    const limits = { max_update_bytes: 8000, max_page_bytes: 40000, page_resend_interval: 1 };
    const first = await startMeetingServer({ name: 'sqlite' }, { whiteboard: { optimized: false, optimized_type: 'node', optimized_interval: 0.3, ...limits } });
    let second;
    const editors = [];
    const join = async (server, pid, meetId) => {
      const e = editor(server, codec, pid, meetId);
      editors.push(e);
      await e.ready();
      return e;
    };
    try {
      const meet = await createMeet(first, { Title: 'refusals', UserCount: 10 });
      const a = await seat(first, meet.ID, 'Ann', { JoinRole: 1 });
      const ann = await join(first, a.PID, meet.ID);
      const vi = await join(first, (await seat(first, meet.ID, 'Vi')).PID, meet.ID);
      ann.draw('kept', 1);
      await eventually(() => vi.relayed.length === 1);
      const kept = ann.content();

      const page = { docId: '1', fileId: 0, sender: 'me' };
      const valid = textUpdate(10);
      const compacted = b64(Y.mergeUpdates([ann.selects[0].updates[0], ann.relayed[0].update].map((u) => Buffer.from(u, 'base64'))));
      const cases = [
        { what: 'the single byte 0xff', who: ann, msg: { type: 'update', ...page, update: b64([0xff]) }, word: 'notYjsUpdate' },
        { what: 'not base64', who: ann, msg: { type: 'update', ...page, update: 'not base64!' }, word: 'notYjsUpdate' },
        { what: 'a byte after the update', who: ann, msg: { type: 'update', ...page, update: b64([...valid, 0]) }, word: 'notYjsUpdate' },
        { what: 'an update cut short', who: ann, msg: { type: 'update', ...page, update: b64(valid.subarray(0, valid.length - 1)) }, word: 'notYjsUpdate' },
        { what: 'an update above max_update_bytes', who: ann, msg: { type: 'update', ...page, update: b64(textUpdate(9000)) }, word: 'updateTooLarge' },
        { what: 'awareness above max_update_bytes', who: ann, msg: { type: 'awareness', update: b64(Buffer.alloc(9000)) }, word: 'updateTooLarge' },
        { what: "an editor's docCallback", who: ann, msg: { type: 'docCallback', ...page, docCount: 5, update: compacted }, word: 'notOptimizer' },
        { what: "an editor's snapshotCallback", who: ann, msg: { type: 'snapshotCallback', ...page, docCount: 0, update: compacted }, word: 'notOptimizer' },
        { what: "a viewer's docCallback", who: vi, msg: { type: 'docCallback', ...page, docCount: 5, update: b64(valid) }, word: 'notOptimizer' },
        // Without the board permission the board-changing kinds vanish.
        { what: "a viewer's update", who: vi, msg: { type: 'update', ...page, update: b64(valid) } },
        { what: "a viewer's firstLoadOptimizeError", who: vi, msg: { type: 'firstLoadOptimizeError' } },
        { what: "a viewer's createDoc", who: vi, msg: { type: 'createDoc' } },
        { what: "a viewer's editMode", who: vi, msg: { type: 'editMode', docId: '1', editMode: 'page' } },
      ];
      for (const c of cases) {
        const before = { mine: c.who.refusals.length, other: (c.who === ann ? vi : ann).refusals.length };
        c.who.send(c.msg);
        if (c.word) {
          const refusal = await eventually(() => c.who.refusals[before.mine], 5000, c.what);
          assert.equal(refusal.update, c.word, c.what);
          if (c.msg.docId) assert.deepEqual([refusal.docId, refusal.fileId, refusal.sender], ['1', 0, 'me'], c.what);
        } else {
          await sleep(300);
          assert.equal(c.who.refusals.length, before.mine, c.what);
        }
        assert.equal((c.who === ann ? vi : ann).refusals.length, before.other, `${c.what}: only the sender hears of it`);
      }
      assert.equal(vi.relayed.length, 1, 'nothing refused was relayed');
      assert.equal(vi.selects.length, 1, 'no page was added');
      const late = await join(first, (await seat(first, meet.ID, 'Late')).PID, meet.ID);
      assert.equal(late.selects[0].updates.length, 2);
      assert.equal(late.selects[0].editMode, 'edgeless');
      assert.deepEqual(late.content(), kept);

      // Updates within max_update_bytes fill the page up to max_page_bytes; then they are refused.
      let accepted = 0;
      for (let i = 0; i < 10 && !ann.refusals.some((r) => r.update === 'pageFull'); i++) {
        const seen = { relayed: ann.relayed.length, refused: ann.refusals.length };
        ann.send({ type: 'update', ...page, update: b64(textUpdate(7000)) });
        await eventually(() => ann.relayed.length > seen.relayed || ann.refusals.length > seen.refused, 5000, `big update ${i}`);
        if (ann.relayed.length > seen.relayed) accepted++;
      }
      assert.ok(accepted >= 3, `${accepted} accepted`);
      assert.equal(ann.refusals.at(-1).update, 'pageFull');
      const full = await join(first, (await seat(first, meet.ID, 'Full')).PID, meet.ID);
      assert.ok(decodedSize(full.selects[0].updates) <= 40000);
      assert.deepEqual(full.content(), ann.content());

      // A connection asking for the page in a loop gets it once per interval.
      for (let i = 0; i < 10; i++) vi.send({ type: 'init', sender: 'vi' });
      await eventually(() => vi.refusals.filter((r) => r.update === 'tooSoon').length === 9, 5000, 'tooSoon');
      assert.equal(vi.replies.length, 1);
      await sleep(1100);
      vi.send({ type: 'updateIdError' });
      await eventually(() => vi.selects.length === 2, 5000, 'the page again after the interval');

      // What was stored is what the late joiners saw.
      const stored = ann.content();
      await sleep(600);
      first.proc.kill('SIGTERM');
      await first.exited;
      second = await restart(first);
      const again = await join(second, a.PID, meet.ID);
      assert.deepEqual(again.content(), stored);
      assert.ok(decodedSize(again.selects[0].updates) <= 40000);
    } finally {
      for (const e of editors) e.close();
      await second?.stop();
      await first.stop();
      assert.doesNotMatch(first.output + (second?.output ?? ''), /AddressSanitizer|runtime error:/);
    }
  });
});

describe('whiteboard settings', () => {
  test('a save period that is not positive is refused at start-up', async () => {
    for (const interval of [0, -5]) {
      const server = await startServer({ config: { whiteboard: { optimized: false, optimized_interval: interval } }, waitFor: null });
      const { code } = await server.exited;
      await server.stop();
      assert.notEqual(code, 0);
      assert.match(server.output, /whiteboard\.optimized_interval must be a positive number of seconds/);
    }
  });
});

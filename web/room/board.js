// The whiteboard: the page the meeting shows is a Yjs document rebuilt from
// the server's list of updates; strokes drawn here go into its surface
// elements and out to the meeting as updates, strokes of others come in the
// same way. Presentation pages show their page image under the strokes.
import * as Y from 'yjs';
import { button, h } from '../ui.js';

const VIEW = { x: -250, y: -250, size: 900 };  // surface coordinates on the canvas
const b64 = (bytes) => { let s = ''; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

export function pageImage(room, fileId, docId) {
  const file = room.files?.get(Number(fileId));
  if (!file || Number(fileId) <= 0) return null;
  return file.ext === '.pdf' ? `/upload/pdf/${room.meetId}/${file.pid}/${docId}.png` : `/upload/pdf/${room.meetId}/${file.pid}${file.ext}`;
}

export function boardView(room) {
  const canvas = h('canvas', { width: 900, height: 900, class: 'board', role: 'img', 'aria-label': 'Whiteboard page' });
  const ctx = canvas.getContext('2d');
  const label = h('p', { class: 'hint', role: 'status' }, 'Waiting for the board…');
  const strokes = h('p', { class: 'hint', 'data-strokes': '0' });
  const prev = button('Previous page', () => select(Number(page.docId) - 1));
  const next = button('Next page', () => select(Number(page.docId) + 1));
  const add = button('Add page', () => room.send({ ProfessionalWhiteboard: { type: 'createDoc' } }));
  const undo = button('Remove my last stroke', () => removeLast());
  const showBoard = button('Show the whiteboard to everyone', () => room.send({ ProfessionalWhiteboard: { type: 'SelectDoc', fileId: page.fileId, docId: page.docId } }));
  const elsewhere = h('p', { class: 'hint', hidden: true }, 'The meeting shows another panel; the board is read-only until it is shown again. ', showBoard);
  const tools = h('div', { class: 'actions' }, prev, next, add, undo);
  let doc = null;
  let page = { docId: '1', fileId: 0, docCount: 1 };
  let lastUpdateId = 0;
  let background = null;
  const mine = [];

  // The server ignores board messages for two seconds after a page change;
  // what is drawn or asked meanwhile waits here and goes out afterwards.
  const SETTLE_MS = 2100;
  let settledAt = 0;
  let waiting = [];
  let settleTimer = null;
  function settle() {
    settledAt = Date.now() + SETTLE_MS;
    for (const b of [prev, next, add]) b.dataset.settling = '1';
    allow();
    clearTimeout(settleTimer);
    settleTimer = setTimeout(() => {
      for (const b of [prev, next, add]) delete b.dataset.settling;
      allow();
      const queued = waiting;
      waiting = [];
      for (const m of queued) room.send({ ProfessionalWhiteboard: m });
    }, SETTLE_MS);
  }
  function outgoing(m) {
    if (Date.now() < settledAt) waiting.push(m);
    else room.send({ ProfessionalWhiteboard: m });
  }

  const elements = () => doc?.getMap('blocks').get('surface')?.get('prop:elements')?.get('value');

  function select(n) {
    if (n < 1 || n > page.docCount) return;
    room.send({ ProfessionalWhiteboard: { type: 'SelectDoc', fileId: page.fileId, docId: String(n) } });
  }

  function rebuild(m) {
    doc?.destroy();
    doc = new Y.Doc();
    for (const u of m.updates ?? []) {
      try { Y.applyUpdate(doc, unb64(u), 'remote'); } catch (error) { console.warn('a board update could not be read', error); }
    }
    page = { docId: m.docId ?? '1', fileId: Number(m.fileId ?? 0), docCount: m.docCount ?? page.docCount };
    lastUpdateId = m.updateId ?? 0;
    mine.length = 0;
    doc.on('update', (update, origin) => {
      if (origin !== 'remote') outgoing({ type: 'update', docId: page.docId, fileId: page.fileId, update: b64(update), sender: room.me?.id });
      draw();
    });
    settle();
    const src = pageImage(room, page.fileId, page.docId);
    background = null;
    if (src) {
      const img = new Image();
      img.onload = () => { background = img; draw(); };
      img.src = src;
    }
    const file = room.files?.get(page.fileId);
    label.textContent = `${page.fileId > 0 && file ? file.name : 'Board'}: page ${page.docId} of ${page.docCount}`;
    allow();
    draw();
  }

  const toCanvas = ([x, y]) => [((x - VIEW.x) / VIEW.size) * canvas.width, ((y - VIEW.y) / VIEW.size) * canvas.height];
  const toSurface = (event) => {
    const r = canvas.getBoundingClientRect();
    return [Math.round(VIEW.x + ((event.clientX - r.left) / r.width) * VIEW.size), Math.round(VIEW.y + ((event.clientY - r.top) / r.height) * VIEW.size)];
  };

  function draw() {
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    if (background) {
      const scale = Math.min(canvas.width / background.width, canvas.height / background.height);
      ctx.drawImage(background, 0, 0, background.width * scale, background.height * scale);
    }
    let count = 0;
    for (const el of elements()?.values() ?? []) {
      if (!(el instanceof Y.Map)) continue;
      ctx.strokeStyle = el.get('color') ?? el.get('stroke') ?? '#888';
      ctx.lineWidth = Number(el.get('lineWidth') ?? el.get('strokeWidth') ?? 2);
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      let points = null;
      try {
        if (el.get('type') === 'brush') points = JSON.parse(el.get('points') ?? '[]');
        else if (el.get('type') === 'connector') {
          const s = el.get('source')?.position ?? el.get('source')?.get?.('position');
          const t = el.get('target')?.position ?? el.get('target')?.get?.('position');
          if (s && t) points = [s, t];
        } else if (el.get('xywh')) {
          const [x, y, w, hgt] = JSON.parse(el.get('xywh'));
          points = [[x, y], [x + w, y], [x + w, y + hgt], [x, y + hgt], [x, y]];
        }
      } catch { points = null; }
      if (!points?.length) continue;
      if (el.get('type') === 'brush') count++;
      ctx.beginPath();
      points.map(toCanvas).forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      ctx.stroke();
    }
    strokes.textContent = `${count} stroke${count === 1 ? '' : 's'} on this page`;
    strokes.dataset.strokes = String(count);
  }

  // Drawing with a pointer: one stroke per press, written when it ends.
  let current = null;
  canvas.addEventListener('pointerdown', (event) => {
    if (!room.can('board') || room.activePanel !== 'ProfessionalWhiteboard' || !elements()) return;
    canvas.setPointerCapture(event.pointerId);
    current = [toSurface(event)];
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!current) return;
    const p = toSurface(event);
    const [lx, ly] = toCanvas(current[current.length - 1]);
    current.push(p);
    const [x, y] = toCanvas(p);
    ctx.strokeStyle = '#1a56db';
    ctx.lineWidth = 4;
    ctx.beginPath();
    ctx.moveTo(lx, ly);
    ctx.lineTo(x, y);
    ctx.stroke();
  });
  const finish = () => {
    if (!current) return;
    const points = current.length === 1 ? [current[0], [current[0][0] + 1, current[0][1] + 1]] : current;
    current = null;
    addStroke(points);
  };
  canvas.addEventListener('pointerup', finish);
  canvas.addEventListener('pointercancel', finish);

  function addStroke(points) {
    const list = elements();
    if (!list) return;
    const id = `${room.me?.id ?? 'x'}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 6)}`;
    const xs = points.map((p) => p[0]);
    const ys = points.map((p) => p[1]);
    doc.transact(() => {
      const el = new Y.Map();
      el.set('type', 'brush');
      el.set('id', id);
      el.set('points', JSON.stringify(points));
      el.set('color', '#1a56db');
      el.set('lineWidth', 4);
      el.set('xywh', JSON.stringify([Math.min(...xs), Math.min(...ys), Math.max(...xs) - Math.min(...xs), Math.max(...ys) - Math.min(...ys)]));
      list.set(id, el);
    });
    mine.push(id);
  }

  function removeLast() {
    const id = mine.pop();
    if (id && elements()?.has(id)) doc.transact(() => elements().delete(id));
  }

  // Keyboard drawing: a short line across the middle of the page, for people without a pointer.
  const keyStroke = button('Draw a line', () => {
    const y = -200 + Math.round(Math.random() * 800);
    addStroke([[-150, y], [550, y]]);
  });
  tools.append(keyStroke);

  function allow() {
    const shown = room.activePanel === 'ProfessionalWhiteboard';
    elsewhere.hidden = shown;
    showBoard.disabled = !room.can('board');
    const may = room.can('board') && shown;
    for (const b of [prev, next, add, undo, keyStroke]) b.disabled = !may || Boolean(b.dataset.settling);
    prev.disabled ||= Number(page.docId) <= 1;
    next.disabled ||= Number(page.docId) >= page.docCount;
    canvas.classList.toggle('readonly', !may);
  }

  room.on('ProfessionalWhiteboard', (m) => {
    const type = m.type ?? 'update';
    if (type === 'SelectDoc') rebuild(m);
    else if (type === 'update' && doc && m.docId === page.docId && Number(m.fileId ?? 0) === page.fileId) {
      const id = m.updateId ?? 0;
      if (id && lastUpdateId && id !== lastUpdateId + 1) {
        room.send({ ProfessionalWhiteboard: { type: 'updateIdError' } });
        return;
      }
      lastUpdateId = id || lastUpdateId;
      if (m.sender === room.me?.id) return;  // already applied here
      try { Y.applyUpdate(doc, unb64(m.update ?? ''), 'remote'); } catch (error) { console.warn('a board update could not be read', error); }
    }
  });
  room.on('permission', allow);
  room.on('panel', allow);
  room.on('files', () => draw());
  draw();
  return h('section', { class: 'panel', 'aria-label': 'Whiteboard' }, h('h2', {}, 'Whiteboard'), label, elsewhere, tools, canvas, strokes);
}

// Quick quizzes: moderators ask a question with up to four options, everyone
// answers, moderators see the answers as they come and may show them to all.
import { button, clear, field, h } from '../ui.js';

export function quizView(room) {
  const questions = new Map();
  const answers = new Map();  // qid -> Map(userId -> answer)
  const shown = new Set();
  const list = h('div', { class: 'quiz-list' });
  const ask = h('div');

  function askForm() {
    const body = field('Question', { required: true });
    const options = [1, 2, 3, 4].map((n) => field(`Option ${n}`, { required: n <= 2 }));
    const form = h('form', { class: 'quiz-ask' }, h('h3', {}, 'Ask a question'), body.wrapper, options.map((o) => o.wrapper),
      h('button', { type: 'submit' }, 'Ask question'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const question = { body: body.control.value.trim() };
      options.forEach((o, i) => { const v = o.control.value.trim(); if (v) question[`option${i + 1}`] = v; });
      room.send({ quizCreate: question });
      form.reset();
    });
    return form;
  }

  function counts(qid) {
    const c = [0, 0, 0, 0];
    for (const a of answers.get(qid)?.values() ?? []) if (a >= 1 && a <= 4) c[a - 1]++;
    return c;
  }

  function render() {
    clear(list, [...questions.values()].sort((a, b) => a.qid - b.qid).map((q) => {
      const options = [1, 2, 3, 4].map((n) => [n, q[`option${n}`]]).filter(([, text]) => text);
      const mine = answers.get(q.qid)?.get(room.me?.id);
      const seeResults = room.isModerator() || shown.has(q.qid);
      const c = counts(q.qid);
      const name = `q-${q.qid}`;
      const form = h('form', { class: 'quiz' },
        h('fieldset', {}, h('legend', {}, q.body ?? ''),
          options.map(([n, text]) => {
            const id = `${name}-${n}`;
            return h('div', { class: 'field check' },
              h('input', { type: 'radio', id, name, value: String(n), checked: mine === n }),
              h('label', { for: id }, text, seeResults ? ` — ${c[n - 1]} answer${c[n - 1] === 1 ? '' : 's'}` : ''));
          })),
        h('div', { class: 'actions' },
          h('button', { type: 'submit' }, 'Answer'),
          room.isModerator() ? button('Show results to everyone', () => room.send({ quizShowResult: {} })) : null,
          room.isModerator() ? button('Delete question', () => room.send({ QuizUtils: { type: 'delete', qid: q.qid } })) : null),
        mine ? h('p', { class: 'hint' }, `Your answer: ${q[`option${mine}`]}`) : null);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        const picked = form.querySelector('input[type=radio]:checked');
        if (picked) room.send({ quizAnswer: { qid: q.qid, answer: Number(picked.value) } });
      });
      return form;
    }));
    if (!questions.size) list.append(h('p', { class: 'hint' }, 'No open questions.'));
  }

  const addAnswer = (a) => {
    if (!answers.has(a.qid)) answers.set(a.qid, new Map());
    answers.get(a.qid).set(a.userId, a.answer);
  };
  room.on('ready', (s) => {
    questions.clear();
    answers.clear();
    for (const q of Object.values(s.quiz?.questions ?? {})) questions.set(q.qid, q);
    for (const ua of Object.values(s.quiz?.fullUsersAnswer ?? {})) for (const a of Object.values(ua.answers ?? {})) addAnswer(a);
    clear(ask, room.isModerator() ? askForm() : null);
    render();
  });
  room.on('quizCreate', (q) => { questions.set(q.qid, q); answers.set(q.qid, new Map()); shown.delete(q.qid); render(); });
  room.on('quizAnswer', (a) => { addAnswer(a); render(); });
  room.on('quizShowResult', () => { for (const qid of questions.keys()) shown.add(qid); render(); });
  room.on('QuizUtils', (u) => { if (u.type === 'delete') { questions.delete(u.qid); answers.delete(u.qid); render(); } });
  return h('section', { class: 'panel', 'aria-label': 'Quiz' }, h('h2', {}, 'Quiz'), list, ask);
}

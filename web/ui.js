// Small DOM helpers: every control made here carries a visible label that is
// also its accessible name, and every action is a real button.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key in el && typeof value !== 'string') el[key] = value;
    else el.setAttribute(key, value === true ? '' : value);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

let ids = 0;
export const uid = (prefix) => `${prefix}-${++ids}`;

// A labelled input (or textarea/select when attrs.as says so).
export function field(label, attrs = {}) {
  const { as = 'input', options, ...rest } = attrs;
  const id = uid('f');
  const control = h(as, { id, name: rest.name ?? id, ...rest });
  if (options) for (const [value, text] of options) control.append(h('option', { value }, text));
  const wrapper = h('div', { class: rest.type === 'checkbox' ? 'field check' : 'field' });
  const lab = h('label', { for: id }, label);
  if (rest.type === 'checkbox') wrapper.append(control, lab);
  else wrapper.append(lab, control);
  return { wrapper, control };
}

export const button = (text, onclick, attrs = {}) => h('button', { type: 'button', onclick, ...attrs }, text);

// The page's single main region, replaced by each screen.
export function screen(title, ...children) {
  document.title = `${title} · Convoke`;
  const main = document.getElementById('main');
  main.replaceChildren(...children.flat());
  return main;
}

// A polite status line that assistive technology reads out.
export function statusLine() {
  const el = h('p', { class: 'status', role: 'status', 'aria-live': 'polite' });
  return { el, say: (text, bad = false) => { el.textContent = text; el.classList.toggle('bad', bad); } };
}

export function clear(el, ...children) {
  el.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
  return el;
}

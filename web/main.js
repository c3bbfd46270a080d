// Routes on the client side: the server answers every path under /dash/,
// /room/ and /user/ with the same page.
const routes = [
  [/^\/dash\/?$/, () => import('./pages/dashboard.js')],
  [/^\/room\/(\d+)\/?$/, () => import('./pages/join.js')],
  [/^\/user\/([^/]+)\/?$/, () => import('./pages/room.js')],
  [/^\/(planding)?$/, () => import('./pages/start.js')],
];

async function route() {
  const path = location.pathname;
  for (const [pattern, load] of routes) {
    const m = pattern.exec(path);
    if (m) {
      const page = await load();
      page.show(decodeURIComponent(m[1] ?? ''));
      return;
    }
  }
  const { show } = await import('./pages/start.js');
  show('', true);
}

route().catch((error) => {
  document.getElementById('main').textContent = `This page could not start: ${error.message}`;
});

// Bundles the browser front end from web/ into a "dist" folder: the HTML
// shell, the style sheet and the scripts, split so that the start page and
// the dashboard never load the meeting room's libraries. The real-time
// envelope schema is read from dto/ at build time and bundled as JSON, so the
// browser speaks the Protobuf framing with the same field numbers as the server.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';

const WEB = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(WEB, '..');

async function envelopeSchema() {
  const root = new protobuf.Root();
  root.resolvePath = (origin, target) => join(ROOT, 'dto', target);
  await root.load(['messaging.proto'], { keepCase: false });
  return JSON.stringify(root.toJSON());
}

// Serves `import schema from 'convoke:schema'` with the descriptor made above.
function schemaPlugin(json) {
  return {
    name: 'convoke-schema',
    setup(b) {
      b.onResolve({ filter: /^convoke:schema$/ }, () => ({ path: 'schema', namespace: 'convoke' }));
      b.onLoad({ filter: /.*/, namespace: 'convoke' }, () => ({ contents: json, loader: 'json' }));
    },
  };
}

export async function buildWeb(outdir, { minify = true } = {}) {
  rmSync(outdir, { recursive: true, force: true });
  mkdirSync(outdir, { recursive: true });
  const result = await build({
    entryPoints: { app: join(WEB, 'main.js'), style: join(WEB, 'style.css') },
    bundle: true,
    splitting: true,
    format: 'esm',
    target: ['chrome100', 'firefox100', 'safari15'],
    outdir,
    entryNames: '[name]',
    chunkNames: 'chunks/[name]-[hash]',
    minify,
    sourcemap: false,
    metafile: true,
    logLevel: 'error',
    plugins: [schemaPlugin(await envelopeSchema())],
  });
  copyFileSync(join(WEB, 'index.html'), join(outdir, 'index.html'));
  copyFileSync(join(WEB, 'index.html'), join(outdir, 'landing.html'));
  return result.metafile;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = resolve(process.argv[2] ?? join(ROOT, 'dist'));
  await buildWeb(out);
  console.log(`front end built into ${out}`);
}

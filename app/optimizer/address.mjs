// Where the optimizer listens: --url on the command line, otherwise the
// server's setting whiteboard.optimized_url in ./config.yml (or the
// environment's WHITEBOARD_OPTIMIZED_URL when the file lets it override).
import { readFileSync } from 'node:fs';

// The value of `key` inside the top-level section `section` of a YAML file
// as the server writes it (two-space indentation, scalar values).
function sectionValue(text, section, key) {
  let inside = false;
  for (const line of text.split(/\r?\n/)) {
    if (/^\S/.test(line)) inside = line.startsWith(`${section}:`);
    else if (inside) {
      const m = new RegExp(`^\\s+${key}:\\s*(.*?)\\s*(#.*)?$`).exec(line);
      if (m) return m[1].replace(/^(["'])(.*)\1$/, '$2');
    }
  }
  return undefined;
}

export function listenUrl(argv = process.argv.slice(2), configPath = 'config.yml') {
  const flag = argv.indexOf('--url');
  if (flag >= 0 && argv[flag + 1]) return new URL(argv[flag + 1]);
  let text = '';
  try { text = readFileSync(configPath, 'utf8'); } catch { /* no file: only the environment */ }
  const override = /^override_environment_variable:\s*true\b/m.test(text);
  const fromEnv = override ? process.env.WHITEBOARD_OPTIMIZED_URL : undefined;
  const url = fromEnv || sectionValue(text, 'whiteboard', 'optimized_url');
  if (!url) throw new Error('no address: pass --url or set whiteboard.optimized_url in config.yml');
  return new URL(url);
}

// Starts the built server in a fresh temporary working directory with a config.yml
// of the test's choosing, and stops it again. Shared by every integration test.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';

export const BIN = process.env.CONVOKE_BIN;
export const SOURCE_DIR = process.env.CONVOKE_SOURCE_DIR ?? process.cwd();

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

// Minimal YAML writer for the flat/nested settings the tests use.
export function toYaml(value, indent = '') {
  return Object.entries(value).map(([k, v]) => {
    if (Array.isArray(v)) return `${indent}${k}: [${v.map((x) => JSON.stringify(String(x))).join(', ')}]`;
    if (v && typeof v === 'object') return `${indent}${k}:\n${toYaml(v, indent + '  ')}`;
    if (typeof v === 'string') return `${indent}${k}: ${JSON.stringify(v)}`;
    return `${indent}${k}: ${v}`;
  }).join('\n');
}

export function baseConfig(port) {
  return {
    override_environment_variable: false,
    port: String(port),
    auto_ssl: false,
    use_json: true,
    driver_name: 'sqlite3',
    connection_string: 'convoke.db',
    max_user_count_in_room: 100,
    admin_password: 'admin-pass',
    whiteboard: { optimized: false, optimized_type: 'node', optimized_interval: 30 },
  };
}

// options: { config (object merged over baseConfig), configText (raw file), env, dir,
//            files: {relativePath: content | {content, mode}}, waitFor: RegExp | 'port' | null, args,
//            ulimit: arguments of the shell's ulimit applied before the server starts, e.g. '-n 64' }
export async function startServer(options = {}) {
  if (!BIN) throw new Error('CONVOKE_BIN is not set');
  // `dir` starts the server again in the folder of an earlier one (a restart).
  const dir = options.dir ?? mkdtempSync(join(tmpdir(), 'convoke-it-'));
  const port = options.port ?? (await freePort());
  mkdirSync(join(dir, 'dist'), { recursive: true });
  if (options.configText !== undefined) {
    if (options.configText !== null) writeFileSync(join(dir, 'config.yml'), options.configText);
  } else {
    const config = { ...baseConfig(port), ...(options.config ?? {}) };
    writeFileSync(join(dir, 'config.yml'), toYaml(config) + '\n');
  }
  for (const [rel, content] of Object.entries(options.files ?? {})) {
    const path = join(dir, rel);
    mkdirSync(join(path, '..'), { recursive: true });
    // A file is given as its content, or as { content, mode } (e.g. mode 0o755 for a launcher).
    if (typeof content === 'object' && content !== null && 'content' in content) {
      writeFileSync(path, content.content);
      if (content.mode !== undefined) chmodSync(path, content.mode);
    } else {
      writeFileSync(path, content);
    }
  }
  // With `ulimit`, a shell sets the limit and replaces itself with the server (same pid).
  const [command, args] = options.ulimit === undefined
    ? [BIN, options.args ?? []]
    : ['/bin/sh', ['-c', `ulimit ${options.ulimit} && exec "$0" "$@"`, BIN, ...(options.args ?? [])]];
  const proc = spawn(command, args, {
    cwd: dir,
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', ...(options.env ?? {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  const server = {
    dir, port, proc, exited,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    get output() { return stderr + stdout; },
    url: (path = '/') => `http://127.0.0.1:${port}${path}`,
    async waitForOutput(pattern, timeoutMs = 20000) {
      const start = Date.now();
      while (!pattern.test(stderr + stdout)) {
        if (proc.exitCode !== null) throw new Error(`server exited (${proc.exitCode}) before ${pattern}:\n${stderr}${stdout}`);
        if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${pattern}:\n${stderr}${stdout}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async waitForPort(timeoutMs = 20000) {
      const start = Date.now();
      for (;;) {
        const ok = await new Promise((resolve) => {
          const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
          s.on('error', () => resolve(false));
        });
        if (ok) return;
        if (proc.exitCode !== null) throw new Error(`server exited (${proc.exitCode}):\n${stderr}${stdout}`);
        if (Date.now() - start > timeoutMs) throw new Error(`port ${port} not open:\n${stderr}${stdout}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      const result = await exited;
      if (!options.keepDir) rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
  const waitFor = options.waitFor === undefined ? 'port' : options.waitFor;
  if (waitFor === 'port') await server.waitForPort();
  else if (waitFor instanceof RegExp) await server.waitForOutput(waitFor);
  return server;
}

// The browser front end under test: the server with the bundle built into its
// dist folder, Debian's Chromium driven by playwright-core, and screenshots
// of every main screen kept in the build folder for people to look at.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { buildWeb } from '../../../web/build.mjs';
import { startApiServer } from '../api/harness.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const haveChromium = existsSync(CHROMIUM);

export const SCREENS = join(process.env.CONVOKE_BINARY_DIR ?? join(process.cwd(), 'build'), 'screens');

export async function startWebServer(config = {}, files = {}) {
  const server = await startApiServer({ name: 'sqlite' }, config, files);
  await buildWeb(join(server.dir, 'dist'));
  return server;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
}

// A browser context of its own (its own storage, like another person's
// browser) whose page errors fail the test at the end.
export async function person(browser, server, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url('') });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('dialog', (dialog) => dialog.accept());
  return { context, page, errors };
}

export async function snap(page, name) {
  mkdirSync(SCREENS, { recursive: true });
  const path = join(SCREENS, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

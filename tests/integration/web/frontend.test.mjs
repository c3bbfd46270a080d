// The reference front end in Chromium, found by accessible names as
// assistive technology finds it: the dashboard, the meeting link, and the
// meeting room with three people in separate browsers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { ADMIN_PASSWORD } from '../api/harness.mjs';
import { fixture } from '../files/harness.mjs';
import { SCREENS, haveChromium, launchBrowser, person, snap, startWebServer } from './harness.mjs';

const TIMEOUT = 15000;

describe('the front end in a browser', { skip: !haveChromium && 'no Chromium here' }, () => {
  let server, browser;
  const people = [];
  const open = async (options) => {
    const p = await person(browser, server, options);
    people.push(p);
    return p;
  };

  before(async () => {
    server = await startWebServer({ upload_file: { max_size: 5, convert_workers: 1, convert_timeout: 60 } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    console.log(`screenshots in ${SCREENS}`);
    assert.doesNotMatch(server?.output ?? '', /AddressSanitizer|runtime error:/);
  });

  test('start page, dashboard, meeting link, and a whole meeting', async () => {
    const mod = await open();
    const { page } = mod;
    page.setDefaultTimeout(TIMEOUT);

    await page.goto(server.url('/'));
    await page.getByRole('link', { name: 'Open the dashboard' }).click();
    await page.waitForURL('**/dash/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill('wrong');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByText('Wrong user name or password.').waitFor();
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await snap(page, '01-login');
    await page.getByRole('button', { name: 'Log in' }).click();

    await page.getByLabel('Title').fill('Weekly sync');
    await page.getByLabel('Participant limit').fill('10');
    await page.getByRole('button', { name: 'Create meeting' }).click();
    const card = page.getByRole('article', { name: 'Weekly sync' });
    await card.waitFor();
    await card.getByRole('button', { name: 'Copy join link' }).click();
    await page.getByText('Join link copied').waitFor();
    const link = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(link, new RegExp(`^${server.url('/room/')}\\d+$`));
    await snap(page, '02-dashboard');

    // Edit, then the reports of a meeting nobody has used yet.
    await card.getByRole('button', { name: 'Edit' }).click();
    await card.getByLabel('Title').fill('Weekly sync!');
    await card.getByRole('button', { name: 'Save' }).click();
    const renamed = page.getByRole('article', { name: 'Weekly sync!' });
    await renamed.waitFor();

    await renamed.getByRole('button', { name: 'Enter as moderator' }).click();
    await page.waitForURL('**/user/**');
    await page.getByText('You: admin (moderator)').waitFor();

    // Two participants through the meeting link, one on a 360 px wide screen.
    const ann = await open({ width: 360, height: 780 });
    const bob = await open();
    for (const [p, name] of [[ann, 'Ann'], [bob, 'Bob']]) {
      p.page.setDefaultTimeout(TIMEOUT);
      await p.page.goto(link);
      await p.page.getByLabel('Name').fill(name);
      if (name === 'Ann') await snap(p.page, '03-join-360px');
      await p.page.getByRole('button', { name: 'Join' }).click();
      await p.page.getByText(`You: ${name}`).waitFor();
    }
    const people = page.getByRole('list', { name: 'Participants' });
    await people.getByText('Ann', { exact: true }).waitFor();
    await people.getByText('Bob', { exact: true }).waitFor();
    const narrow = await ann.page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(narrow <= 360, `no sideways scrolling at 360 px (${narrow})`);

    // Public chat, typed and sent with the keyboard alone.
    const chat = (p) => p.page.getByRole('list', { name: 'Chat messages' });
    await ann.page.getByRole('textbox', { name: 'Message' }).fill('hello everyone');
    await ann.page.getByRole('textbox', { name: 'Message' }).press('Enter');
    for (const p of [mod, ann, bob]) await chat(p).getByText('hello everyone').waitFor();

    // Private chat from Bob to Ann: nobody else sees it.
    await bob.page.getByRole('combobox', { name: 'To' }).selectOption({ label: 'Ann' });
    await bob.page.getByRole('textbox', { name: 'Message' }).fill('just for Ann');
    await bob.page.getByRole('button', { name: 'Send' }).click();
    await chat(ann).getByText('just for Ann').waitFor();
    await chat(bob).getByText('just for Ann').waitFor();

    // Ann edits her message; Bob deletes his.
    await chat(ann).getByRole('listitem').filter({ hasText: 'hello everyone' }).getByRole('button', { name: 'Edit' }).click();
    await ann.page.getByRole('textbox', { name: 'Message' }).fill('hello everyone, edited');
    await ann.page.getByRole('button', { name: 'Save edit' }).click();
    await chat(bob).getByText('hello everyone, edited').waitFor();
    await chat(bob).getByRole('listitem').filter({ hasText: 'just for Ann' }).getByRole('button', { name: 'Delete' }).click();
    await chat(ann).getByText('just for Ann').waitFor({ state: 'detached' });
    assert.equal(await chat(mod).getByText('just for Ann').count(), 0, 'the moderator never saw the private message');

    // A raised hand reaches the moderator.
    await ann.page.getByRole('button', { name: 'Raise hand' }).click();
    await people.getByRole('listitem').filter({ hasText: 'Ann' }).getByText('hand raised').waitFor();
    await ann.page.getByRole('button', { name: 'Lower hand' }).waitFor();

    // A quiz: asked, answered, counted.
    await page.getByLabel('Question', { exact: true }).fill('2+2?');
    await page.getByLabel('Option 1').fill('3');
    await page.getByLabel('Option 2').fill('4');
    await page.getByRole('button', { name: 'Ask question' }).click();
    await ann.page.getByRole('group', { name: '2+2?' }).getByLabel('4').check();
    await ann.page.getByRole('button', { name: 'Answer' }).click();
    await page.getByText('4 — 1 answer').waitFor();
    assert.equal(await bob.page.getByText('4 — 1 answer').count(), 0, 'results stay with the moderator at first');
    await page.getByRole('button', { name: 'Show results to everyone' }).click();
    await bob.page.getByText('4 — 1 answer').waitFor();
    await snap(ann.page, '04-room-360px');

    // The whiteboard: the moderator draws, everybody sees the stroke; Ann may
    // draw once the moderator gives her the board.
    const strokes = (p) => p.page.locator('[data-strokes]');
    const drawOn = async (p, from, to) => {
      const board = p.page.getByRole('img', { name: 'Whiteboard page' });
      await board.scrollIntoViewIfNeeded();
      const box = await board.boundingBox();
      await p.page.mouse.move(box.x + box.width * from, box.y + box.height * from);
      await p.page.mouse.down();
      await p.page.mouse.move(box.x + box.width * to, box.y + box.height * from, { steps: 5 });
      await p.page.mouse.up();
    };
    await page.getByText('Board: page 1 of 30').waitFor();
    await drawOn(mod, 0.3, 0.6);
    for (const p of [mod, ann, bob]) await p.page.waitForFunction(() => document.querySelector('[data-strokes]').dataset.strokes === '1');
    assert.equal(await ann.page.getByRole('button', { name: 'Draw a line' }).isDisabled(), true, 'participants may not draw at first');
    await people.getByRole('listitem').filter({ hasText: 'Ann' }).getByRole('button', { name: 'Permissions of Ann' }).click();
    await page.getByRole('checkbox', { name: 'Board' }).check();
    await page.getByRole('checkbox', { name: 'Chat' }).check();
    await page.getByRole('button', { name: 'Apply permissions' }).click();
    await ann.page.getByRole('button', { name: 'Draw a line' }).click();
    for (const p of [mod, ann, bob]) await p.page.waitForFunction(() => document.querySelector('[data-strokes]').dataset.strokes === '2');
    assert.equal(await strokes(bob).getAttribute('data-strokes'), '2');

    // A PDF upload becomes board pages with their images.
    await page.getByLabel('Presentation file', { exact: true }).setInputFiles({ name: 'Plan.pdf', mimeType: 'application/pdf', buffer: fixture('three-pages.pdf') });
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await page.getByRole('button', { name: 'Show Plan' }).click({ timeout: 60000 });
    await bob.page.getByText('Plan: page 1 of 3').waitFor();
    await page.getByRole('button', { name: 'Next page' }).click();
    await bob.page.getByText('Plan: page 2 of 3').waitFor();
    await snap(page, '05-room-moderator');
    await snap(bob.page, '06-room-participant');

    // The moderator blocks Bob, then ends the meeting for everyone.
    await people.getByRole('button', { name: 'Block Bob' }).click();
    await bob.page.getByText('A moderator removed you from this meeting.').waitFor();
    await people.getByText('Bob', { exact: true }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'End meeting' }).click();
    await ann.page.getByText('The meeting has ended.').waitFor();
    await snap(ann.page, '07-ended');

    // Back on the dashboard: the meeting's reports, then its deletion.
    await page.goto(server.url('/dash/'));
    const ended = page.getByRole('article', { name: 'Weekly sync!' });
    await ended.getByRole('button', { name: 'Reports' }).click();
    const chatReport = ended.getByRole('table', { name: 'Chat of Weekly sync!' });
    await chatReport.getByText('hello everyone, edited').waitFor();
    await chatReport.getByText('(deleted) (private) just for Ann').waitFor();
    const connections = ended.getByRole('table', { name: 'Connections to Weekly sync!' });
    for (const name of ['admin', 'Ann', 'Bob']) await connections.getByRole('cell', { name, exact: true }).first().waitFor();
    await snap(page, '08-reports');
    await page.getByLabel('Title').fill('Spare');
    await page.getByRole('button', { name: 'Create meeting' }).click();
    const spare = page.getByRole('region', { name: 'Your meetings' }).getByRole('article', { name: 'Spare' });
    await spare.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Meeting "Spare" deleted.').waitFor();
    await page.getByRole('region', { name: 'Ended meetings' }).getByRole('article', { name: 'Spare' }).waitFor();
    await spare.waitFor({ state: 'detached' });

    for (const p of [mod, ann, bob]) assert.deepEqual(p.errors, []);
  });
});

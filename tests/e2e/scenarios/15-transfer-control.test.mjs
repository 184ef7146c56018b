// Steering transfers from the page: a download paused and continued, another cancelled, an
// upload cancelled. Storage answers slowly while they run (the service's delay switch), and what
// the service served and what is on disk are checked, not only what the page shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { bytes, md5, snapshot } from '../lib/fixtures.mjs';
import { Env, scenario, stopDisplay } from '../lib/harness.mjs';
import { answerBox, click, navigate as goTo, settled, tid, typeInto, valueOf, visible } from '../lib/page.mjs';
import { sleep, waitFor } from '../lib/procs.mjs';

// Storage requests in the service's request log ("<time> <client> GET /storage/object/<sign>").
const STORAGE_GET = /^\S+ \S+ GET \/storage\/object\/[0-9a-f]{32}\b/gm;
const STORAGE_PUT = /^\S+ \S+ (?:PUT \/storage\/object\/|POST \/storage\/form\/)[0-9a-f]{32}\b/gm;
const TEMPORARY = /\.vtdl-.*\.part$/;
const FILES = 40;
// Long enough that a loaded machine still steers every transfer well before its end.
const DELAY_MS = 1500;
// A running download's row and one of its buttons, found as assistive technology finds them.
const downloadRow = (code) => `${tid('download-task-list')}[role="list"] [role="listitem"][data-task-uuid="${code}"]`;
const rowButton = (label) => By.xpath(`.//button[normalize-space(.)="${label}"]`);
const textIn = async (el, test) => (await (await el.findElement(By.css(tid(test)))).getText()).trim();

let env;
const E = () => env;
const s = {};

// n files of distinct content in one folder: n objects, each fetched on its own.
function makeDistinct(root, n, size, seed) {
  fs.mkdirSync(root, { recursive: true });
  for (let i = 0; i < n; i++) fs.writeFileSync(path.join(root, `f${String(i).padStart(3, '0')}.bin`), bytes(size, `${seed}-${i}`));
  return root;
}

// Regular files below root, relative.
function filesBelow(root) {
  if (!fs.existsSync(root)) return [];
  return fs.readdirSync(root, { recursive: true }).filter((rel) => fs.lstatSync(path.join(root, rel)).isFile());
}

const served = (re, since = 0) => (env.serverLogText().slice(since).match(re) || []).length;

// The count of re in the log once it has not changed for quietMs (requests in flight end first).
async function servedSettled(re, since, what, quietMs = 2000) {
  let last = -1;
  let changed = 0;
  const got = await waitFor(
    async () => {
      const n = served(re, since);
      if (n !== last) {
        [last, changed] = [n, Date.now()];
        return null;
      }
      return Date.now() - changed >= quietMs ? { n } : null;
    },
    { timeout: 30000, what },
  );
  return got.n;
}

const navigate = (view) => goTo(env, view, `/${view.toLowerCase()}`);

// Presses a button of a download's row until `done` (a test of the row) holds. While a download
// runs its row and the file card around it change, and a click can land beside a button that
// moved meanwhile (it then does nothing): the whole gesture is made again, on the row found anew.
async function pressInRow(code, label, done) {
  const current = () => visible(env, downloadRow(code), { timeout: 5000 });
  await waitFor(
    async () => {
      if (await done(await current())) return true;
      const button = await settled(env, await (await current()).findElement(rowButton(label)));
      await button.click();
      return waitFor(async () => done(await current()), { timeout: 3000, what: `${label} to take effect` });
    },
    { timeout: 30000, what: `${label} of ${code} to take effect` },
  );
}
const status = async (row) => row.getAttribute('data-status');
const state = async (row) => row.getAttribute('data-state');

async function startDownload(code, target) {
  await typeInto(env, tid('download-task-id'), code);
  await typeInto(env, tid('download-local-path'), target);
  await click(env, tid('download-start'));
  await env.waitToast(`下载任务已开始: 任务_${code}`);
}

before(async () => {
  env = new Env('transfer-control');
  try {
    await env.start();
    s.source = makeDistinct(path.join(env.files, 'steer'), FILES, 48 * 1024, 'steer');
    await env.startApp();
  } catch (err) {
    await env.saveFailureArtifacts('setup', err).catch(() => {});
    throw err;
  }
});

after(async () => {
  await env?.setFaults({ reset: true }).catch(() => {});
  await env?.stop();
  await stopDisplay();
});

test(
  'a download paused with 暂停 fetches nothing more until 继续, then finishes byte for byte, each object fetched once',
  scenario(E, async () => {
    await navigate('Upload');
    await typeInto(env, tid('upload-paths'), s.source);
    await click(env, tid('upload-start'));
    await answerBox(env, '开始上传');
    await env.waitToast('所有文件上传完成！', { timeout: 60000 });
    s.code = (await valueOf(env, tid('upload-command'))).slice('vt download '.length);
    assert.match(s.code, /^\d{6}$/);

    const target = path.join(env.workDir, 'downloads', 'paused');
    await navigate('Download');
    const mark = env.serverLogText().length;
    await env.setFaults({ delay_ms: DELAY_MS });
    try {
      await startDownload(s.code, target);
      await pressInRow(s.code, '暂停', async (row) => (await status(row)) === 'paused');
      // Paused reads as paused: the word, no speed and no entry shown as being worked on.
      const pausedRow = await visible(env, downloadRow(s.code));
      assert.equal(await textIn(pausedRow, 'download-row-state'), '已暂停');
      assert.equal((await pausedRow.findElements(By.css(tid('download-row-speed')))).length, 0, 'no speed while paused');
      assert.equal((await pausedRow.findElements(By.css(tid('download-row-current')))).length, 0, 'no current entry');
      // The objects in flight are finished; after that nothing is fetched while paused.
      const atPause = await servedSettled(STORAGE_GET, mark, 'the fetches in flight to end');
      assert.ok(atPause < FILES, `paused before the end (${atPause} of ${FILES} fetched)`);
      const onDisk = filesBelow(target).filter((f) => !TEMPORARY.test(f)).length;
      await sleep(3 * DELAY_MS);
      assert.equal(served(STORAGE_GET, mark), atPause, 'no object fetched while paused');
      assert.equal(filesBelow(target).filter((f) => !TEMPORARY.test(f)).length, onDisk, 'no file finished while paused');

      // The page reloaded while it is paused: the back end's list brings it back, in the sidebar
      // and as its row, with its bytes, and 继续 below still reaches it.
      await env.reloadPage();
      await navigate('Download');
      const back = await visible(env, downloadRow(s.code), { timeout: 15000 });
      assert.equal(await back.getAttribute('data-state'), 'paused');
      assert.equal(await textIn(back, 'download-row-state'), '已暂停');
      assert.equal((await (await visible(env, tid('transfers-count'))).getText()).trim(), '⇅ 1 个传输已暂停');
      assert.match(await (await visible(env, tid('transfers-figures'))).getText(), / \/ 1\.88 MB · /);
      await env.screenshot('download-after-reload');
    } finally {
      await env.setFaults({ delay_ms: 0 });
    }

    await pressInRow(s.code, '继续', async (row) => (await state(row)) !== 'paused');
    await env.waitToast(/^下载完成: /, { timeout: 60000 });
    assert.deepEqual(snapshot(path.join(target, 'steer')), snapshot(s.source));
    assert.equal(served(STORAGE_GET, mark), FILES, 'each object fetched once: 继续 goes on where 暂停 stopped');
  }),
);

test(
  'a download cancelled with 取消 stops, leaves no temporary file, keeps its finished files intact and the page says how many',
  scenario(E, async () => {
    if (!s.code) throw new Error('needs the task uploaded by the first step');
    const target = path.join(env.workDir, 'downloads', 'cancelled');
    await env.clearToasts();
    const mark = env.serverLogText().length;
    await env.setFaults({ delay_ms: DELAY_MS });
    try {
      await startDownload(s.code, target);
      await waitFor(() => served(STORAGE_GET, mark) >= 5, { timeout: 30000, what: 'a few objects fetched' });
      await pressInRow(s.code, '取消', async (row) => (await state(row)) === 'cancelled');
      const toast = await env.waitToast(new RegExp(`^下载已取消: ${s.code}，已完成 \\d+ 个文件$`), { timeout: 10000 });
      const finished = Number(toast.text.match(/已完成 (\d+) 个文件/)[1]);
      const fetched = await servedSettled(STORAGE_GET, mark, 'fetching to stop');
      assert.ok(fetched < FILES, `stopped before the end (${fetched} of ${FILES} fetched)`);

      const left = filesBelow(target);
      assert.deepEqual(left.filter((f) => TEMPORARY.test(f)), [], 'no temporary file left');
      assert.ok(finished > 0 && finished < FILES, `some files finished: ${finished}`);
      assert.equal(left.length, finished, `the files on disk are the ${finished} the page names`);
      for (const rel of left) {
        assert.equal(md5(path.join(target, rel)), md5(path.join(s.source, path.basename(rel))), `${rel} intact`);
      }
      // The row stays and says what happened; the file list calls no unfinished file "已完成".
      const row = await visible(env, downloadRow(s.code));
      assert.equal(await row.getAttribute('data-state'), 'cancelled');
      assert.equal(await textIn(row, 'download-row-state'), '已取消');
      assert.equal((await row.findElements(rowButton('重新开始'))).length, 1, '重新开始 offered');
      const statuses = [];
      for (const f of await env.driver.findElements(By.css(tid('download-file-row')))) statuses.push(await f.getAttribute('data-status'));
      assert.ok(!statuses.includes('complete'), `no file marked complete by the end: ${statuses}`);
      assert.ok(statuses.filter((st) => st === 'completed').length <= finished, `at most the ${finished} finished files done: ${statuses}`);
      assert.ok(statuses.every((st) => st === 'completed' || st === 'cancelled'), `finished or 已取消 (rows in view): ${statuses}`);
      await env.screenshot('download-cancelled');
    } finally {
      await env.setFaults({ delay_ms: 0 });
    }
  }),
);

test(
  'an upload cancelled with 取消上传 sends nothing more and never completes; 继续上传 finishes the same task',
  scenario(E, async () => {
    // Many more files than the upload sends at once, so that the cancel comes well before the end.
    const files = 40;
    const root = makeDistinct(path.join(env.files, 'cancel-up'), files, 64 * 1024, 'cancel-up');
    await navigate('Upload');
    await env.clearToasts();
    const mark = env.serverLogText().length;
    await env.setFaults({ delay_ms: DELAY_MS });
    try {
      await typeInto(env, tid('upload-paths'), root);
      await click(env, tid('upload-start'));
      await answerBox(env, '开始上传');
      await click(env, tid('upload-cancel'), { timeout: 30000 });
      await env.waitToast('已取消上传');
      const sent = await servedSettled(STORAGE_PUT, mark, 'uploads to stop');
      assert.ok(sent < files, `stopped before the end (${sent} of ${files} sent)`);
      await sleep(3 * DELAY_MS);
      assert.equal(served(STORAGE_PUT, mark), sent, 'nothing sent after the cancel');
      assert.ok(!(await env.toasts()).some((t) => t.text === '所有文件上传完成！'), 'the upload did not complete');
      assert.doesNotMatch(env.serverLogText().slice(mark), /action=task_completed\b/, 'the task was not completed');

      // 继续上传 continues the same task: it is not registered again and no file goes twice (but
      // those cut off at the cancel).
      await env.setFaults({ delay_ms: 0 });
      const again = env.serverLogText().length;
      await click(env, tid('upload-continue'));
      await env.waitToast('所有文件上传完成！', { timeout: 60000 });
      const log = env.serverLogText().slice(again);
      assert.doesNotMatch(log, /action=prepare_upload\b/, 'the task is not registered again');
      assert.match(log, /action=task_completed\b/);
      assert.ok(served(STORAGE_PUT, mark) <= files + 5, `each file sent once (${served(STORAGE_PUT, mark)} for ${files})`);
    } finally {
      await env.setFaults({ delay_ms: 0 });
    }
  }),
);

// The two roads, driven like a user: first start, upload of a folder, instant re-upload, the task
// views, whole-task and single-file downloads, preview, delete, and the scan limit. The steps
// share one program and one service, in this order, because each builds on what the last left.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { MiB, makeManyFiles, makeUploadTree, md5, shardSigns, snapshot } from '../lib/fixtures.mjs';
import { Env, scenario, stopDisplay } from '../lib/harness.mjs';
import {
  answerBox,
  click,
  clickEl,
  retrying,
  gone,
  navigate,
  rowCells,
  settled,
  shown,
  textOf,
  textOfEl,
  tid,
  typeInto,
  valueOf,
  visible,
  withText,
} from '../lib/page.mjs';
import { waitFor } from '../lib/procs.mjs';
import { answerFileChooser, readClipboard, taskViewSize, treeTotalSize, windowsTitled } from '../lib/ui.mjs';

const CODE = /^\d{6}$/;
// Storage uploads in the service's request log ("<time> <client> PUT /storage/object/<sign> ..."
// or a form POST), with the object's sign.
const STORAGE_UPLOAD = /^\S+ \S+ (?:PUT \/storage\/object\/|POST \/storage\/form\/)([0-9a-f]{32})\b/gm;
const storedObjects = (log) => [...log.matchAll(STORAGE_UPLOAD)].map((m) => m[1]);
// A running download's row, found by its role as assistive technology finds it.
const downloadRow = (code) => `${tid('download-task-list')}[role="list"] [role="listitem"][data-task-uuid="${code}"]`;

let env;
const E = () => env;
const s = {}; // what earlier steps found out: the user, the fixture, the task code

before(async () => {
  env = new Env('transfer');
  try {
    // 1 MiB shards, so that big.bin travels as ten. A call gives up on a service that went away
    // after 15 s instead of the default 2 minutes, so that the outage step sees 离线 in time.
    await env.start({ serverArgs: ['--shard-size', '1'], clientConfig: { retry_budget_seconds: 15 } });
    s.tree = makeUploadTree(path.join(env.files, 'photos'));
    await env.startApp();
  } catch (err) {
    await env.saveFailureArtifacts('setup', err).catch(() => {});
    throw err;
  }
});

after(async () => {
  await env?.stop();
  await stopDisplay();
});

function needs(key, step) {
  if (!s[key]) throw new Error(`this step needs the result of "${step}", which did not pass`);
  return s[key];
}

async function errorToasts() {
  return (await env.toasts()).filter((t) => t.kind === 'error').map((t) => t.text);
}

// The row of a table (under css) whose text satisfies match, or null.
async function findRow(css, match) {
  for (const row of await env.driver.findElements(By.css(`${css} .el-table__body-wrapper tr.el-table__row`))) {
    if (match(await rowCells(env, row))) return row;
  }
  return null;
}

const taskRowOf = (code) => () => findRow(tid('tasks-table'), (cells) => cells[0] === code);

async function taskRow(code) {
  return waitFor(taskRowOf(code), { what: `task ${code} in the task list` });
}

// Clicks a button of a row, finding the row again when the table was re-rendered meanwhile
// (every keystroke of a filter starts a query, and answers replace the rows).
async function rowButton(find, testId) {
  await retrying(async () => {
    const row = await find();
    if (!row) return null;
    await row.findElement(By.css(tid(testId))).click();
    return true;
  }, `${testId} in its row`);
}

async function openTaskFiles(code) {
  await navigate(env, 'TaskManagement', '/task-management');
  await rowButton(taskRowOf(code), 'task-view-files');
  await withText(env, tid('task-files-title'), code);
}

// Chooses an option of an Element Plus select: open it, click the option once the dropdown
// stands still, and check the select shows it. A click that does not take (the dropdown of the
// previous choice still fading, the table re-rendering under it) starts the whole gesture again
// rather than clicking the same, perhaps stale, option for the rest of the time.
async function choose(selectTestId, label) {
  const select = `${tid(selectTestId)} .el-select__wrapper`;
  await waitFor(
    async () => {
      await click(env, select);
      const option = await withText(env, '.el-select-dropdown__item', label, { exact: true, timeout: 3000 });
      await settled(env, option);
      await clickEl(env, option, `option ${label}`, { timeout: 2000 });
      return waitFor(async () => (await textOf(env, select)) === label, { timeout: 2000, what: `${label} chosen` });
    },
    { timeout: 30000, what: `${label} chosen in ${selectTestId}` },
  );
}

async function taskFileRows() {
  const rows = await env.driver.findElements(By.css(`${tid('task-files-table')} .el-table__body-wrapper tr.el-table__row`));
  const out = [];
  for (const r of rows) {
    const [name, size, kind] = await rowCells(env, r);
    out.push({ name, size, kind });
  }
  return out;
}

// Every column of a table in view at the window's size (1024×768 by default): nothing scrolls
// sideways under the fixed 操作 column.
async function assertColumnsFit(table) {
  const [width, hidden] = await env.js(
    `const w = document.querySelector('[data-test="${table}"] .el-table__body-wrapper .el-scrollbar__wrap');
     return [window.innerWidth, w ? w.scrollWidth - w.clientWidth : -1];`,
  );
  assert.ok(hidden === 0, `${table}: ${hidden} px of columns out of view at a width of ${width}`);
}

test(
  'first start: the window opens, a temporary user is registered and greeted as new, settings and logs exist',
  scenario(E, async () => {
    assert.ok(windowsTitled(env, 'Vantor').length >= 1, 'a window titled "Vantor"');
    assert.equal(await env.driver.getTitle(), 'vt-desk');
    await visible(env, tid('main'));

    s.user = await waitFor(async () => (await textOf(env, tid('user-name'))).trim(), { what: 'a user name in the sidebar' });
    assert.match(s.user, /^[A-Za-z0-9_-]{8}$/, 'an 8-character temporary user name');
    // Made a moment ago: greeted as new, never "欢迎回来".
    const greeting = `已为本机创建临时账号 ${s.user}`;
    // The greeting shows for three seconds, possibly before the session was up to see it; a
    // reload runs the page's login check, and so the greeting again once the window's record of
    // having greeted is gone (a reload alone greets no more).
    if (!(await env.waitToast(greeting, { timeout: 1500 }).catch(() => null))) {
      await env.js('window.sessionStorage.clear()');
      await env.reloadPage();
    }
    await env.waitToast(greeting);
    assert.ok(!(await env.toasts()).some((t) => t.text.startsWith('欢迎回来')), 'no welcome back');
    assert.equal(await textOf(env, tid('version-text')), 'v1.0.0');

    // Registered with the service under that name.
    const log = env.serverLogText();
    assert.match(log, /action=login\b/);
    assert.ok(log.includes(s.user), 'the service saw the temporary user');

    const config = path.join(env.dataDir, 'config');
    assert.ok(fs.existsSync(config), 'settings file');
    const plain = fs.readFileSync(path.join(env.dataDir, 'vt-gui.log'), 'utf8');
    assert.ok(plain.includes('=== Vantor应用启动 ==='), 'start-up line in vt-gui.log');
    assert.ok(plain.includes(`当前用户: ${s.user}`), 'user line in vt-gui.log');
    const jsonLines = fs.readFileSync(path.join(env.dataDir, 'vt-gui.log.json'), 'utf8').trim().split('\n');
    const first = JSON.parse(jsonLines[0]);
    assert.deepEqual(Object.keys(first), ['level', 'ts', 'caller', 'msg']);
    assert.ok(jsonLines.some((l) => JSON.parse(l).msg === `当前用户: ${s.user}`));

    await env.screenshot('view-home');
  }),
);

test(
  'upload a folder: progress reaches 100 %, the completion card shows the download command, copy puts it on the clipboard',
  scenario(E, async () => {
    const { root, regularFiles } = s.tree;
    await navigate(env, 'Upload', '/upload');
    await env.screenshot('view-upload');
    await env.clearToasts();

    // Storage answers slowly for this upload, so that it can be seen under way.
    await env.setFaults({ delay_ms: 1200 });
    try {
      await typeInto(env, tid('upload-paths'), root);
      await click(env, tid('upload-start'));
      await answerBox(env, '开始上传', { message: `即将上传 ${regularFiles} 个文件` });
      await visible(env, tid('upload-progress-card'));
      const rows = await env.driver.findElements(By.css(tid('upload-progress-row')));
      assert.equal(rows.length, regularFiles, 'one progress row per regular file');
      const midway = (p) => p > 0 && p < 100;
      await waitFor(
        async () => {
          const p = Number(await (await visible(env, tid('upload-overall'))).getAttribute('data-progress'));
          return midway(p) || p === 100;
        },
        { timeout: 30000, what: 'the upload to be under way' },
      );
      await env.screenshot('upload-in-progress');
      const seen = await env.uploadProgressHistory();
      assert.ok(seen.some(midway), `the overall bar moved through intermediate values: ${seen}`);
    } finally {
      await env.setFaults({ delay_ms: 0 });
    }

    await env.waitToast('所有文件上传完成！', { timeout: 60000 });
    const command = await valueOf(env, tid('upload-command'));
    assert.match(command, /^vt download \d{6}$/);
    s.code = command.slice('vt download '.length);
    assert.match(s.code, CODE);
    assert.deepEqual(await errorToasts(), [], 'no error during the upload');

    await click(env, tid('upload-copy'));
    await env.waitToast('复制成功');
    await waitFor(() => readClipboard(env) === command, { what: 'the command on the clipboard' });
    await env.screenshot('upload-complete');

    for (const row of await env.driver.findElements(By.css(tid('upload-progress-row')))) {
      assert.equal(await row.getAttribute('data-progress'), '100', `${await row.getAttribute('data-name')} at 100 %`);
      assert.equal(await row.getAttribute('data-status'), 'success');
    }
    assert.equal(await (await visible(env, tid('upload-overall'))).getAttribute('data-progress'), '100');
    // Every shard (1 MiB each, so big.bin is ten) reached storage, and nothing else did.
    assert.deepEqual(new Set(storedObjects(env.serverLogText())), shardSigns(root, MiB));
  }),
);

test(
  'uploading the same folder again sends no bytes to storage and still completes',
  scenario(E, async () => {
    needs('code', 'upload a folder');
    await navigate(env, 'Home', '/');
    await navigate(env, 'Upload', '/upload');
    const mark = env.serverLogText().length;
    await env.clearToasts();

    await typeInto(env, tid('upload-paths'), s.tree.root);
    await click(env, tid('upload-start'));
    await answerBox(env, '开始上传');
    await env.waitToast('所有文件上传完成！', { timeout: 60000 });
    const command = await valueOf(env, tid('upload-command'));
    assert.match(command, /^vt download \d{6}$/);
    s.secondCode = command.slice('vt download '.length);

    const since = env.serverLogText().slice(mark);
    assert.match(since, /action=prepare_upload\b/, 'the task was registered');
    assert.deepEqual(storedObjects(since), [], 'no object was sent to storage');
  }),
);

test(
  'a finished upload keeps its code on the upload view after leaving and returning, until dismissed',
  scenario(E, async () => {
    const code = needs('secondCode', 'uploading the same folder again');
    await navigate(env, 'Home', '/');
    await navigate(env, 'Upload', '/upload');
    assert.equal(await valueOf(env, tid('upload-command')), `vt download ${code}`);
    await click(env, tid('upload-dismiss'));
    await gone(env, tid('upload-command'));
  }),
);

test(
  'task management lists the task with its file count and size; the task files view lists its entries with kinds',
  scenario(E, async () => {
    const code = needs('code', 'upload a folder');
    await navigate(env, 'TaskManagement', '/task-management');
    const cells = await rowCells(env, await taskRow(code));
    const total = treeTotalSize(s.tree.root);
    assert.equal(cells[1], s.tree.root, 'path');
    assert.equal(cells[2], String(s.tree.regularFiles), 'file count');
    assert.equal(cells[3], taskViewSize(total), 'size');
    assert.equal(cells[4], '已完成', 'status');
    await assertColumnsFit('tasks-table');
    await env.screenshot('view-task-management');

    await rowButton(taskRowOf(code), 'task-view-files');
    await withText(env, tid('task-files-title'), `📁 任务文件 - ${code}`);
    const entries = snapshot(s.tree.root);
    // The statistics strip, each label over its value; the filtered count counts every entry once
    // loaded, and each label says what it counts.
    const stat = await waitFor(
      async () => {
        const lines = (await textOf(env, tid('task-files-stats'))).split('\n').map((l) => l.trim()).filter(Boolean);
        const value = (label) => lines[lines.indexOf(label) + 1];
        return value('筛选出的条目（文件、文件夹、链接）') === String(Object.keys(entries).length) ? value : null;
      },
      { what: 'the statistics of the task' },
    );
    assert.equal(stat('文件数（不含文件夹、链接）'), String(s.tree.regularFiles));
    assert.equal(stat('总文件大小'), taskViewSize(total));
    await assertColumnsFit('task-files-table');
    await env.screenshot('view-task-files');

    // Each kind through the kind filter: every regular file, directory and link is listed.
    const expected = { 文件: [], 文件夹: [], 链接: [] };
    for (const [name, e] of Object.entries(entries)) {
      expected[{ file: '文件', dir: '文件夹', link: '链接' }[e.kind]].push(name);
    }
    const listed = {};
    for (const kind of ['文件', '文件夹', '链接']) {
      await choose('task-files-filter-type', kind);
      const want = expected[kind].sort();
      listed[kind] = await waitFor(
        async () => {
          const r = await taskFileRows();
          return r.length === want.length && r.every((x) => x.kind === kind) ? r : null;
        },
        { what: `${want.length} rows of kind ${kind}` },
      );
      assert.deepEqual(listed[kind].map((r) => r.name).sort(), want);
    }
    const bigRow = listed['文件'].find((r) => r.name === s.tree.bigFile);
    assert.equal(bigRow.size, taskViewSize(entries[s.tree.bigFile].size));
  }),
);

test(
  'download the whole task by code into a new folder: the row appears, completes and stays with its folder until 关闭; the tree on disk equals the uploaded one',
  scenario(E, async () => {
    const code = needs('code', 'upload a folder');
    const target = path.join(env.workDir, 'downloads', 'whole', 'new-folder');
    await navigate(env, 'Download', '/download');
    await env.screenshot('view-download');
    await env.clearToasts();

    await env.setFaults({ delay_ms: 500 });
    try {
      // What "复制命令" copied is accepted as it is.
      await typeInto(env, tid('download-task-id'), `vt download ${code}`);
      await typeInto(env, tid('download-local-path'), target);
      await click(env, tid('download-start'));
      await env.waitToast(`下载任务已开始: 任务_${code}`);
      await visible(env, downloadRow(code), { timeout: 30000 });
      await visible(env, tid('download-files-card'));
      await env.screenshot('download-in-progress');
    } finally {
      await env.setFaults({ delay_ms: 0 });
    }

    // Finished: "下载完成: ..." or, when entries failed, the page's partial-failure warning.
    await env.waitToast(/^下载(完成: |部分失败)/, { timeout: 60000 });
    assert.deepEqual(await errorToasts(), [], 'no error during the download');
    const history = await env.downloadRowHistory(code);
    assert.ok(history.length > 0, 'a row was shown');
    assert.ok(
      history.some((r) => r.status === 'success' && r.progress === 100),
      `the row completed: ${JSON.stringify(history)}`,
    );
    // The file table is found by its roles, as assistive technology sees it.
    const fileRows = await env.driver.findElements(By.css(`${tid('download-file-table')}[role="table"] [role="row"][data-name]`));
    assert.ok(fileRows.length > 0, 'the file table lists the entries');
    for (const f of fileRows) {
      assert.equal(await f.getAttribute('data-status'), 'complete');
    }
    // The finished row stays, with the task and where it was saved, until dismissed.
    const row = await visible(env, downloadRow(code));
    assert.equal(await row.getAttribute('data-state'), 'finished');
    const outcome = await (await row.findElement(By.css(tid('download-row-outcome')))).getText();
    assert.ok(outcome.includes(target), `the saved folder named: ${outcome}`);
    await env.screenshot('download-complete');
    await clickEl(env, await row.findElement(By.css(tid('download-row-dismiss'))), '关闭');
    await gone(env, downloadRow(code), { timeout: 10000 });

    // A task of several entries lands in a folder named like the uploaded one.
    const landed = path.join(target, path.basename(s.tree.root));
    assert.deepEqual(snapshot(landed), snapshot(s.tree.root));
    // Files keep their modification times across the round trip.
    for (const [rel, e] of Object.entries(snapshot(s.tree.root))) {
      if (e.kind !== 'file') continue;
      const mtime = (p) => fs.statSync(p, { bigint: true }).mtimeNs;
      assert.equal(mtime(path.join(landed, rel)), mtime(path.join(s.tree.root, rel)), `${rel} keeps its time`);
    }
  }),
);

test(
  'download a single file from the task files view, choosing the folder in the native dialog: it lands directly in that folder',
  scenario(E, async () => {
    const code = needs('code', 'upload a folder');
    const folder = path.join(env.workDir, 'downloads', 'single');
    fs.mkdirSync(folder, { recursive: true });
    await openTaskFiles(code);
    await typeInto(env, tid('task-files-filter-name'), 'note.md');
    const noteRow = () => findRow(tid('task-files-table'), (cells) => cells[0] === s.tree.singleFile);
    await waitFor(noteRow, { what: `${s.tree.singleFile} in the task files` });
    await rowButton(noteRow, 'task-file-download');
    await visible(env, tid('file-download-dialog'));
    await env.screenshot('view-file-download-dialog');

    // The save folder comes from the native chooser, answered with real key presses.
    await click(env, tid('file-download-choose'));
    await answerFileChooser(env, '选择文件保存目录', folder);
    await waitFor(async () => (await valueOf(env, tid('file-download-path'))) === folder, {
      what: 'the chosen folder in the dialog',
    });
    await click(env, tid('file-download-confirm'));
    await env.waitToast(`下载任务已创建: ${s.tree.singleFile}`);

    const landed = path.join(folder, path.basename(s.tree.singleFile));
    const source = path.join(s.tree.root, s.tree.singleFile);
    await waitFor(() => fs.existsSync(landed) && md5(landed) === md5(source), {
      timeout: 30000,
      what: `${landed} with the uploaded content`,
    });
    assert.deepEqual(fs.readdirSync(folder), [path.basename(s.tree.singleFile)], 'nothing else in the folder');
    assert.equal(fs.statSync(landed).mode & 0o777, fs.statSync(source).mode & 0o777);
  }),
);

test(
  'preview a task: the dialog shows counts, total size and estimate',
  scenario(E, async () => {
    const code = needs('code', 'upload a folder');
    await navigate(env, 'Download', '/download');
    await typeInto(env, tid('download-task-id'), code);
    await click(env, tid('download-preview'));
    const dialog = await visible(env, tid('download-preview-dialog'));
    await waitFor(async () => (await textOfEl(env, dialog)).includes(code), { what: 'the preview of the task' });

    const snap = snapshot(s.tree.root);
    const entries = Object.values(snap);
    const dirs = entries.filter((e) => e.kind === 'dir').length;
    let nonDirSize = 0;
    for (const [name, e] of Object.entries(snap)) {
      if (e.kind !== 'dir') nonDirSize += fs.lstatSync(path.join(s.tree.root, name)).size;
    }
    const items = {};
    for (const cell of await dialog.findElements(By.css('.el-descriptions__label'))) {
      const label = await textOfEl(env, cell);
      items[label] = await textOfEl(env, await cell.findElement(By.xpath('following-sibling::*[1]')));
    }
    assert.equal(items['任务ID'], code);
    const links = entries.filter((e) => e.kind === 'link').length;
    assert.equal(items['条目总数（文件、文件夹、链接）'], String(entries.length));
    assert.equal(items['文件'], String(entries.length - dirs - links));
    assert.equal(items['文件夹'], String(dirs));
    assert.equal(items['链接'], String(links));
    assert.equal(items['总大小（文件）'], taskViewSize(nonDirSize));
    // An estimate only from a measured speed (the whole-task download before measured one).
    assert.match(items['预计时间'], /^(约 \d+ (秒|分钟|小时)|未知（尚无测得的速度）)/);
    assert.match(items['状态'], /^(已完成|进行中|准备中|失败|未知)$/);
    const listed = await dialog.findElements(By.css('.el-table__body-wrapper tr.el-table__row'));
    assert.equal(listed.length, entries.length);
    await env.screenshot('view-download-preview');

    await click(env, tid('download-preview-cancel'));
    await gone(env, tid('download-preview-dialog'));
  }),
);

test(
  'delete a task: it disappears from the list',
  scenario(E, async () => {
    const code = needs('secondCode', 'uploading the same folder again');
    await navigate(env, 'TaskManagement', '/task-management');
    await rowButton(taskRowOf(code), 'task-delete');
    await answerBox(env, '确定', { message: `确定要删除任务 ${code} 吗？` });
    await env.waitToast('任务删除成功');
    await waitFor(
      async () => {
        const listed = [];
        for (const c of await env.driver.findElements(By.css(tid('task-row-uuid')))) listed.push(await textOfEl(env, c));
        return !listed.includes(code) && listed.includes(s.code);
      },
      { what: `task ${code} gone while ${s.code} stays` },
    );
  }),
);

test(
  'the scan limit: a folder of 5001 files is refused with the limit message',
  scenario(E, async () => {
    const many = makeManyFiles(path.join(env.files, 'many'), 5001);
    await navigate(env, 'Upload', '/upload');
    await env.clearToasts();
    await typeInto(env, tid('upload-paths'), many);
    await click(env, tid('upload-start'));
    await env.waitToast('上传失败: 文件数量超过 5000,当前文件数量 5001', { timeout: 60000 });
    assert.equal(await shown(env, '.el-message-box'), false, 'no confirmation box');
    await env.screenshot('upload-scan-limit');
  }),
);

test(
  'the service goes away: the sidebar says 离线, the error leads with 无法连接服务器, the list stays marked stale; back: 在线 and a fresh list',
  scenario(E, async () => {
    await navigate(env, 'TaskManagement', '/task-management');
    await waitFor(async () => (await env.driver.findElements(By.css(tid('task-row-uuid')))).length > 0, { what: 'task rows' });
    const state = () => textOf(env, tid('service-state'));
    await env.clearToasts();
    await env.stopServer();
    try {
      await click(env, tid('tasks-search'));
      await withText(env, tid('service-retrying'), '正在重试连接服务器…', { timeout: 10000 });
      await waitFor(async () => (await state()) === '离线', { timeout: 40000, what: '离线 in the sidebar' });
      const failed = await env.waitToast(/^无法连接服务器/, { timeout: 10000 });
      assert.match(failed.text, /获取任务列表失败/);
      await visible(env, tid('tasks-stale'));
      assert.ok((await env.driver.findElements(By.css(tid('task-row-uuid')))).length > 0, 'the last list is still shown');
    } finally {
      await env.restartServer();
    }
    await waitFor(async () => (await state()) === '在线', { timeout: 40000, what: '在线 in the sidebar' });
    await gone(env, tid('tasks-stale'), { timeout: 15000 });
  }),
);

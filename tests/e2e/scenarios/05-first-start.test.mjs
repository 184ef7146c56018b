// First start from the package with no service running: the page says so and offers its two
// ways on; 启动本机服务 starts vantor-server for this user and the window becomes usable.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Env, scenario, stopDisplay } from '../lib/harness.mjs';
import { click, gone, navigate, textOf, tid, visible } from '../lib/page.mjs';
import { waitFor } from '../lib/procs.mjs';

let env;
const E = () => env;

// The service the window started: found by its data folder under this test's HOME, ended by pid.
function startedServicePids() {
  const data = path.join(env.home, '.vt-server');
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'vantor-server' && argv.includes(data)) pids.push(Number(d));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

before(async () => {
  env = new Env('first-start');
  try {
    await env.start();
    // Installed but not running: nothing answers where the settings look.
    await env.stopServer();
  } catch (err) {
    await env.saveFailureArtifacts('setup', err).catch(() => {});
    throw err;
  }
});

after(async () => {
  for (const pid of env ? startedServicePids() : []) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  await env?.stop();
  await stopDisplay();
});

test(
  'no service: the panel says so at once, no welcome back; 启动本机服务 starts the service and the window works',
  scenario(E, async () => {
    await env.startApp();
    const shownAt = Date.now();
    const panel = await visible(env, tid('first-start'), { timeout: 10000 });
    // A figure, not a limit: how long the user waited for the sentence.
    console.log(`first-start panel shown ${Date.now() - shownAt} ms after the frame`);
    assert.equal((await textOf(env, tid('first-start-title'))).trim(), '无法连接到文件传输服务');
    assert.ok((await panel.getText()).includes(env.serverUrl), 'the address that does not answer');
    await env.screenshot('first-start-panel');

    await click(env, tid('first-start-local'));
    await env.waitToast(/^本机服务已启动/, { timeout: 20000 });
    await gone(env, tid('first-start'));
    await waitFor(async () => (await textOf(env, tid('service-state'))).trim() === '在线', { timeout: 20000, what: '在线' });
    assert.equal(startedServicePids().length, 1, 'one vantor-server, with its data in ~/.vt-server');

    // Usable: the temporary account is registered once the service answers, and the task list loads.
    const serviceLog = path.join(env.home, '.vt-server', 'server.log');
    await waitFor(() => fs.existsSync(serviceLog) && /action=login\b/.test(fs.readFileSync(serviceLog, 'utf8')), {
      timeout: 30000,
      what: 'the temporary account registered with the started service',
    });
    await navigate(env, 'TaskManagement', '/task-management');
    await visible(env, tid('tasks-table'));
    const toasts = await env.toasts();
    assert.deepEqual(toasts.filter((t) => t.kind === 'error'), [], 'no error once the service runs');
    assert.ok(!toasts.some((t) => t.text.startsWith('欢迎回来')), 'a new account is not welcomed back');
  }),
);

// Accounts from the sidebar: switch to another user, a refused password, sign out, sign in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Env, scenario, stopDisplay } from '../lib/harness.mjs';
import { answerBox, click, gone, hoverMenu, navigate, textOf, tid, typeInto, visible } from '../lib/page.mjs';
import { waitFor } from '../lib/procs.mjs';

let env;
const E = () => env;

before(async () => {
  env = new Env('account');
  try {
    await env.start();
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

// A profile menu item, chosen until its dialog or confirmation box shows.
async function profileMenu(item, until) {
  await hoverMenu(env, tid('user-profile'), tid(item), until);
}

async function signIn(user, password) {
  await visible(env, tid('login-dialog'));
  await typeInto(env, tid('login-username'), user);
  await typeInto(env, tid('login-password'), password);
  await click(env, tid('login-submit'));
}

const sidebarUser = () => textOf(env, tid('user-name')).then((t) => t.trim());

// The service's request log names the user each request came from.
function requestsOf(action, user) {
  const re = new RegExp(`action=${action}\\b.*user=${JSON.stringify(user).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`);
  return env
    .serverLogText()
    .split('\n')
    .filter((l) => re.test(l));
}

test(
  'sign in as another user, sign out, sign in again and switch account',
  scenario(E, async () => {
    const temporary = await waitFor(sidebarUser, { what: 'the temporary user in the sidebar' });

    // Switch account: the sign-in dialog, the current user stays until the new one is in.
    await profileMenu('menu-switch', tid('login-dialog'));
    await visible(env, tid('login-dialog'));
    await env.screenshot('view-login-dialog');
    assert.equal(await sidebarUser(), temporary);
    await signIn('alice', 'alice-secret-1');
    await env.waitToast('登录成功！');
    await gone(env, tid('login-dialog'));
    await waitFor(async () => (await sidebarUser()) === 'alice', { what: 'alice in the sidebar' });
    // The back end now asks the service as alice.
    await navigate(env, 'TaskManagement', '/task-management');
    await waitFor(() => requestsOf('list_task', 'alice').length > 0, { what: 'a task query as alice' });

    // A wrong password is refused by the service; nothing changes.
    await env.clearToasts();
    await profileMenu('menu-switch', tid('login-dialog'));
    await signIn('alice', 'not-her-password');
    const refused = await waitFor(async () => (await env.toasts()).find((t) => t.kind === 'error'), {
      what: 'an error toast for the wrong password',
    });
    assert.ok(refused.text.length > 0);
    await visible(env, tid('login-dialog'));
    await click(env, tid('login-cancel'));
    await gone(env, tid('login-dialog'));
    assert.equal(await sidebarUser(), 'alice');

    // Sign out: confirmed, the sidebar offers sign-in and registration, the login record says so.
    await profileMenu('menu-logout', '.el-message-box');
    await answerBox(env, '确定', { message: '确定要退出登录吗？' });
    await env.waitToast('已退出登录');
    await visible(env, tid('user-signed-out'));
    const record = JSON.parse(fs.readFileSync(path.join(env.home, '.vt', 'login_status.json'), 'utf8'));
    assert.equal(record.isLoggedIn, false);
    await env.screenshot('view-signed-out');

    // Sign in from the signed-out sidebar as a third user.
    await click(env, tid('user-login-btn'));
    await signIn('bob', 'bob-secret-2');
    await env.waitToast('登录成功！');
    await gone(env, tid('login-dialog'));
    await waitFor(async () => (await sidebarUser()) === 'bob', { what: 'bob in the sidebar' });

    // And switch back to alice with her password.
    await profileMenu('menu-switch', tid('login-dialog'));
    await signIn('alice', 'alice-secret-1');
    await gone(env, tid('login-dialog'));
    await waitFor(async () => (await sidebarUser()) === 'alice', { what: 'alice in the sidebar again' });
    await navigate(env, 'Home', '/');
    await navigate(env, 'TaskManagement', '/task-management');
    await waitFor(() => requestsOf('list_task', 'alice').length > 1, { what: 'a task query as alice again' });
  }),
);

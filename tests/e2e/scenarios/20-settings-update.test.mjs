// The start view's icons render (a colour-emoji font is there); settings survive a restart of
// the program; an update the service announces is found by the manual check.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Env, scenario, stopDisplay } from '../lib/harness.mjs';
import { click, gone, navigate, shown, textOf, tid, visible } from '../lib/page.mjs';
import { colouredShare, decodePng } from '../lib/png.mjs';
import { waitFor } from '../lib/procs.mjs';

const LATEST = '1.2.0';
const NOTES = '修复若干问题\n提升传输速度';
const FILE_URL = 'http://127.0.0.1:9/vantor-1.2.0-linux-amd64.tar.gz';

let env;
const E = () => env;

before(async () => {
  env = new Env('settings');
  try {
    // A newer version exists, but the service only says so when the test switches it on.
    await env.start({
      serverArgs: ['--latest-version', LATEST, '--need-update', 'false', '--release-notes', NOTES, '--file-url', FILE_URL],
    });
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

function readConfig() {
  return JSON.parse(fs.readFileSync(path.join(env.dataDir, 'config'), 'utf8'));
}

async function isChecked(testId) {
  const cls = (await (await visible(env, tid(testId))).getAttribute('class')) || '';
  return cls.split(/\s+/).includes('is-checked');
}

test(
  "the start view's icons render as colour emoji, not as missing-glyph boxes",
  scenario(E, async () => {
    await navigate(env, 'Home', '/');
    await visible(env, tid('home-icon'));
    // Where each icon is drawn, in screenshot pixels; the view is scrolled to its top first.
    const icons = await env.js(`
      window.scrollTo(0, 0);
      const scale = window.devicePixelRatio || 1;
      return [...document.querySelectorAll('[data-test="home-icon"]')].map((el) => {
        const r = el.getBoundingClientRect();
        return { text: el.textContent, x: r.x * scale, y: r.y * scale, width: r.width * scale, height: r.height * scale };
      });
    `);
    assert.ok(icons.length >= 8, `the start view's icons: ${icons.length}`);
    const png = decodePng(Buffer.from(await env.driver.takeScreenshot(), 'base64'));
    await env.screenshot('view-home-icons');
    // A colour emoji fills a good part of its box with colour; a missing glyph is an outline in
    // the text's grey and a monochrome fallback glyph is grey too.
    // Measured: 16 to 46 % with Noto Color Emoji, 0 without it.
    const shares = icons.map((icon) => ({ icon: icon.text, share: Number(colouredShare(png, icon).toFixed(3)) }));
    assert.deepEqual(
      shares.filter((s) => s.share < 0.05),
      [],
      `icons drawn without colour (is fonts-noto-color-emoji installed?): ${JSON.stringify(shares)}`,
    );
  }),
);

test(
  'settings: the network provider and a concurrency mode survive a restart; the settings file has mode 0600',
  scenario(E, async () => {
    const user = await waitFor(async () => (await textOf(env, tid('user-name'))).trim(), { what: 'the user name' });
    await navigate(env, 'Settings', '/settings');
    await waitFor(() => isChecked('settings-provider-other'), { what: 'the settings to load (provider "other")' });
    assert.equal(await isChecked('settings-upload-mode-auto'), true);
    await env.screenshot('view-settings');

    // Every change saves at once; the file shows it without a restart.
    await click(env, tid('settings-provider-mobile'));
    await waitFor(() => readConfig().network_provider === 'mobile', { what: 'network_provider "mobile" in the file' });
    await click(env, tid('settings-upload-mode-manual'));
    await visible(env, tid('settings-upload-manual'));
    await waitFor(() => readConfig().upload_concurrency_mode === 'manual', {
      what: 'upload_concurrency_mode "manual" in the file',
    });

    await env.restartApp();
    await navigate(env, 'Settings', '/settings');
    await waitFor(() => isChecked('settings-provider-mobile'), { what: 'provider "mobile" after the restart' });
    assert.equal(await isChecked('settings-provider-other'), false);
    assert.equal(await isChecked('settings-upload-mode-manual'), true);
    await visible(env, tid('settings-upload-manual'));
    assert.equal(await isChecked('settings-download-mode-auto'), true, 'the other mode is untouched');

    const file = path.join(env.dataDir, 'config');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const config = readConfig();
    assert.equal(config.network_provider, 'mobile');
    assert.equal(config.upload_concurrency_mode, 'manual');
    // The same identity after the restart: saved, not registered again.
    assert.equal(config.username, user);
    assert.equal((await textOf(env, tid('user-name'))).trim(), user);
    assert.equal((env.serverLogText().match(/action=login\b/g) || []).length, 1, 'one registration only');
  }),
);

test(
  'an update announced by the service opens the update dialog from the manual check',
  scenario(E, async () => {
    await env.clearToasts();
    await click(env, tid('check-update-btn'));
    await env.waitToast('当前已是最新版本！');
    assert.equal(await shown(env, tid('update-dialog')), false, 'no dialog without an update');

    await env.setFaults({ need_update: true });
    await click(env, tid('check-update-btn'));
    await visible(env, tid('update-dialog'));
    assert.equal(await textOf(env, tid('update-current')), 'v1.0.0');
    assert.equal(await textOf(env, tid('update-latest')), `v${LATEST}`);
    const notes = await textOf(env, tid('update-notes'));
    assert.deepEqual(notes.split('\n'), NOTES.split('\n'), 'release notes keep their line breaks');
    assert.equal(await textOf(env, tid('update-link')), FILE_URL);
    await env.screenshot('view-update-dialog');

    await click(env, tid('update-later-btn'));
    await gone(env, tid('update-dialog'));
  }),
);

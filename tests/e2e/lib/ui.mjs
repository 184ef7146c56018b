// Small pieces shared by the scenarios: sizes as the task views print them, the clipboard, the
// native file chooser and the window title, all seen from outside the program.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { sleep, waitFor } from './procs.mjs';

// The task views' size text: two decimals at most, trailing zeros dropped, a space and the unit.
export function taskViewSize(n) {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  const i = Math.min(Math.floor(Math.log(n) / Math.log(1024)), units.length - 1);
  return `${parseFloat((n / 1024 ** i).toFixed(2))} ${units[i]}`;
}

// The scan's total: regular files, directories and links below root, each by its own size.
export function treeTotalSize(root) {
  let total = 0;
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir)) {
      const full = path.join(dir, name);
      const st = fs.lstatSync(full);
      total += st.size;
      if (st.isDirectory()) walk(full);
    }
  };
  walk(root);
  return total;
}

function x(env, cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, {
    encoding: 'utf8',
    timeout: 15000,
    env: { ...process.env, DISPLAY: env.display },
    ...opts,
  });
  if (r.error) throw new Error(`${cmd} ${args.join(' ')}: ${r.error.message}`);
  return r;
}

export function readClipboard(env) {
  const r = x(env, 'xclip', ['-o', '-selection', 'clipboard']);
  if (r.status !== 0) throw new Error(`xclip failed: ${r.stderr}`);
  return r.stdout;
}

// X window ids whose title is exactly `title`.
export function windowsTitled(env, title) {
  const r = x(env, 'xdotool', ['search', '--name', `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`]);
  return r.stdout.split('\n').filter(Boolean);
}

// Answers an open GTK file chooser with the keyboard, as a person would: focus it, alt+Home to
// leave the "Recent" list it opens on (a location typed there is not taken), ctrl+L for the
// location field, the path, Return. The path goes in with ctrl+V from the clipboard rather than
// key by key: the field completes folder names while one types, and under load that races with
// the keys (a character goes missing, GTK then reports a folder that does not exist). If the
// chooser cannot be answered it is cancelled, so that the window is usable again.
export async function answerFileChooser(env, title, folder) {
  const id = await waitFor(() => windowsTitled(env, title)[0], {
    timeout: 15000,
    what: `the native dialog "${title}"`,
  });
  const key = (...keys) => x(env, 'xdotool', ['key', '--clearmodifiers', ...keys]);
  try {
    // The program's own clipboard service; the page still runs while the dialog is up.
    await env.js('return window.vantor.clipboardSetText(arguments[0])', folder);
    await waitFor(() => readClipboard(env) === folder, { timeout: 5000, what: 'the path on the clipboard' });
    x(env, 'xdotool', ['windowfocus', '--sync', id]);
    key('alt+Home');
    await sleep(300); // the home folder loads
    key('ctrl+l');
    await sleep(200); // the location field slides in
    key('ctrl+a', 'ctrl+v');
    await sleep(200); // completion settles
    key('End', 'Return');
    await waitFor(() => windowsTitled(env, title).length === 0, {
      timeout: 10000,
      what: `the native dialog "${title}" to close`,
    });
  } catch (err) {
    if (windowsTitled(env, title).length) {
      x(env, 'xdotool', ['windowfocus', '--sync', id]);
      key('Escape');
    }
    throw err;
  }
}

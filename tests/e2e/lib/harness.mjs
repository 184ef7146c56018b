// The end-to-end environment: an X display (our own Xvfb when none is set), a vantor-server on
// a free loopback port with a fresh data directory, a fresh HOME whose ~/.vt/config points the
// client at that server, WebKitWebDriver, and a WebDriver session on the real vantor window.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

import { freePort, groupMembers, sleep, startProcess, stopProcess, track, waitFor, withTimeout } from './procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const buildDir = path.resolve(process.env.VT_BUILD_DIR || path.join(repoRoot, 'build'));
export const artifactsRoot = path.join(buildDir, 'e2e-artifacts');
export const vantorBin = process.env.VT_VANTOR_BIN || path.join(buildDir, 'vantor');
export const serverBin = process.env.VT_SERVER_BIN || path.join(buildDir, 'vantor-server');
const driverBin = process.env.VT_WEBDRIVER || '/usr/bin/WebKitWebDriver';

// ---------------------------------------------------------------------------------------------
// Display

let xvfb = null;

// Returns the DISPLAY to use: the caller's, or a private Xvfb started once per test process.
export async function ensureDisplay() {
  if (process.env.DISPLAY) return process.env.DISPLAY;
  if (xvfb) return xvfb.display;
  // -displayfd lets Xvfb pick a free display number itself and tell us which.
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    detached: true,
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const proc = { name: 'Xvfb', pid: child.pid, child, exited: false };
  proc.done = new Promise((resolve) =>
    child.on('exit', () => {
      proc.exited = true;
      resolve();
    }),
  );
  track(proc);
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not announce its display')), 15000);
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.on('exit', (code) => reject(new Error(`Xvfb exited early with ${code}`)));
  });
  xvfb = { proc, display: `:${number}` };
  return xvfb.display;
}

export async function stopDisplay() {
  if (xvfb) await stopProcess(xvfb.proc);
  xvfb = null;
}

// ---------------------------------------------------------------------------------------------
// Helpers

export function slug(text) {
  return text
    .replace(/[^\p{L}\p{N}._-]+/gu, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 100);
}

async function httpJson(method, url, body, headers = {}) {
  const res = await fetch(url, {
    method,
    headers: { ...headers, ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${url}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

function checkBinaries() {
  for (const bin of [vantorBin, serverBin]) {
    if (!fs.existsSync(bin)) throw new Error(`missing ${bin}: build the project first (VT_BUILD_DIR=${buildDir})`);
  }
}

// ---------------------------------------------------------------------------------------------
// The environment

export class Env {
  constructor(name) {
    this.name = name;
    this.shots = 0;
    this.driver = null;
    this.toastsSeen = [];
  }

  // opts.serverArgs: extra vantor-server flags (e.g. a small shard size); opts.clientConfig:
  // further keys of the client's first settings file.
  async start({ serverArgs = [], clientConfig = {} } = {}) {
    this.clientConfig = clientConfig;
    checkBinaries();
    this.display = await ensureDisplay();
    fs.mkdirSync(artifactsRoot, { recursive: true });
    // Failure folders of an earlier run of these scenarios would mislead.
    for (const d of fs.readdirSync(artifactsRoot)) {
      if (d.startsWith(`${slug(this.name)}--`)) fs.rmSync(path.join(artifactsRoot, d), { recursive: true, force: true });
    }
    this.workDir = fs.mkdtempSync(path.join(os.tmpdir(), `vt-e2e-${slug(this.name)}-`));
    this.home = path.join(this.workDir, 'home');
    this.dataDir = path.join(this.home, '.vt');
    this.files = path.join(this.workDir, 'files');
    fs.mkdirSync(this.files, { recursive: true });
    await this.startServer(serverArgs);
    this.writeClientConfig();
    await this.startDriver();
    return this;
  }

  async startServer(serverArgs, listen = '127.0.0.1:0') {
    this.serverArgs = serverArgs;
    this.adminToken ??= crypto.randomBytes(16).toString('hex');
    const serverData = path.join(this.workDir, 'server-data');
    this.serverLog = path.join(this.workDir, 'server.log');
    let announced;
    const url = new Promise((resolve) => {
      announced = resolve;
    });
    this.server = startProcess(
      'vantor-server',
      serverBin,
      ['--listen', listen, '--data', serverData, '--admin', '--pbkdf2-iterations', '1000', ...serverArgs],
      {
        env: { ...process.env, HOME: path.join(this.workDir, 'server-home'), VANTOR_ADMIN_TOKEN: this.adminToken },
        logFile: this.serverLog,
        stdoutLines: (line) => {
          const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
          if (m) announced(m[1]);
        },
      },
    );
    const timeout = sleep(15000).then(() => null);
    this.serverUrl = await Promise.race([url, timeout, this.server.done.then(() => null)]);
    if (!this.serverUrl) {
      throw new Error(`vantor-server did not start:\n${fs.readFileSync(this.serverLog, 'utf8').slice(-2000)}`);
    }
  }

  // The service goes away and comes back at the same address with the same data, as after an
  // outage.
  async stopServer() {
    await stopProcess(this.server);
  }

  async restartServer() {
    const { port } = new URL(this.serverUrl);
    await this.startServer(this.serverArgs, `127.0.0.1:${port}`);
  }

  // The settings the client finds on its first start: where the service is (and what the
  // scenario adds).
  writeClientConfig() {
    fs.mkdirSync(this.dataDir, { recursive: true });
    const config = { ...this.clientConfig, server: this.serverUrl, backup_server: this.serverUrl };
    fs.writeFileSync(path.join(this.dataDir, 'config'), JSON.stringify(config, null, 2), { mode: 0o600 });
  }

  // The driver passes its own environment on to the vantor it starts, so this is where the
  // program's HOME, display and automation switch are set.
  appEnv() {
    const env = {
      PATH: process.env.PATH,
      LANG: process.env.LANG || 'C.UTF-8',
      HOME: this.home,
      USER: process.env.USER || 'root',
      DISPLAY: this.display,
      VANTOR_AUTOMATION: '1',
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      GTK_USE_PORTAL: '0',
      NO_AT_BRIDGE: '1',
      GDK_BACKEND: 'x11',
    };
    if (process.env.XDG_RUNTIME_DIR) env.XDG_RUNTIME_DIR = process.env.XDG_RUNTIME_DIR;
    return env;
  }

  // The port is free when chosen but may be taken before the driver binds it (on a busy machine):
  // the driver then exits, and it is started again on another port.
  async startDriver() {
    this.driverLog = path.join(this.workDir, 'webdriver.log');
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      // A private session bus: without one, GLib would autolaunch a bus daemon (and the
      // accessibility bus with it) that outlives the test. dbus-run-session ends its bus when the
      // driver ends, and everything stays in the driver's process group.
      const driverArgs = [`--port=${port}`, '--host=127.0.0.1'];
      const [cmd, args] = hasCommand('dbus-run-session')
        ? ['dbus-run-session', ['--', driverBin, ...driverArgs]]
        : [driverBin, driverArgs];
      this.driverProc = startProcess('WebKitWebDriver', cmd, args, {
        env: this.appEnv(),
        logFile: this.driverLog,
      });
      this.driverUrl = `http://127.0.0.1:${port}`;
      try {
        await waitFor(
          async () => {
            if (this.driverProc.exited) throw Object.assign(new Error('WebKitWebDriver exited'), { exited: true });
            const res = await fetch(`${this.driverUrl}/status`);
            return res.ok;
          },
          { timeout: 15000, what: 'WebKitWebDriver to listen', fatal: (e) => (e.exited ? e : null) },
        );
        return;
      } catch (err) {
        await stopProcess(this.driverProc);
        if (attempt >= 3) throw err;
      }
    }
  }

  // Starts vantor through a new WebDriver session and waits for the page's frame.
  async startApp() {
    const caps = new Capabilities({
      'webkitgtk:browserOptions': { binary: vantorBin, args: [] },
    });
    const executor = new Executor(new HttpClient(this.driverUrl));
    // The driver waits for ever when the program dies before it connects: bound the wait and
    // say what ran.
    const session = WebDriver.createSession(executor, caps);
    try {
      await withTimeout(session.getSession(), 60000, 'WebKitWebDriver to open a session on vantor');
    } catch (err) {
      const members = groupMembers(this.driverProc).map((p) => `${p.pid} ${p.comm}`);
      err.message += ` (processes under the driver: ${members.join(', ') || 'none'})`;
      await stopProcess(this.driverProc);
      await this.startDriver();
      throw err;
    }
    this.driver = session;
    await this.driver.manage().setTimeouts({ script: 30000 });
    await waitFor(() => this.js('return !!document.querySelector("[data-test=sidebar]")'), {
      timeout: 30000,
      what: 'the page frame (sidebar) to render',
    });
    await this.installToastRecorder();
    return this.driver;
  }

  // Closes the window through the session (the program saves its settings on the way out) and
  // waits for the vantor process to end.
  async stopApp() {
    if (!this.driver) return;
    const before = groupMembers(this.driverProc).filter((p) => p.comm.startsWith('vantor'));
    try {
      await this.driver.quit();
    } catch {
      // the session may already be gone
    }
    this.driver = null;
    await waitFor(() => before.every((p) => !isAlive(p.pid)), {
      timeout: 15000,
      what: 'vantor to exit after the session closed',
    }).catch(() => {
      for (const p of before) {
        try {
          process.kill(p.pid, 'SIGKILL');
        } catch {
          // gone
        }
      }
    });
  }

  async reloadPage() {
    await this.driver.navigate().refresh();
    await waitFor(() => this.js('return !!document.querySelector("[data-test=sidebar]")'), {
      timeout: 30000,
      what: 'the page frame after the reload',
    });
    await this.installToastRecorder();
  }

  async restartApp() {
    await this.stopApp();
    return this.startApp();
  }

  async stop() {
    try {
      await this.stopApp();
    } finally {
      await stopProcess(this.driverProc);
      await stopProcess(this.server);
      if (this.workDir && !process.env.VT_E2E_KEEP) {
        fs.rmSync(this.workDir, { recursive: true, force: true });
      }
    }
  }

  // ---- talking to the page -----------------------------------------------------------------

  js(script, ...args) {
    return this.driver.executeScript(script, ...args);
  }

  jsAsync(script, ...args) {
    return this.driver.executeAsyncScript(script, ...args);
  }

  // Toasts vanish after a few seconds and a finished download row after three: the page records
  // every toast it shows and every state a download row goes through, so that a test can look
  // for them after the fact.
  async installToastRecorder() {
    await this.js(`
      if (window.__vtToasts) return;
      window.__vtToasts = [];
      window.__vtRows = [];
      window.__vtUploadProgress = [];
      const seen = new WeakSet();
      const lastRow = new Map();
      const scan = () => {
        for (const el of document.querySelectorAll('.el-message')) {
          if (seen.has(el)) continue;
          const content = el.querySelector('.el-message__content');
          if (!content) continue;
          seen.add(el);
          const kind = (el.className.match(/el-message--(\\w+)/) || [])[1] || '';
          window.__vtToasts.push({ kind, text: content.textContent.trim() });
        }
        const overall = document.querySelector('[data-test="upload-overall"]');
        if (overall) {
          const p = Number(overall.getAttribute('data-progress') || 0);
          const seen = window.__vtUploadProgress;
          if (seen[seen.length - 1] !== p) seen.push(p);
        }
        for (const el of document.querySelectorAll('[data-test="download-task-row"]')) {
          const row = {
            uuid: el.getAttribute('data-task-uuid') || '',
            status: el.getAttribute('data-status') || '',
            progress: Number(el.getAttribute('data-progress') || 0),
          };
          const key = JSON.stringify(row);
          if (lastRow.get(el) === key) continue;
          lastRow.set(el, key);
          window.__vtRows.push(row);
        }
      };
      new MutationObserver(scan).observe(document.body, {
        childList: true, subtree: true, characterData: true, attributes: true,
        attributeFilter: ['data-status', 'data-progress', 'data-task-uuid', 'class'],
      });
      scan();
    `);
  }

  // Every overall upload percentage shown, in order.
  async uploadProgressHistory() {
    return (await this.js('return window.__vtUploadProgress || []')) || [];
  }

  async downloadRowHistory(uuid) {
    const rows = (await this.js('return window.__vtRows || []')) || [];
    return rows.filter((r) => r.uuid === uuid);
  }

  async toasts() {
    return (await this.js('return window.__vtToasts || []')) || [];
  }

  async waitToast(match, { timeout = 15000 } = {}) {
    const test = typeof match === 'string' ? (t) => t.text === match : (t) => match.test(t.text);
    return waitFor(async () => (await this.toasts()).find(test), {
      timeout,
      what: `a toast ${match}`,
    });
  }

  async clearToasts() {
    await this.js('if (window.__vtToasts) window.__vtToasts.length = 0');
  }

  // ---- the service ---------------------------------------------------------------------------

  async setFaults(faults) {
    return httpJson('POST', `${this.serverUrl}/admin/faults`, faults, { 'X-Vt-Admin-Token': this.adminToken });
  }

  serverLogText() {
    try {
      return fs.readFileSync(this.serverLog, 'utf8');
    } catch {
      return '';
    }
  }

  // ---- artifacts -------------------------------------------------------------------------------

  async screenshot(name, dir = artifactsRoot) {
    if (!this.driver) return null;
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${slug(name)}.png`);
    try {
      fs.writeFileSync(file, await this.driver.takeScreenshot(), 'base64');
      return file;
    } catch (err) {
      fs.writeFileSync(`${file}.error.txt`, String(err && err.stack ? err.stack : err));
      return null;
    }
  }

  // Everything a failed test leaves behind: what the window showed and every log.
  async saveFailureArtifacts(testName, error) {
    const dir = path.join(artifactsRoot, slug(`${this.name}--${testName}`));
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'error.txt'), String(error && error.stack ? error.stack : error));
    await this.screenshot('screenshot', dir);
    // An X-level picture too: it shows native dialogs, which the page screenshot cannot.
    if (hasCommand('import')) {
      spawnSync('import', ['-window', 'root', path.join(dir, 'display.png')], {
        env: { ...process.env, DISPLAY: this.display },
        timeout: 10000,
      });
    }
    try {
      if (this.driver) {
        const toasts = await this.toasts();
        fs.writeFileSync(path.join(dir, 'toasts.json'), JSON.stringify(toasts, null, 2));
        const url = await this.driver.getCurrentUrl();
        fs.writeFileSync(path.join(dir, 'url.txt'), `${url}\n`);
        fs.writeFileSync(path.join(dir, 'page.html'), await this.driver.getPageSource());
      }
    } catch {
      // the session may be broken; the files below still help
    }
    const copies = [
      [path.join(this.dataDir || '', 'vt-gui.log'), 'vt-gui.log'],
      [path.join(this.dataDir || '', 'vt-gui.log.json'), 'vt-gui.log.json'],
      [path.join(this.dataDir || '', 'config'), 'config'],
      [this.serverLog, 'server.log'],
      [this.driverLog, 'webdriver.log'],
    ];
    for (const [from, to] of copies) {
      try {
        if (from && fs.existsSync(from)) fs.copyFileSync(from, path.join(dir, to));
      } catch {
        // best effort
      }
    }
    return dir;
  }
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function hasCommand(cmd) {
  return spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0;
}

// ---------------------------------------------------------------------------------------------
// Scenarios: a test body that leaves artifacts next to its name when it fails.

export function scenario(env, body) {
  return async (t) => {
    try {
      await body(t);
    } catch (err) {
      const dir = await env().saveFailureArtifacts(t.name, err).catch(() => null);
      if (dir) err.message += `\n(artifacts: ${dir})`;
      throw err;
    }
  };
}

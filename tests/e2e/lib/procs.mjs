// Child processes of the suite. Every program is started in its own process group so that
// stopping it also stops what it started (WebKitWebDriver starts vantor, vantor starts the
// WebKit helper processes); only groups started here are ever signalled, and only by id.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

const live = new Set();

// A last resort when the test process ends without its teardown (an uncaught error, a signal
// from the runner or the user): nothing started here may outlive it.
function killAll() {
  for (const p of live) {
    try {
      process.kill(-p.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}
process.on('exit', killAll);
for (const [sig, code] of [
  ['SIGINT', 130],
  ['SIGTERM', 143],
  ['SIGHUP', 129],
]) {
  process.on(sig, () => {
    killAll();
    process.exit(code);
  });
}

// Registers a process started elsewhere (e.g. Xvfb, which needs an extra pipe) for the
// last-resort cleanup.
export function track(proc) {
  if (proc.pid && !proc.exited) live.add(proc);
  proc.done.then(() => live.delete(proc));
}

export function startProcess(name, cmd, args, { env, logFile, stdoutLines } = {}) {
  const out = logFile ? fs.openSync(logFile, 'a') : 'ignore';
  const child = spawn(cmd, args, {
    env,
    detached: true,
    stdio: ['ignore', stdoutLines ? 'pipe' : out, out],
  });
  if (logFile) fs.closeSync(out);
  const proc = {
    name,
    pid: child.pid,
    child,
    exited: false,
    exitCode: null,
    exitSignal: null,
  };
  proc.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      proc.exited = true;
      proc.exitCode = code;
      proc.exitSignal = signal;
      live.delete(proc);
      resolve();
    });
    child.on('error', (err) => {
      proc.exited = true;
      proc.error = err;
      live.delete(proc);
      resolve();
    });
  });
  if (child.pid) live.add(proc);
  if (stdoutLines) {
    let buf = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (logFile) fs.appendFileSync(logFile, chunk);
      buf += chunk;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        stdoutLines(buf.slice(0, i));
        buf = buf.slice(i + 1);
      }
    });
  }
  return proc;
}

// SIGTERM to the process group, SIGKILL after a grace period.
export async function stopProcess(proc, graceMs = 5000) {
  if (!proc || proc.exited || !proc.pid) return;
  try {
    process.kill(-proc.pid, 'SIGTERM');
  } catch {
    return;
  }
  const timer = new Promise((r) => setTimeout(r, graceMs, 'timeout'));
  if ((await Promise.race([proc.done, timer])) === 'timeout') {
    try {
      process.kill(-proc.pid, 'SIGKILL');
    } catch {
      // gone meanwhile
    }
    await proc.done;
  }
}

// The group's members other than its leader (e.g. vantor under WebKitWebDriver), still running.
export function groupMembers(proc) {
  if (!proc || !proc.pid) return [];
  const r = spawnSync('ps', ['-o', 'pid=,comm=', '-g', String(proc.pid)], { encoding: 'utf8' });
  return (r.stdout || '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      const [pid, ...rest] = l.split(/\s+/);
      return { pid: Number(pid), comm: rest.join(' ') };
    })
    .filter((p) => p.pid !== proc.pid);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls fn until it returns a truthy value; the last error or value goes into the failure text.
// An error for which fatal(err) is truthy ends the wait at once.
export async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition', fatal } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = v;
    } catch (err) {
      if (fatal && fatal(err)) throw fatal(err);
      last = err;
    }
    if (Date.now() >= end) {
      // WebDriver errors may come without a message (a click intercepted): their name says what.
      const detail = last instanceof Error ? `${last.name}: ${last.message}` : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

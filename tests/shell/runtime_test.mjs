// The page-side bridge runtime in a bare script context with a fake message channel.
// Usage: node runtime_test.mjs <path to runtime.js>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { test } from 'node:test'
import vm from 'node:vm'

const source = fs.readFileSync(process.argv[2], 'utf8')

function load() {
  const posted = []
  const listeners = {}
  const window = {
    webkit: { messageHandlers: { vantor: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
    addEventListener: (name, fn) => (listeners['window:' + name] = fn),
  }
  const document = {
    addEventListener: (name, fn) => (listeners['document:' + name] = fn),
    // Elements right of x = 100 are marked as drop targets.
    elementFromPoint: (x) => ({ marked: x > 100 }),
  }
  const getComputedStyle = (el) => ({
    getPropertyValue: (p) => (p === '--vantor-drop-target' && el.marked ? ' drop ' : ''),
  })
  const context = vm.createContext({ window, document, getComputedStyle, console })
  vm.runInContext(source, context)
  return { v: window.vantor, posted, listeners, window, context }
}

const settle = () => new Promise((r) => setImmediate(r))

test('call posts its arguments and settles with the answer', async () => {
  const { v, posted } = load()
  const p1 = v.call('Echo', 1, '二', undefined, { k: [true] })
  const p2 = v.call('Fail')
  assert.deepEqual(JSON.parse(JSON.stringify(posted)), [
    { id: 1, kind: 'call', method: 'Echo', args: [1, '二', null, { k: [true] }] },
    { id: 2, kind: 'call', method: 'Fail', args: [] },
  ])
  v.__resolve(2, false, '目录不存在: /x')
  v.__resolve(1, true, { ok: 1 })
  v.__resolve(1, true, 'twice') // a second answer for the same id changes nothing
  v.__resolve(99, true, null) // unknown ids are ignored
  assert.deepEqual(JSON.parse(JSON.stringify(await p1)), { ok: 1 })
  await assert.rejects(p2, (reason) => reason === '目录不存在: /x')
  // A failure of a known kind carries it beside the text, and still reads as the text.
  const p3 = v.call('Far')
  v.__resolve(3, false, '无法连接服务器', 'unreachable')
  await assert.rejects(p3, (r) => r.kind === 'unreachable' && r.message === '无法连接服务器' && `${r}` === r.message)
})

test('a call whose arguments cannot be sent is rejected with a text', async () => {
  const { v, posted } = load()
  await assert.rejects(v.call('M', 10n), (reason) => typeof reason === 'string' && reason.length > 0)
  assert.equal(posted.length, 0)
})

test('events: separate items, exact unsubscribe, release by name, no queue', () => {
  const { v } = load()
  const got = []
  v.__emit('early', ['lost']) // nobody listens yet: lost, not queued
  const a = (...items) => got.push(['a', ...items])
  const b = (...items) => got.push(['b', ...items])
  const offA1 = v.on('e', a)
  v.on('e', a)
  v.on('e', b)
  v.on('early', (x) => got.push(['early', x]))
  v.__emit('e', [1, { two: 2 }])
  assert.deepEqual(got.splice(0), [['a', 1, { two: 2 }], ['a', 1, { two: 2 }], ['b', 1, { two: 2 }]])
  offA1()
  offA1() // removing twice removes nothing more
  v.__emit('e', ['x'])
  assert.deepEqual(got.splice(0), [['a', 'x'], ['b', 'x']])
  v.off('e', a)
  v.__emit('e', ['y'])
  assert.deepEqual(got.splice(0), [['b', 'y']])
  v.off('e')
  v.__emit('e', ['z'])
  assert.deepEqual(got.splice(0), [])
  v.__emit('early', ['now'])
  assert.deepEqual(got.splice(0), [['early', 'now']])
})

test('a failing handler does not stop the others; a handler released during delivery is skipped', () => {
  const { v, context } = load()
  const got = []
  context.console = { error: () => {} }
  let offLater
  v.on('e', () => {
    throw new Error('boom')
  })
  v.on('e', () => {
    got.push('second')
    offLater()
  })
  offLater = v.on('e', () => got.push('third'))
  v.__emit('e', [])
  assert.deepEqual(got, ['second'])
  v.on('all', () => {
    got.push('one')
    v.off('all')
  })
  v.on('all', () => got.push('two'))
  v.__emit('all', [])
  assert.deepEqual(got, ['second', 'one'])
})

test('clipboard and browser services', async () => {
  const { v, posted } = load()
  const c = v.clipboardSetText('vt download abc')
  const o = v.openURL('https://example.invalid/')
  const bad = v.openURL('file:///etc/passwd')
  assert.deepEqual(JSON.parse(JSON.stringify(posted)), [
    { id: 1, kind: 'clipboard', text: 'vt download abc' },
    { id: 2, kind: 'openURL', url: 'https://example.invalid/' },
    { id: 3, kind: 'openURL', url: 'file:///etc/passwd' },
  ])
  v.__resolve(1, true, true)
  v.__resolve(2, true, null)
  v.__resolve(3, false, 'only http and https addresses can be opened in the browser: file:///etc/passwd')
  assert.equal(await c, true)
  assert.equal(await o, undefined)
  await assert.rejects(bad, (r) => r.startsWith('only http and https'))
})

test('file drops: registration message and the drop-target filter', () => {
  const { v, posted } = load()
  const drops = []
  v.__drop(150, 5, ['/ignored']) // nothing registered yet
  v.onFileDrop((x, y, paths) => drops.push([x, y, paths]), true)
  assert.deepEqual(posted, [{ kind: 'fileDrop', enabled: true, useDropTarget: true }])
  v.__drop(50, 5, ['/a']) // not over a marked element
  v.__drop(150, 6, ['/b', '/c'])
  v.onFileDrop((x, y, paths) => drops.push(['any', x, paths]), false)
  v.__drop(50, 7, ['/d'])
  assert.deepEqual(JSON.parse(JSON.stringify(drops)), [[150, 6, ['/b', '/c']], ['any', 50, ['/d']]])
})

test('the runtime cannot be replaced by page code and is defined once', () => {
  const { v, window, context } = load()
  assert.equal(Reflect.set(window, 'vantor', { call: () => 'fake' }), false)
  assert.equal(Reflect.deleteProperty(window, 'vantor'), false)
  assert.equal(window.vantor, v)
  assert.ok(Object.isFrozen(v))
  vm.runInContext(source, context) // injected again (another document start): keeps the first
  assert.equal(window.vantor, v)
})

test('content-policy violations and uncaught errors are reported to the shell log', async () => {
  const { posted, listeners } = load()
  listeners['document:securitypolicyviolation']({ blockedURI: '', violatedDirective: 'script-src' })
  listeners['window:error']({ message: 'x is not defined', filename: 'vantor://app/assets/i.js', lineno: 3 })
  assert.deepEqual(posted, [
    { kind: 'log', level: 'error', message: 'content policy blocked inline code (script-src)' },
    { kind: 'log', level: 'error', message: 'uncaught error: x is not defined at vantor://app/assets/i.js:3' },
  ])
  await settle()
})

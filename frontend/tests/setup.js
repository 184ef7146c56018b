import { afterEach, beforeEach, vi } from 'vitest'
import { resetBackend } from './fakeBridge.js'
import { resetNotify } from './fakeNotify.js'

// jsdom lacks these; Element Plus tables and scrollbars look for them.
class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver = globalThis.ResizeObserver || ResizeObserverStub

// Animation frames on the (possibly fake) timer clock, so tests decide when a
// frame passes.
globalThis.requestAnimationFrame = (cb) => setTimeout(() => cb(Date.now()), 16)
globalThis.cancelAnimationFrame = (id) => clearTimeout(id)

if (!window.matchMedia) {
  window.matchMedia = () => ({
    matches: false,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
  })
}

beforeEach(() => {
  resetBackend()
  resetNotify()
  window.localStorage.clear()
  window.sessionStorage.clear()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation((...a) => { if (process.env.SHOW_WARN) process.stderr.write('WARN ' + a.map(String).join(' ').slice(0, 300) + '\n') })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

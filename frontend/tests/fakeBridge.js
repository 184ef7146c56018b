// Stand-in for src/bridge.js: scripted answers per bound method, recorded
// calls, and an emitter that delivers events to the page's subscriptions.
import { vi } from 'vitest'

export const backend = {
  handlers: new Map(),
  calls: [],
  subs: new Map(),
  log: [], // order of calls and subscriptions, e.g. "call:CheckLoginStatus", "on:api-error"
  clipboard: [],
  opened: [],
  dropRegistrations: [],
}

export function resetBackend() {
  backend.handlers.clear()
  backend.calls.length = 0
  backend.subs.clear()
  backend.log.length = 0
  backend.clipboard.length = 0
  backend.opened.length = 0
  backend.dropRegistrations.length = 0
  backend.clipboardResult = true
}

// answer: a value, or a function of the call's arguments; a rejection is
// given as reject(text).
export function answer(method, result) {
  backend.handlers.set(method, result)
}

export function reject(text) {
  return () => Promise.reject(text)
}

export function callsOf(method) {
  return backend.calls.filter((c) => c.method === method).map((c) => c.args)
}

export function emit(name, ...args) {
  for (const handler of [...(backend.subs.get(name) || [])]) handler(...args)
}

export function subscriberCount(name) {
  return (backend.subs.get(name) || []).length
}

export const callBackend = vi.fn((method, ...args) => {
  backend.calls.push({ method, args })
  backend.log.push('call:' + method)
  const h = backend.handlers.get(method)
  if (typeof h === 'function') {
    try {
      return Promise.resolve(h(...args))
    } catch (err) {
      return Promise.reject(err)
    }
  }
  return Promise.resolve(h === undefined ? null : h)
})

export const onEvent = vi.fn((name, handler) => {
  backend.log.push('on:' + name)
  const list = backend.subs.get(name) || []
  list.push(handler)
  backend.subs.set(name, list)
  return () => {
    const cur = backend.subs.get(name) || []
    const i = cur.indexOf(handler)
    if (i >= 0) cur.splice(i, 1)
  }
})

export const offEvent = vi.fn((name) => {
  backend.subs.delete(name)
})

export const clipboardSetText = vi.fn((text) => {
  backend.clipboard.push(text)
  return Promise.resolve(backend.clipboardResult)
})

export const openURL = vi.fn((url) => {
  backend.opened.push(url)
  return Promise.resolve()
})

export const onFileDrop = vi.fn((cb, useDropTarget) => {
  backend.log.push('onFileDrop')
  backend.dropRegistrations.push({ cb, useDropTarget })
})

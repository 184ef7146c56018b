// Thin wrapper over the runtime the window shell injects as `window.vantor`.
// Every view talks to the back end through this module only, so tests can
// replace it wholesale and a plain browser (no shell) fails calls cleanly.

const UNAVAILABLE = 'bridge unavailable'

function runtime() {
  if (typeof window === 'undefined') return null
  const v = window.vantor
  return v && typeof v === 'object' ? v : null
}

function has(fn) {
  const v = runtime()
  return v && typeof v[fn] === 'function' ? v : null
}

// Rejections carry the back end's error text as a plain string, or where the back end names the
// failure's kind an object { message, kind } that reads as its text (utils/errors.js maps kinds).
function rejectWith(err) {
  if (typeof err === 'string') return Promise.reject(err)
  return Promise.reject(err && err.message ? err.message : String(err))
}

export function callBackend(method, ...args) {
  const v = has('call')
  if (!v) return Promise.reject(UNAVAILABLE)
  try {
    return Promise.resolve(v.call(method, ...args))
  } catch (err) {
    return rejectWith(err)
  }
}

// Subscribes and returns a function that removes exactly this subscription.
export function onEvent(name, handler) {
  const v = has('on')
  if (!v) return () => {}
  const off = v.on(name, handler)
  if (typeof off === 'function') return off
  return () => {
    if (typeof v.off === 'function') v.off(name, handler)
  }
}

// With handlers: removes those; without: every subscription of that name.
export function offEvent(name, ...handlers) {
  const v = has('off')
  if (!v) return
  v.off(name, ...handlers)
}

export function clipboardSetText(text) {
  const v = has('clipboardSetText')
  if (!v) return Promise.reject(UNAVAILABLE)
  try {
    return Promise.resolve(v.clipboardSetText(String(text)))
  } catch (err) {
    return rejectWith(err)
  }
}

export function openURL(url) {
  const v = has('openURL')
  if (!v) return Promise.reject(UNAVAILABLE)
  try {
    return Promise.resolve(v.openURL(String(url)))
  } catch (err) {
    return rejectWith(err)
  }
}

export function onFileDrop(callback, useDropTarget) {
  const v = has('onFileDrop')
  if (!v) return
  v.onFileDrop(callback, useDropTarget)
}

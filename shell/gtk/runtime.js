// The page's side of the bridge, injected by the window shell before any page script runs:
// window.vantor.call / on / off / clipboardSetText / openURL / onFileDrop.
// Messages to the shell are JSON texts posted to the "vantor" script-message handler; the shell
// answers through __resolve, __emit and __drop, which never throw.
(function () {
  'use strict'
  if (window.vantor) return
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantor
  if (!channel) return

  const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e))

  let nextId = 1
  const pending = new Map()

  function request(msg) {
    return new Promise((resolve, reject) => {
      const id = nextId++
      let text
      try {
        text = JSON.stringify(Object.assign({ id }, msg))
      } catch (e) {
        reject(errorText(e))
        return
      }
      pending.set(id, { resolve, reject })
      try {
        channel.postMessage(text)
      } catch (e) {
        pending.delete(id)
        reject(errorText(e))
      }
    })
  }

  function send(msg) {
    try {
      channel.postMessage(JSON.stringify(msg))
    } catch (e) {
      console.error('vantor: message not sent:', e)
    }
  }

  // Arguments travel as a JSON list; the promise settles with the method's JSON result or is
  // rejected with the back end's error text (with its kind, when the back end names one).
  function call(method, ...args) {
    return request({ kind: 'call', method: String(method), args })
  }

  // Subscriptions by event name. Events are not queued: one that arrives while nobody listens is
  // lost.
  const subscriptions = new Map()

  function on(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('vantor.on: handler must be a function')
    const key = String(name)
    const sub = { handler }
    let list = subscriptions.get(key)
    if (!list) subscriptions.set(key, (list = []))
    list.push(sub)
    return function off() {
      const current = subscriptions.get(key)
      if (!current) return
      const i = current.indexOf(sub)
      if (i >= 0) current.splice(i, 1)
      if (current.length === 0) subscriptions.delete(key)
    }
  }

  // With handlers: removes their subscriptions; without: every subscription of that name.
  function off(name, ...handlers) {
    const key = String(name)
    const list = subscriptions.get(key)
    if (!list) return
    if (handlers.length === 0) {
      list.length = 0
    } else {
      for (let i = list.length - 1; i >= 0; i--) {
        if (handlers.includes(list[i].handler)) list.splice(i, 1)
      }
    }
    if (list.length === 0) subscriptions.delete(key)
  }

  function clipboardSetText(text) {
    return request({ kind: 'clipboard', text: String(text) }).then((ok) => ok === true)
  }

  function openURL(url) {
    return request({ kind: 'openURL', url: String(url) }).then(() => undefined)
  }

  // Registering makes the shell pass dropped files to the back end (which answers with the event
  // "file-dropped"). The callback itself only runs for drops on elements whose CSS custom property
  // --vantor-drop-target is "drop" when useDropTarget is set, and for every drop otherwise.
  let dropCallback = null
  let dropUseTarget = false

  function onFileDrop(callback, useDropTarget) {
    dropCallback = typeof callback === 'function' ? callback : null
    dropUseTarget = !!useDropTarget
    send({ kind: 'fileDrop', enabled: true, useDropTarget: dropUseTarget })
  }

  function isDropTarget(x, y) {
    const el = document.elementFromPoint(x, y)
    if (!el) return false
    return getComputedStyle(el).getPropertyValue('--vantor-drop-target').trim() === 'drop'
  }

  // A rejection whose kind the back end knows ("unreachable", "disk_full", ...): the text is its
  // message and what it reads as in string contexts.
  function kindedError(message, kind) {
    return Object.freeze({ message, kind, toString: () => message })
  }

  function __resolve(id, ok, value, kind) {
    const p = pending.get(id)
    if (!p) return
    pending.delete(id)
    try {
      if (ok) p.resolve(value)
      else {
        const text = typeof value === 'string' ? value : errorText(value)
        p.reject(typeof kind === 'string' && kind ? kindedError(text, kind) : text)
      }
    } catch (e) {
      console.error('vantor:', e)
    }
  }

  function __emit(name, args) {
    const list = subscriptions.get(String(name))
    if (!list) return
    const items = Array.isArray(args) ? args : [args]
    for (const sub of list.slice()) {
      if (!list.includes(sub)) continue // released by an earlier handler of this same event
      try {
        sub.handler(...items)
      } catch (e) {
        console.error('vantor: handler of "' + name + '" failed:', e)
      }
    }
  }

  function __drop(x, y, paths) {
    try {
      if (!dropCallback) return
      if (dropUseTarget && !isDropTarget(x, y)) return
      dropCallback(x, y, paths)
    } catch (e) {
      console.error('vantor: drop callback failed:', e)
    }
  }

  // Page faults land in the shell's log, where someone reading a terminal will see them.
  let reported = 0
  function report(text) {
    if (reported++ < 50) send({ kind: 'log', level: 'error', message: text })
  }
  document.addEventListener('securitypolicyviolation', (e) => {
    report('content policy blocked ' + (e.blockedURI || 'inline code') + ' (' + e.violatedDirective + ')')
  })
  window.addEventListener('error', (e) => {
    report('uncaught error: ' + (e.message || 'unknown') + (e.filename ? ' at ' + e.filename + ':' + e.lineno : ''))
  })

  const api = Object.freeze({ call, on, off, clipboardSetText, openURL, onFileDrop, __resolve, __emit, __drop })
  Object.defineProperty(window, 'vantor', { value: api, enumerable: false, configurable: false, writable: false })
})()

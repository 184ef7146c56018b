// Collects high-rate items (progress events) and applies them in arrival order
// once per animation frame, so hundreds of events a second cost one render per
// frame instead of one each. A timer backs the frame request up: WebKit stops
// animation frames while the window is hidden, and the queue must not grow
// without bound meanwhile.

const FALLBACK_MS = 250

export function createFrameBatcher(apply) {
  let queue = []
  let frame = null
  let timer = null

  function cancel() {
    if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame)
    if (timer !== null) clearTimeout(timer)
    frame = null
    timer = null
  }

  // Applies everything queued so far, synchronously. Callers use it before an
  // event whose effect must land after the queued ones (e.g. completion).
  function flush() {
    cancel()
    if (queue.length === 0) return
    const items = queue
    queue = []
    apply(items)
  }

  function schedule() {
    if (timer !== null) return
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flush)
    timer = setTimeout(flush, FALLBACK_MS)
  }

  function push(item) {
    queue.push(item)
    schedule()
  }

  function dispose() {
    cancel()
    queue = []
  }

  return { push, flush, dispose, get pending() { return queue.length } }
}

// What the download preview shows: counts that say what they count, and an estimate only when a
// throughput has been measured.
import { isPresent } from '@/views/downloadLogic.js'

export function previewCounts(preview) {
  const files = Array.isArray(preview?.files) ? preview.files : []
  let regular = 0
  let folders = 0
  let links = 0
  for (const f of files) {
    if (f?.dir) folders++
    else if (f?.link) links++
    else regular++
  }
  const summary = preview?.summary ?? {}
  let bytes = Number(summary.totalSize)
  if (!Number.isFinite(bytes)) bytes = files.reduce((n, f) => n + (f?.dir || f?.link ? 0 : Number(f?.size) || 0), 0)
  return {
    entries: isPresent(summary.totalFiles) ? Number(summary.totalFiles) || files.length : files.length,
    files: regular,
    folders,
    links,
    bytes,
  }
}

// Seconds as "约 N 秒 / 分钟 / 小时 M 分钟"; '' when the throughput is unknown.
export function estimateText(bytes, bytesPerSecond) {
  const rate = Number(bytesPerSecond)
  const size = Number(bytes)
  if (!Number.isFinite(rate) || rate <= 0 || !Number.isFinite(size) || size < 0) return ''
  const s = Math.ceil(size / rate)
  if (s < 60) return `约 ${Math.max(1, s)} 秒`
  if (s < 3600) return `约 ${Math.round(s / 60)} 分钟`
  const h = Math.floor(s / 3600)
  const m = Math.round((s - h * 3600) / 60)
  return m > 0 ? `约 ${h} 小时 ${m} 分钟` : `约 ${h} 小时`
}

// What the sender chose, as the receiver should see it: each chosen path ("a;b", the sender's own
// absolute paths) by its last segment, never the sender's folders.
export function chosenNames(path) {
  return String(path ?? '')
    .split(';')
    .map((p) => p.replace(/[\\/]+$/, ''))
    .map((p) => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1))
    .filter((p) => p !== '')
    .join('、')
}

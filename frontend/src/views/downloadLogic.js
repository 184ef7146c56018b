// Display rules and row building of the download page.

export function fileStatusDisplay(status) {
  switch (status) {
    case 'complete':
    case 'completed':
      return { type: 'success', text: '已完成' }
    case 'downloading':
      return { type: 'warning', text: '下载中' }
    case 'error':
      return { type: 'danger', text: '错误' }
    case 'waiting':
      return { type: 'info', text: '等待中' }
    case 'cancelled':
      return { type: 'info', text: '已取消' }
    default:
      return { type: 'info', text: '未开始' }
  }
}

export function fileTypeDisplay(fileType) {
  switch (fileType) {
    case 'directory':
      return { type: 'info', text: '目录' }
    case 'link':
      return { type: 'warning', text: '链接' }
    case 'file':
      return { type: 'success', text: '文件' }
    default:
      return { type: 'info', effect: 'plain', text: '未知' }
  }
}

// Back-end statuses under which a download row counts as running again.
export const RUNNING_STATUSES = ['downloading', 'creating_dir', 'creating_link']

export function rowFromStartEvent(payload) {
  return {
    id: payload.taskUuid,
    taskUuid: payload.taskUuid,
    name: '任务_' + payload.taskUuid,
    size: payload.totalSize || 0,
    totalFiles: payload.totalFiles || 0,
    completedFiles: 0,
    speed: '0 KB/s',
    progress: 0,
    status: 'downloading',
    savePath: payload.savePath,
    currentFile: null,
  }
}

export function rowFromQuery(query) {
  return {
    id: query.download_id,
    taskUuid: query.task_uuid,
    name: query.file_name,
    size: '计算中...',
    speed: '0 KB/s',
    progress: 0,
    status: '',
    savePath: query.save_path,
  }
}

export function isPresent(value) {
  return value !== undefined && value !== null
}

export function toPercent(value) {
  const n = Number(value)
  if (!Number.isFinite(n)) return 0
  return Math.min(100, Math.max(0, Math.round(n)))
}

// Chinese-locale local date and time of a service time text.
export function localDateTime(value) {
  if (!value) return '未知'
  return new Date(value).toLocaleString('zh-CN')
}

export function localDate(value) {
  if (!value) return ''
  return new Date(value).toLocaleDateString('zh-CN')
}

// The task code in what the user typed or pasted: the text "vt download 881160" that "复制命令"
// copies, or any text holding exactly one six-digit code. Text without such a code is passed on
// trimmed (the service answers for it); two or more codes are ambiguous.
export function extractTaskCode(text) {
  const trimmed = String(text ?? '').trim()
  const codes = trimmed.match(/(?<!\d)\d{6}(?!\d)/g) || []
  const distinct = [...new Set(codes)]
  if (distinct.length === 1) return { code: distinct[0], error: '' }
  if (distinct.length > 1) return { code: '', error: '输入中包含多个任务ID，请只保留一个' }
  return { code: trimmed, error: '' }
}

// Bytes per second over a sliding window of recent samples: the bytes that arrived within the
// last `windowMs` over the time they took. A burst (one large entry finishing) counts for as long
// as it lies inside the window, and the rate reads 0 only once nothing has arrived for a whole
// window.
export function createSpeedMeter(windowMs = 5000) {
  let samples = [] // [ms, bytes], oldest first
  let rate = 0
  return {
    sample(bytes, nowMs) {
      const b = Number(bytes) || 0
      const last = samples[samples.length - 1]
      if (last && nowMs <= last[0]) {
        last[1] = Math.max(last[1], b)
        return rate
      }
      samples.push([nowMs, b])
      // The newest sample at or before the window's start is kept to measure from.
      while (samples.length > 1 && samples[1][0] <= nowMs - windowMs) samples.shift()
      const [t0, b0] = samples[0]
      rate = nowMs > t0 ? (Math.max(0, b - b0) * 1000) / (nowMs - t0) : 0
      return rate
    },
    get rate() {
      return rate
    },
  }
}

// Seconds left at the current speed, as "剩余 约 N 秒 / 分钟 / 小时"; '' when nothing moves.
export function timeLeftText(doneBytes, totalBytes, bytesPerSecond) {
  const left = Number(totalBytes) - Number(doneBytes)
  const rate = Number(bytesPerSecond)
  if (!Number.isFinite(left) || left <= 0 || !Number.isFinite(rate) || rate < 1) return ''
  const s = Math.ceil(left / rate)
  if (s < 60) return `剩余 约 ${Math.max(1, s)} 秒`
  if (s < 3600) return `剩余 约 ${Math.round(s / 60)} 分钟`
  const h = Math.floor(s / 3600)
  const m = Math.round((s - h * 3600) / 60)
  return m > 0 ? `剩余 约 ${h} 小时 ${m} 分钟` : `剩余 约 ${h} 小时`
}

export function formatSpeed(bytesPerSecond) {
  const n = Number(bytesPerSecond)
  if (!Number.isFinite(n) || n < 1) return '0 KB/s'
  const units = ['B/s', 'KB/s', 'MB/s', 'GB/s']
  let i = Math.min(units.length - 1, Math.floor(Math.log(n) / Math.log(1024)))
  if (i < 0) i = 0
  return `${parseFloat((n / Math.pow(1024, i)).toFixed(1))} ${units[i]}`
}

// Percent of a row by bytes: finished entries plus the bytes reported so far of running ones.
export function bytesPercent(doneBytes, partialBytes, totalBytes) {
  const total = Number(totalBytes)
  if (!Number.isFinite(total) || total <= 0) return null
  return Math.min(100, Math.max(0, ((doneBytes + partialBytes) / total) * 100))
}

// The preview's task status in the page's words.
export function taskStatusText(status) {
  switch (status) {
    case 'completed':
    case 'complete':
      return '已完成'
    case 'processing':
      return '进行中'
    case 'pending':
      return '准备中'
    case 'unfinished':
      return '上传未完成'
    case 'failed':
      return '失败'
    default:
      return status ? '未知' : '未知'
  }
}

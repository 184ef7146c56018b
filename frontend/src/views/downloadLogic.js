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

// Bytes per second, smoothed: each sample's rate over the time since the previous one is blended
// into a running average with a one-second time constant, so a burst (one large entry finishing)
// shows as a speed that decays rather than a spike followed by zero.
export function createSpeedMeter(timeConstantMs = 1000) {
  let lastBytes = null
  let lastAt = 0
  let rate = 0
  return {
    sample(bytes, nowMs) {
      if (lastBytes === null) {
        lastBytes = bytes
        lastAt = nowMs
        return rate
      }
      const dt = nowMs - lastAt
      if (dt <= 0) return rate
      const instant = Math.max(0, bytes - lastBytes) / (dt / 1000)
      const w = 1 - Math.exp(-dt / timeConstantMs)
      rate = rate + w * (instant - rate)
      lastBytes = bytes
      lastAt = nowMs
      return rate
    },
    get rate() {
      return rate
    },
  }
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
    case 'failed':
      return '失败'
    default:
      return status ? '未知' : '未知'
  }
}

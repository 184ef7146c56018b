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

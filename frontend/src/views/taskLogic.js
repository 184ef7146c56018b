// Choices and display rules shared by the task list and task files pages.

export const STATUS_OPTIONS = [
  { label: '全部', value: '' },
  { label: '已完成', value: 'completed' },
  { label: '进行中', value: 'processing' },
  { label: '上传未完成', value: 'unfinished' },
  { label: '失败', value: 'failed' },
  { label: '准备中', value: 'pending' },
]

export const FILE_TYPE_OPTIONS = [
  { label: '全部', value: '' },
  { label: '文件', value: 'file' },
  { label: '文件夹', value: 'dir' },
  { label: '链接', value: 'link' },
]

export function taskStatusDisplay(status) {
  switch (status) {
    case 'completed':
      return { type: 'success', text: '已完成' }
    case 'processing':
      return { type: 'primary', text: '进行中' }
    case 'unfinished':
      return { type: 'warning', text: '上传未完成' }
    case 'failed':
      return { type: 'danger', text: '失败' }
    case 'pending':
      return { type: 'warning', text: '准备中' }
    default:
      return { type: 'info', text: '未知' }
  }
}

export function entryKindText(entry) {
  if (entry?.file) return '文件'
  if (entry?.dir) return '文件夹'
  return '链接'
}

export const DOWNLOAD_COMMAND_PREFIX = 'vt download '

// Answers of list queries may overtake each other; only the newest request's
// answer is shown so the rows always match the filter on screen.
export function createLatestGuard() {
  let seq = 0
  return {
    next: () => ++seq,
    isLatest: (n) => n === seq,
  }
}

// Settings page data: the keys the page edits, defaults, choices and marks.

export const EDITED_KEYS = [
  'default_download_path',
  'server',
  'backup_server',
  'max_retries',
  'network_provider',
  'upload_concurrency_mode',
  'upload_concurrency',
  'download_concurrency_mode',
  'download_concurrency',
]

export function defaultForm() {
  return {
    default_download_path: '',
    server: '',
    backup_server: '',
    max_retries: 3,
    network_provider: 'telecom',
    upload_concurrency_mode: 'auto',
    upload_concurrency: 3,
    download_concurrency_mode: 'auto',
    download_concurrency: 5,
  }
}

export const NETWORK_PROVIDERS = [
  { value: 'telecom', label: '中国电信', line: '适合电信用户' },
  { value: 'mobile', label: '中国移动', line: '适合移动用户' },
  { value: 'unicom', label: '中国联通', line: '适合联通用户' },
  { value: 'other', label: '其他', line: '其他网络环境' },
]

export const CONCURRENCY_MODES = [
  { value: 'auto', label: '智能模式（推荐）' },
  { value: 'manual', label: '手动设置' },
]

export function sliderMarks(max) {
  return {
    1: '1',
    [Math.floor(max / 2)]: '推荐',
    [max]: '最大',
  }
}

export const RETRY_MARKS = { 0: '0', 10: '10', 20: '20' }

// The record to save: the live settings as they are now, with the page's own
// keys laid over them, so keys changed elsewhere meanwhile (a sign-in from the
// sidebar writes user name and token) are not sent back stale.
export function mergeForSave(live, form) {
  const base = live && typeof live === 'object' ? live : form
  const out = { ...base }
  for (const key of EDITED_KEYS) out[key] = form[key]
  return out
}

// Why a server address cannot be saved, or '' when it can. Empty is allowed (the field is then
// not used); anything else must be a complete http(s) address.
export function serverAddressProblem(value) {
  const text = String(value ?? '').trim()
  if (text === '') return ''
  let url
  try {
    url = new URL(text)
  } catch {
    return '地址格式无效，请输入以 http:// 或 https:// 开头的完整地址'
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return '只支持 http:// 或 https:// 地址'
  if (!url.hostname) return '地址缺少主机名'
  return ''
}

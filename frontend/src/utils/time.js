import dayjs from 'dayjs'
import relativeTimePlugin from 'dayjs/plugin/relativeTime'
import 'dayjs/locale/zh-cn'

dayjs.extend(relativeTimePlugin)
dayjs.locale('zh-cn')

const SECOND = 1000
const MINUTE = 60 * SECOND
const HOUR = 60 * MINUTE
const DAY = 24 * HOUR

function isEmpty(value) {
  return value === undefined || value === null || value === ''
}

// Absolute local time of a service time text; "-" when there is none.
export function formatTime(value) {
  if (isEmpty(value)) return '-'
  return dayjs(value).format('YYYY-MM-DD HH:mm:ss')
}

function ladder(ms, suffix, value) {
  const seconds = Math.floor(ms / SECOND)
  const minutes = Math.floor(ms / MINUTE)
  const hours = Math.floor(ms / HOUR)
  const days = Math.floor(ms / DAY)
  if (seconds < 60) return `${seconds}秒${suffix}`
  if (minutes < 60) return `${minutes}分钟${suffix}`
  if (hours < 24) return `${hours}小时${suffix}`
  if (days < 7) return `${days}天${suffix}`
  if (days < 30) return `${Math.floor(days / 7)}周${suffix}`
  if (days < 365) return `${Math.floor(days / 30)}个月${suffix}`
  return dayjs(value).format('YYYY-MM-DD')
}

// Distance of a time from now as a short Chinese text ("3分钟前", "2天后").
// justNow turns values under ten seconds old into "刚刚".
export function relativeTime(value, justNow = true, now = Date.now()) {
  if (isEmpty(value)) return '-'
  const t = dayjs(value)
  if (!t.isValid()) return t.format('YYYY-MM-DD')
  const diff = now - t.valueOf()
  if (diff > 0) {
    if (justNow && diff < 10 * SECOND) return '刚刚'
    return ladder(diff, '前', value)
  }
  return ladder(-diff, '后', value)
}

// Colour class by age: the older the value, the dimmer.
export function freshnessClass(value, now = Date.now()) {
  if (isEmpty(value)) return ''
  const t = dayjs(value)
  if (!t.isValid()) return ''
  const diff = now - t.valueOf()
  if (Math.floor(diff / MINUTE) < 5) return 'time-fresh'
  if (Math.floor(diff / MINUTE) < 60) return 'time-recent'
  if (Math.floor(diff / HOUR) < 24) return 'time-today'
  if (Math.floor(diff / DAY) < 7) return 'time-week'
  return 'time-old'
}

// Colour class by the time left before a task expires.
export function expiryClass(value, now = Date.now()) {
  if (isEmpty(value)) return ''
  const t = dayjs(value)
  if (!t.isValid()) return ''
  const hours = Math.trunc((t.valueOf() - now) / HOUR)
  if (hours < 0) return 'time-expired'
  if (hours < 24) return 'time-expiring-soon'
  if (hours < 72) return 'time-expiring'
  return 'time-valid'
}

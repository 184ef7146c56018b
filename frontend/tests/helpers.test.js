import { describe, expect, it, vi } from 'vitest'
import dayjs from 'dayjs'
import { expiryClass, formatTime, freshnessClass, relativeTime } from '@/utils/time.js'
import { downloadFileSize, taskFileSize, uploadFileSize } from '@/utils/fileSize.js'
import { lastPathSegment } from '@/utils/dropPaths.js'
import { createFrameBatcher } from '@/utils/frameBatch.js'
import { isWebUrl } from '@/utils/url.js'

const NOW = new Date('2024-06-15T12:00:00').getTime()
const S = 1000
const M = 60 * S
const H = 60 * M
const D = 24 * H
const ago = (ms) => new Date(NOW - ms).toISOString()

describe('relativeTime', () => {
  it.each([
    [5 * S, true, '刚刚'],
    [9999, true, '刚刚'],
    [10 * S, true, '10秒前'],
    [5 * S, false, '5秒前'],
    [59 * S, true, '59秒前'],
    [60 * S, true, '1分钟前'],
    [59 * M + 59 * S, true, '59分钟前'],
    [60 * M, true, '1小时前'],
    [24 * H - 1, true, '23小时前'],
    [24 * H, true, '1天前'],
    [7 * D - 1, true, '6天前'],
    [7 * D, true, '1周前'],
    [30 * D - 1, true, '4周前'],
    [30 * D, true, '1个月前'],
    [365 * D - 1, true, '12个月前'],
  ])('%i ms ago (just-now %s) reads %s', (ms, justNow, text) => {
    expect(relativeTime(ago(ms), justNow, NOW)).toBe(text)
  })

  it('gives the date from 365 days on', () => {
    for (const days of [365, 400]) {
      const value = ago(days * D)
      expect(relativeTime(value, true, NOW)).toBe(dayjs(value).format('YYYY-MM-DD'))
    }
  })

  it.each([
    [0, '0秒后'],
    [5 * S, '5秒后'],
    [30 * M, '30分钟后'],
    [2 * H, '2小时后'],
    [3 * D, '3天后'],
    [14 * D, '2周后'],
    [90 * D, '3个月后'],
  ])('%i ms ahead reads %s (no just-now step)', (ms, text) => {
    expect(relativeTime(new Date(NOW + ms).toISOString(), true, NOW)).toBe(text)
  })

  it('shows "-" for an empty value', () => {
    expect(relativeTime('', true, NOW)).toBe('-')
    expect(relativeTime(null, true, NOW)).toBe('-')
  })
})

describe('formatTime', () => {
  it('writes local time, "-" when empty and "Invalid Date" when unreadable', () => {
    expect(formatTime('2024-03-05T14:07:09')).toBe('2024-03-05 14:07:09')
    expect(formatTime('2024-03-05 14:07:09')).toBe('2024-03-05 14:07:09')
    expect(formatTime('')).toBe('-')
    expect(formatTime(undefined)).toBe('-')
    expect(formatTime('not a time')).toBe('Invalid Date')
  })
})

describe('freshnessClass', () => {
  it.each([
    [-5 * M, 'time-fresh'],
    [0, 'time-fresh'],
    [5 * M - 1, 'time-fresh'],
    [5 * M, 'time-recent'],
    [60 * M - 1, 'time-recent'],
    [60 * M, 'time-today'],
    [24 * H - 1, 'time-today'],
    [24 * H, 'time-week'],
    [7 * D - 1, 'time-week'],
    [7 * D, 'time-old'],
  ])('%i ms old is %s', (ms, cls) => {
    expect(freshnessClass(ago(ms), NOW)).toBe(cls)
  })

  it('gives no class for an empty value', () => {
    expect(freshnessClass('', NOW)).toBe('')
  })
})

describe('expiryClass', () => {
  it.each([
    [-2 * H, 'time-expired'],
    [-H, 'time-expired'],
    [-30 * M, 'time-expiring-soon'], // hours truncate towards zero: -0.5 -> 0
    [23 * H, 'time-expiring-soon'],
    [24 * H, 'time-expiring'],
    [72 * H - 1, 'time-expiring'],
    [72 * H, 'time-valid'],
  ])('%i ms left is %s', (ms, cls) => {
    expect(expiryClass(new Date(NOW + ms).toISOString(), NOW)).toBe(cls)
  })

  it('an expiry 30 minutes past reads "30分钟前" in the expiring-soon class', () => {
    const value = ago(30 * M)
    expect(relativeTime(value, false, NOW)).toBe('30分钟前')
    expect(expiryClass(value, NOW)).toBe('time-expiring-soon')
  })

  it('gives no class for an empty value', () => {
    expect(expiryClass(null, NOW)).toBe('')
  })
})

describe('file sizes', () => {
  it('upload page: B to GB', () => {
    expect(uploadFileSize(0)).toBe('0 B')
    expect(uploadFileSize(1023)).toBe('1023 B')
    expect(uploadFileSize(1536)).toBe('1.5 KB')
    expect(uploadFileSize(1048576)).toBe('1 MB')
    expect(uploadFileSize(1263)).toBe('1.23 KB')
    expect(uploadFileSize(3 * 1024 ** 3)).toBe('3 GB')
    // Past the largest unit the value stays in GB rather than losing its unit.
    expect(uploadFileSize(2 * 1024 ** 4)).toBe('2048 GB')
  })

  it('download page: empty or zero, placeholder text, up to TB', () => {
    expect(downloadFileSize(0)).toBe('0 B')
    expect(downloadFileSize('')).toBe('0 B')
    expect(downloadFileSize(undefined)).toBe('0 B')
    expect(downloadFileSize('计算中...')).toBe('计算中...')
    expect(downloadFileSize(2 * 1024 ** 4)).toBe('2 TB')
    expect(downloadFileSize(1536)).toBe('1.5 KB')
  })

  it('task pages: up to TB', () => {
    expect(taskFileSize(0)).toBe('0 B')
    expect(taskFileSize(1024)).toBe('1 KB')
    expect(taskFileSize(1.5 * 1024 ** 4)).toBe('1.5 TB')
  })
})

describe('lastPathSegment', () => {
  it.each([
    ['/home/u/a.txt', 'a.txt'],
    ['C:\\Users\\u\\b.txt', 'b.txt'],
    ['mixed/dir\\c.txt', 'c.txt'],
    ['plain.txt', 'plain.txt'],
  ])('%s -> %s', (path, name) => {
    expect(lastPathSegment(path)).toBe(name)
  })
})

describe('isWebUrl', () => {
  it('accepts http and https only', () => {
    expect(isWebUrl('https://example.com/x.deb')).toBe(true)
    expect(isWebUrl('http://example.com')).toBe(true)
    expect(isWebUrl('file:///etc/passwd')).toBe(false)
    expect(isWebUrl('javascript:alert(1)')).toBe(false)
    expect(isWebUrl('')).toBe(false)
    expect(isWebUrl('not a url')).toBe(false)
  })
})

describe('createFrameBatcher', () => {
  it('applies queued items once per frame, in order, and flushes on demand', () => {
    vi.useFakeTimers()
    const batches = []
    const b = createFrameBatcher((items) => batches.push(items))
    for (let i = 0; i < 300; i++) b.push(i)
    expect(batches).toHaveLength(0)
    vi.advanceTimersByTime(16)
    expect(batches).toHaveLength(1)
    expect(batches[0]).toHaveLength(300)
    expect(batches[0][0]).toBe(0)
    expect(batches[0][299]).toBe(299)

    b.push('a')
    b.flush()
    expect(batches[1]).toEqual(['a'])
    vi.advanceTimersByTime(1000)
    expect(batches).toHaveLength(2)

    b.push('dropped')
    b.dispose()
    vi.advanceTimersByTime(1000)
    expect(batches).toHaveLength(2)
  })

  it('still applies items when animation frames are paused', () => {
    vi.useFakeTimers()
    const saved = globalThis.requestAnimationFrame
    globalThis.requestAnimationFrame = () => 0 // a hidden window gets no frames
    try {
      const batches = []
      const b = createFrameBatcher((items) => batches.push(items))
      b.push(1)
      vi.advanceTimersByTime(300)
      expect(batches).toEqual([[1]])
    } finally {
      globalThis.requestAnimationFrame = saved
    }
  })
})

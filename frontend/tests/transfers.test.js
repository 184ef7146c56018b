// Downloads as the downloads store keeps them: by bytes, one state shown the same everywhere, a
// question before a cancel throws data away, 重新开始 of a cancelled one.
import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, callsOf, emit } from './fakeBridge.js'
import { boxAnswers, boxes, toastTexts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Download from '@/views/Download.vue'
import Layout from '@/components/Layout.vue'
import { useDownloadsStore } from '@/stores/downloads.js'
import { useUploadsStore } from '@/stores/uploads.js'
import { useConflictPromptStore } from '@/stores/conflictPrompt.js'

const CODE = '551234'
const GiB = 1024 * 1024 * 1024
const MiB = 1024 * 1024

async function mountDownload() {
  answer('GetAppSettings', { default_download_path: '/dl' })
  const mounted = await mountAt(Download, { path: '/download' })
  return { ...mounted, store: useDownloadsStore(mounted.pinia) }
}

function start(files, totalSize = files.reduce((n, f) => n + f.size, 0)) {
  emit('start-download', { taskUuid: CODE, savePath: '/dl/big', totalFiles: files.length, totalSize, files })
}

const report = (fileName, fileSize, status, extra = {}) =>
  emit('download-with-progress', { taskUuid: CODE, fileName, fileSize, status, progress: status === 'completed' ? 100 : 0, ...extra })

const buttons = (wrapper) =>
  wrapper
    .get('[data-test="download-task-row"]')
    .findAll('button')
    .map((b) => b.text())

describe('a 2 GiB file beside 400 tiny ones', () => {
  it('moves the row, the bytes and the speed by bytes, and lists the moving file first', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    const { wrapper, store } = await mountDownload()
    const tiny = Array.from({ length: 400 }, (_, i) => ({ name: `docs/t${i}.txt`, size: 1024, file: true }))
    start([...tiny, { name: 'big.iso', size: 2 * GiB, file: true }])
    for (const f of tiny) report(f.name, 1024, 'completed')
    report('big.iso', 2 * GiB, 'downloading')
    store.flushProgress()
    await flushPromises()
    const row = store.downloadTasks[0]
    expect(row.completedFiles).toBe(400)
    expect(row.progress).toBeLessThan(0.1) // 400 KiB of 2 GiB: the count is no measure

    // The big file reports its bytes as they come: 400 MiB a second for 3 s.
    for (let s = 1; s <= 3; s++) {
      report('big.iso', 2 * GiB, 'downloading', { receivedBytes: s * 400 * MiB })
      store.flushProgress()
      await vi.advanceTimersByTimeAsync(1000)
    }
    expect(Math.round(row.progress)).toBe(59)
    expect(row.speed).toMatch(/^400(\.1)? MB\/s$/) // the tiny files came in the same window
    expect(wrapper.get('[data-test="download-row-size"]').text()).toBe('1.17 GB / 2 GB')
    expect(wrapper.get('[data-test="download-row-left"]').text()).toBe('剩余 约 3 秒')
    expect(wrapper.get('[data-test="download-row-current"]').text()).toBe('正在处理: big.iso')
    expect(wrapper.findAll('[data-test="download-file-row"]')[0].attributes('data-name')).toBe('big.iso')
    expect(store.summary).toMatchObject({ count: 1, totalBytes: 2 * GiB + 400 * 1024, speed: row.speed })

    // Nothing moves for a while: the speed falls to 0 only after the whole window.
    await vi.advanceTimersByTimeAsync(3000)
    expect(row.bytesPerSecond).toBeGreaterThan(0)
    await vi.advanceTimersByTimeAsync(3000)
    expect(row.speed).toBe('0 KB/s')
    wrapper.unmount()
  })
})

describe('one state per download', () => {
  const FILES = [
    { name: 'a', size: 10, file: true },
    { name: 'b', size: 10, file: true },
  ]
  const END = {
    running: () => {},
    paused: (store) => store.pause(store.downloadTasks[0]),
    cancelled: () => emit('download-completed', { taskUuid: CODE, state: 'cancelled', finishedFiles: 1, failedFiles: 0 }),
    failed: () => {
      report('b', 10, 'error', { error: '下载分片失败' })
      emit('download-completed', { taskUuid: CODE, state: 'failed', failedFiles: 1 })
    },
    finished: () => emit('download-completed', { taskUuid: CODE, state: 'finished', failedFiles: 0 }),
  }
  it.each([
    ['running', '下载中', ['暂停', '取消', '打开目录'], true],
    ['paused', '已暂停', ['继续', '取消', '打开目录'], false],
    ['cancelled', '已取消', ['打开目录', '关闭'], false],
    ['failed', '失败', ['重试失败的文件', '打开目录', '关闭'], false],
    ['finished', '已完成', ['打开目录', '关闭'], false],
  ])('%s: the word %s, the buttons %j, the current entry shown: %s', async (state, word, expected, current) => {
    const { wrapper, store } = await mountDownload()
    start(FILES)
    report('a', 10, 'completed')
    report('b', 10, 'downloading')
    store.flushProgress()
    await END[state](store)
    await flushPromises()
    const row = wrapper.get('[data-test="download-task-row"]')
    expect(row.attributes('data-state')).toBe(state)
    expect(row.get('[data-test="download-row-state"]').text()).toBe(word)
    expect(buttons(wrapper)).toEqual(expected)
    expect(row.find('[data-test="download-row-current"]').exists()).toBe(current)
    expect(row.find('[data-test="download-row-speed"]').exists()).toBe(state === 'running')
    // Only a finished download reads 100 %; the others stay where they stopped.
    expect(row.attributes('data-progress')).toBe(state === 'finished' || state === 'failed' ? '100' : '50')
    // The cancelled entry is never "已完成" in the file table.
    const b = wrapper.get('[data-test="download-file-row"][data-name="b"]')
    if (state === 'cancelled') expect(b.text()).toContain('已取消')
    if (state !== 'finished') expect(b.text()).not.toContain('已完成')
    wrapper.unmount()
  })
})

describe('cancel', () => {
  it.each([
    [4 * MiB, 0, 1],
    [900 * MiB, 1, 0], // the box answered 继续下载: nothing cancelled
    [900 * MiB, 1, 1, 'confirm'],
  ])('with %d bytes received asks %d times and cancels %d times', async (received, asked, cancels, reply = 'cancel') => {
    const { wrapper, store } = await mountDownload()
    start([{ name: 'big.iso', size: 2 * GiB, file: true }])
    report('big.iso', 2 * GiB, 'downloading', { receivedBytes: received })
    store.flushProgress()
    answer('CancelDownload', { state: 'cancelled' })
    await flushPromises()
    boxAnswers.push(reply)
    await wrapper.get('[data-test="download-row-cancel"]').trigger('click')
    await flushPromises()
    expect(boxes).toHaveLength(asked)
    if (asked) expect(boxes[0]).toMatchObject({ options: { confirmButtonText: '取消下载', cancelButtonText: '继续下载' } })
    if (asked) expect(boxes[0].message).toContain('已下载 900 MB')
    expect(callsOf('CancelDownload')).toHaveLength(cancels)
    wrapper.unmount()
  })

  it('重新开始 starts the cancelled download again as it was asked for', async () => {
    answer('GetDownloadConflicts', { count: 0 })
    answer('StartDownloadTaskWithPath', { success: true, file_name: '任务_' + CODE })
    const { wrapper, store } = await mountDownload()
    wrapper.vm.downloadConfig.taskId = 'vt download ' + CODE
    await wrapper.vm.startDownload()
    start([{ name: 'a', size: 10, file: true }])
    await flushPromises()
    emit('download-completed', { taskUuid: CODE, state: 'cancelled', finishedFiles: 0 })
    await flushPromises()
    await wrapper.get('[data-test="download-row-restart"]').trigger('click')
    await flushPromises()
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([
      [CODE, '/dl', false],
      [CODE, '/dl', false],
    ])
    expect(toastTexts('success')).toEqual(['下载任务已开始: 任务_' + CODE, '下载任务已开始: 任务_' + CODE])
    start([{ name: 'a', size: 10, file: true }])
    await flushPromises()
    expect(store.downloadTasks.map((r) => r.status)).toEqual(['downloading'])
    wrapper.unmount()
  })
})

describe('the sidebar', () => {
  it('counts running transfers with their bytes, and a click opens the download view', async () => {
    answer('GetAppSettings', { default_download_path: '/dl' })
    const { wrapper, router } = await mountAt(Layout, { path: '/' })
    expect(wrapper.find('[data-test="transfers-indicator"]').exists()).toBe(false)
    start([{ name: 'big.iso', size: 2 * GiB, file: true }])
    report('big.iso', 2 * GiB, 'downloading', { receivedBytes: GiB })
    useDownloadsStore().flushProgress()
    await flushPromises()
    expect(wrapper.get('[data-test="transfers-count"]').text()).toBe('⇅ 1 个传输进行中')
    expect(wrapper.get('[data-test="transfers-figures"]').text()).toMatch(/^1 GB \/ 2 GB · /)
    await wrapper.get('[data-test="transfers-indicator"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/download')
    emit('download-completed', { taskUuid: CODE, state: 'finished', failedFiles: 0 })
    await flushPromises()
    expect(wrapper.find('[data-test="transfers-indicator"]').exists()).toBe(false)
    wrapper.unmount()
  })
})

describe('a page reloaded while transfers run', () => {
  const listed = (state, done) => [
    { id: CODE, kind: 'download', state, label: '/dl', done_bytes: done, total_bytes: 2 * GiB },
    { id: 'upload_7', kind: 'upload', state: 'running', label: '', done_bytes: 100 * MiB, total_bytes: 300 * MiB },
    { id: '999999', kind: 'download', state: 'finished', label: '/old', done_bytes: 5, total_bytes: 5 },
  ]

  it('shows them again from the back end list, with bytes and speed, until they end', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    let done = GiB
    answer('ListTransfers', () => listed('running', done))
    answer('GetAppSettings', { default_download_path: '/dl' })
    const { wrapper, router } = await mountAt(Layout, { path: '/' })
    const downloads = useDownloadsStore()
    const uploads = useUploadsStore()
    expect(wrapper.get('[data-test="transfers-count"]').text()).toBe('⇅ 2 个传输进行中')
    expect(wrapper.get('[data-test="transfers-figures"]').text()).toMatch(/^1.1 GB \/ 2.29 GB · /)
    expect(downloads.downloadTasks.map((r) => [r.taskUuid, r.status, r.savePath])).toEqual([[CODE, 'downloading', '/dl']])
    expect(uploads).toMatchObject({ state: 'running', jobId: 'upload_7', adopted: true })

    // The list is read again while they run: 300 MiB a second.
    for (let s = 1; s <= 3; s++) {
      done += 300 * MiB
      await vi.advanceTimersByTimeAsync(1000)
    }
    const row = downloads.downloadTasks[0]
    expect(row.receivedBytes).toBe(GiB + 900 * MiB)
    expect(row.speed).toBe('300 MB/s')
    // Its own reports still say which file is coming.
    report('big.iso', 2 * GiB, 'downloading', { receivedBytes: 3 * MiB })
    downloads.flushProgress()
    expect(row.currentFile?.name).toBe('big.iso')
    expect(row.receivedBytes).toBe(GiB + 900 * MiB)

    // Pause and cancel reach the download by its code; the cancel asks with the bytes.
    answer('CancelDownload', { state: 'cancelled' })
    boxAnswers.push('cancel')
    await downloads.cancel(row)
    expect(boxes[0].message).toBe('正在下载 2 GB，已下载 1.88 GB；取消将停止下载，未完成的文件不会保留。确定取消吗？')
    await wrapper.get('[data-test="transfers-indicator"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/download')

    // The ends arrive as events; the list is not read once nothing of its own runs.
    emit('download-completed', { taskUuid: CODE, state: 'finished', failedFiles: 0, savePath: '/dl/big' })
    emit('task-completed', '654321')
    await flushPromises()
    expect(row.status).toBe('success')
    expect(uploads).toMatchObject({ state: 'finished', finishedCode: '654321' })
    expect(wrapper.find('[data-test="transfers-indicator"]').exists()).toBe(false)
    const reads = callsOf('ListTransfers').length
    await vi.advanceTimersByTimeAsync(5000)
    expect(callsOf('ListTransfers').length).toBeLessThanOrEqual(reads + 1)
    wrapper.unmount()
  })

  it('leaves transfers this page started to their events, and one that ended unheard takes the list word', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    let state = 'paused'
    answer('ListTransfers', () => listed(state, GiB).slice(0, 1))
    const { wrapper } = await mountAt(Layout, { path: '/' })
    const row = useDownloadsStore().downloadTasks[0]
    expect(row.status).toBe('paused')
    expect(wrapper.get('[data-test="transfers-count"]').text()).toBe('⇅ 1 个传输已暂停')
    state = 'cancelled'
    await vi.advanceTimersByTimeAsync(1000)
    expect(row.status).toBe('cancelled')
    expect(wrapper.find('[data-test="transfers-indicator"]').exists()).toBe(false)

    // A download started here: the list's figures do not touch its row.
    start([{ name: 'a', size: 10, file: true }])
    await flushPromises()
    const own = useDownloadsStore().downloadTasks.find((r) => r.taskUuid === CODE)
    expect(useDownloadsStore().adopt({ id: CODE, kind: 'download', state: 'running', done_bytes: 9, total_bytes: 10 })).toBe(false)
    expect(own.receivedBytes ?? 0).toBe(0)
    wrapper.unmount()
  })
})

describe('the upload cancel question', () => {
  it.each([
    [4 * MiB, 0, 1],
    [100 * MiB, 1, 0],
    [100 * MiB, 1, 1, 'confirm'],
  ])('with %d bytes sent asks %d times and cancels %d times', async (sent, asked, cancels, reply = 'cancel') => {
    answer('ListTransfers', [{ id: 'upload_7', kind: 'upload', state: 'running', done_bytes: sent, total_bytes: 300 * MiB }])
    answer('CancelUpload', { success: true, state: 'cancelled' })
    const { wrapper } = await mountAt(Layout, { path: '/' })
    boxAnswers.push(reply)
    await useUploadsStore().cancel()
    expect(boxes).toHaveLength(asked)
    if (asked) expect(boxes[0].message).toMatch(/^正在上传 300 MB，已发送 100 MB；/)
    expect(callsOf('CancelUpload')).toEqual(cancels ? [['upload_7']] : [])
    wrapper.unmount()
  })
})

describe('the conflict question', () => {
  it('shows both versions by size and, when known, time', async () => {
    const { wrapper } = await mountAt(Layout, { path: '/' })
    const asked = useConflictPromptStore().ask(2, [
      { path: 'a/report.pdf', existing_size: 2048, new_size: 4096, existing_time: '2026-12-01 09:00:00', new_time: '2026-12-24 18:30:00' },
      { path: 'b.txt', existing_size: 5, new_size: 7, existing_time: '2026-12-02 10:00:00', new_time: '' },
    ])
    await flushPromises()
    const lines = [...document.querySelectorAll('[data-test="conflict-example"]')].map((li) => li.textContent.replace(/\s+/g, ' ').trim())
    expect(lines).toEqual([
      'a/report.pdf已有: 2 KB，2026-12-01 09:00:00 → 任务中: 4 KB，2026-12-24 18:30:00',
      'b.txt已有: 5 B，2026-12-02 10:00:00 → 任务中: 7 B',
    ])
    useConflictPromptStore().answer('keep_both')
    expect(await asked).toBe('keep_both')
    wrapper.unmount()
  })
})

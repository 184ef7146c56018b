import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, reject, callsOf, emit, subscriberCount } from './fakeBridge.js'
import { toastTexts, toasts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Download from '@/views/Download.vue'
import Layout from '@/components/Layout.vue'
import { fileStatusDisplay, fileTypeDisplay } from '@/views/downloadLogic.js'

const UUID = '482913'

function startPayload(files = [entry('a.txt'), entry('docs', { dir: true }), entry('docs/b.txt')]) {
  return {
    taskUuid: UUID,
    savePath: '/home/me/Downloads/photos',
    totalFiles: files.length,
    totalDirs: 1,
    totalLinks: 0,
    totalSize: 2048,
    files,
    status: 'started',
    message: '下载任务已开始',
  }
}

function entry(name, extra = {}) {
  return { name, size: 100, dir: false, file: !extra.dir, link: false, ...extra }
}

function fakeTimers() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
}

async function mountDownload(path = '/download') {
  answer('GetAppSettings', { default_download_path: '/home/me/Downloads' })
  return mountAt(Download, { path })
}

const rowText = (wrapper) => wrapper.get('[data-test="download-task-row"]').text()

describe('display rules', () => {
  it('file status and entry kind tags', () => {
    expect(['complete', 'completed', 'downloading', 'error', 'waiting', 'creating_dir'].map((s) => fileStatusDisplay(s).text)).toEqual([
      '已完成',
      '已完成',
      '下载中',
      '错误',
      '等待中',
      '未开始',
    ])
    expect(fileStatusDisplay('error').type).toBe('danger')
    expect(['directory', 'link', 'file', 'x'].map((k) => fileTypeDisplay(k).text)).toEqual(['目录', '链接', '文件', '未知'])
  })
})

describe('entering the download page', () => {
  it.each([
    [{ default_download_path: '/data/dl' }, '/data/dl'],
    // An empty setting falls back to the back end's own default folder, never a fixed path.
    [{ default_download_path: '' }, '/home/me/Downloads/Vantor'],
    [reject('oops'), '/home/me/Downloads/Vantor'],
  ])('settings %j give the save folder %s', async (settings, expected) => {
    answer('GetAppSettings', settings)
    answer('GetDefaultDownloadDir', '/home/me/Downloads/Vantor')
    const { wrapper } = await mountAt(Download, { path: '/download' })
    expect(wrapper.vm.downloadConfig.localPath).toBe(expected)
    wrapper.unmount()
  })
})

describe('download events', () => {
  it('start, per-entry progress, file table and a finished row kept with its folder until 关闭', async () => {
    fakeTimers()
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    emit('start-download', startPayload())
    await flushPromises()
    expect(toastTexts('success')).toEqual([]) // the start toast belongs to whoever started it
    expect(vm.currentTaskFiles.map((f) => [f.name, f.status, f.progress])).toEqual([
      ['a.txt', 'waiting', 0],
      ['docs', 'waiting', 0],
      ['docs/b.txt', 'waiting', 0],
    ])
    expect(rowText(wrapper)).toContain('0/3 文件')

    emit('download-with-progress', { taskUuid: UUID, fileName: 'docs', currentFile: 'docs', fileSize: 0, status: 'creating_dir', progress: 0, completed: 0, total: 1, fileType: 'directory' })
    emit('download-with-progress', { taskUuid: UUID, fileName: 'docs', currentFile: 'docs', fileSize: 0, status: 'completed', progress: 100, completed: 1, total: 1, percent: 100, fileType: 'directory' })
    emit('download-with-progress', { taskUuid: UUID, fileName: 'a.txt', fileSize: 100, status: 'downloading', progress: 0, completed: 0, total: 2 })
    emit('download-with-progress', { taskUuid: UUID, fileName: 'a.txt', fileSize: 100, status: 'completed', progress: 100, completed: 1, total: 2, percent: 50.4 })
    emit('download-with-progress', { taskUuid: UUID, fileName: 'docs/b.txt', fileSize: 100, status: 'downloading', progress: 0, completed: 1, total: 2 })
    expect(vm.downloadTasks[0].progress).toBe(0) // nothing applied before the frame
    await vi.advanceTimersByTimeAsync(16)

    const row = vm.downloadTasks[0]
    expect(Math.round(row.progress)).toBe(5) // by bytes: 100 of 2048
    expect(row.completedFiles).toBe(2) // the folder and a.txt
    expect(row.status).toBe('')
    expect(row.currentFile).toEqual({ name: 'docs/b.txt', progress: 0, status: 'downloading', fileType: 'file' })
    expect(vm.currentTaskFiles.map((f) => f.status)).toEqual(['completed', 'completed', 'downloading'])
    // The moving entry comes first.
    const tags = wrapper.findAll('[data-test="download-file-row"]').map((r) => [r.attributes('data-name'), r.find('[data-test="download-file-status"]').text()])
    expect(tags).toEqual([['docs/b.txt', '下载中'], ['a.txt', '已完成'], ['docs', '已完成']])

    emit('download-completed', {
      taskUuid: UUID,
      savePath: '/home/me/Downloads/photos',
      totalFiles: 3,
      completedFiles: 3,
      totalSize: 2048,
      status: 'completed',
      message: '下载任务已完成',
      downloadTime: '2024-06-01 10:00:00',
    })
    await flushPromises()
    expect(vm.downloadTasks[0]).toMatchObject({ progress: 100, status: 'success', completedFiles: 3, currentFile: null })
    expect(vm.currentTaskFiles.every((f) => f.status === 'complete' && f.progress === 100)).toBe(true)
    const done = toasts.find((t) => t.message === '下载完成: 下载任务已完成')
    expect(done.options).toEqual({ duration: 5000, showClose: true })

    await vi.advanceTimersByTimeAsync(60_000)
    expect(vm.downloadTasks).toHaveLength(1)
    expect(wrapper.get('[data-test="download-row-state"]').text()).toBe('已完成')
    expect(wrapper.get('[data-test="download-row-outcome"]').text()).toBe('已保存到 /home/me/Downloads/photos')
    expect(wrapper.get('[data-test="download-files-path"]').text()).toBe('/home/me/Downloads/photos')
    expect(wrapper.find('[data-test="download-row-open"]').exists()).toBe(true)
    expect(wrapper.findAll('[data-test="download-file-status"]').map((t) => t.text())).toEqual(['已完成', '已完成', '已完成'])
    await wrapper.get('[data-test="download-row-dismiss"]').trigger('click')
    expect(vm.downloadTasks).toHaveLength(0)
    expect(wrapper.find('[data-test="download-files-card"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a completion without a task uuid changes nothing and shows no toast', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', startPayload())
    await flushPromises()
    const before = toasts.length
    emit('download-completed', { message: 'x', status: 'completed' })
    expect(toasts.length).toBe(before)
    expect(wrapper.vm.downloadTasks[0].status).toBe('downloading')
    wrapper.unmount()
  })

  it('a completion uses the row total when the record has no completed count', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', startPayload())
    emit('download-completed', { taskUuid: UUID })
    expect(wrapper.vm.downloadTasks[0].completedFiles).toBe(3)
    expect(toastTexts('success')).toContain('下载完成: 任务已完成')
    wrapper.unmount()
  })

  it('failed entries show "错误" and the completion is reported as partial, not as success', async () => {
    fakeTimers()
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    emit('start-download', startPayload())
    emit('download-with-progress', { taskUuid: UUID, fileName: 'a.txt', status: 'error', progress: 100, completed: 1, total: 2, percent: 50 })
    emit('download-with-progress', { taskUuid: UUID, fileName: 'docs/b.txt', status: 'completed', progress: 100, completed: 2, total: 2, percent: 100 })
    await vi.advanceTimersByTimeAsync(16)
    expect(wrapper.findAll('[data-test="download-file-status"]')[0].text()).toBe('错误')

    emit('download-completed', { taskUuid: UUID, completedFiles: 3, failedFiles: 1, status: 'completed', message: '下载任务已完成' })
    await flushPromises()
    expect(vm.downloadTasks[0]).toMatchObject({ status: 'exception', progress: 100 })
    expect(vm.currentTaskFiles.map((f) => f.status)).toEqual(['error', 'complete', 'complete'])
    expect(toastTexts('success').filter((t) => t.startsWith('下载完成'))).toEqual([])
    expect(toastTexts('warning')).toEqual(['下载部分失败: 1 个文件未能下载'])
    await vi.advanceTimersByTimeAsync(5000)
    expect(vm.downloadTasks).toHaveLength(1) // the failed download stays listed
    wrapper.unmount()
  })

  it('pause, resume and cancel go to the back end and show what it did', async () => {
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    emit('start-download', startPayload())
    await flushPromises()
    await wrapper.get('[data-test="download-row-pause"]').trigger('click')
    await flushPromises()
    expect(callsOf('PauseDownload')).toEqual([[UUID]])
    expect(vm.downloadTasks[0].status).toBe('paused')
    expect(toastTexts('info')).toEqual(['暂停下载 任务_' + UUID])
    expect(wrapper.find('[data-test="download-row-resume"]').exists()).toBe(true)
    await wrapper.get('[data-test="download-row-resume"]').trigger('click')
    await flushPromises()
    expect(callsOf('ResumeDownload')).toEqual([[UUID]])
    expect(vm.downloadTasks[0].status).toBe('')
    vm.downloadTasks[0].status = 'paused'

    // The objects in flight at the pause still report; the row stays paused and offers 继续.
    emit('download-with-progress', { taskUuid: UUID, fileName: 'a.txt', status: 'downloading', progress: 50 })
    emit('download-with-progress', { taskUuid: UUID, fileName: 'a.txt', status: 'completed', progress: 100 })
    vm.flushProgress()
    await flushPromises()
    expect(vm.downloadTasks[0].status).toBe('paused')
    expect(wrapper.find('[data-test="download-row-resume"]').exists()).toBe(true)

    answer('CancelDownload', reject('没有正在进行的下载: ' + UUID))
    await wrapper.get('[data-test="download-row-cancel"]').trigger('click')
    await flushPromises()
    expect(toastTexts('error')).toEqual(['取消下载失败: 没有正在进行的下载: ' + UUID])
    expect(vm.downloadTasks).toHaveLength(1)
    answer('CancelDownload', null)
    await wrapper.get('[data-test="download-row-cancel"]').trigger('click')
    await flushPromises()
    expect(callsOf('CancelDownload')).toEqual([[UUID], [UUID]])
    // The row stays until the back end says what the cancel kept.
    emit('download-completed', { taskUuid: UUID, state: 'cancelled', status: 'cancelled', finishedFiles: 1, failedFiles: 0 })
    await flushPromises()
    expect(vm.downloadTasks[0].status).toBe('cancelled')
    expect(wrapper.get('[data-test="download-row-state"]').text()).toBe('已取消')
    expect(wrapper.get('[data-test="download-row-outcome"]').text()).toContain('保留了 1 个已完成的条目')
    expect(wrapper.find('[data-test="download-row-cancel"]').exists()).toBe(false)
    // Reports that were in flight change nothing any more.
    emit('download-with-progress', { taskUuid: UUID, fileName: 'docs/b.txt', status: 'completed', progress: 100 })
    vm.flushProgress()
    await flushPromises()
    expect(vm.downloadTasks[0].status).toBe('cancelled')
    expect(vm.currentTaskFiles.map((f) => f.status)).toEqual(['completed', 'cancelled', 'cancelled'])
    wrapper.unmount()
  })

  it('reports of another task do not touch this file table', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', startPayload())
    emit('download-with-progress', { taskUuid: '999999', fileName: 'a.txt', status: 'completed', progress: 100 })
    emit('download-completed', { taskUuid: '999999', message: 'other' })
    wrapper.vm.flushProgress()
    expect(wrapper.vm.currentTaskFiles.map((f) => f.status)).toEqual(['waiting', 'waiting', 'waiting'])
    wrapper.unmount()
  })

  it('"打开目录" opens the save folder or reports the failure', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', startPayload())
    await flushPromises()
    await wrapper.get('[data-test="download-row-open"]').trigger('click')
    await flushPromises()
    expect(callsOf('OpenDirectoryInFinder')).toEqual([['/home/me/Downloads/photos']])
    expect(toastTexts('success')).toContain('已打开文件夹')
    answer('OpenDirectoryInFinder', reject('目录不存在: /home/me/Downloads/photos'))
    await wrapper.get('[data-test="download-row-open"]').trigger('click')
    await flushPromises()
    expect(toastTexts('error')).toEqual(['打开文件夹失败: 目录不存在: /home/me/Downloads/photos'])
    wrapper.unmount()
  })
})

describe('"api-error"', () => {
  it('one toast; only the download the error names gets its reason, also while another view is shown', async () => {
    answer('GetAppSettings', { default_download_path: '/dl' })
    const { wrapper, router } = await mountAt(Layout, { path: '/download' })
    await flushPromises()
    emit('start-download', startPayload())
    emit('start-download', { ...startPayload(), taskUuid: '111111' })
    emit('start-download', { ...startPayload(), taskUuid: '222222' })
    emit('download-completed', { taskUuid: '222222' })
    await flushPromises()
    const rowsBy = () =>
      Object.fromEntries(
        wrapper.findAll('[data-test="download-task-row"]').map((r) => [
          r.attributes('data-task-uuid'),
          [r.attributes('data-state'), r.find('[data-test="download-row-error"]').exists()],
        ]),
      )

    let before = toastTexts('error').length
    emit('api-error', '下载分片失败')
    await flushPromises()
    expect(toastTexts('error').slice(before)).toEqual(['下载分片失败'])
    expect(rowsBy()).toEqual({ [UUID]: ['running', false], 111111: ['running', false], 222222: ['finished', false] })

    await router.push('/')
    await flushPromises()
    emit('api-error', '下载分片失败: x', { taskUuid: '111111' })
    await router.push('/download')
    await flushPromises()
    expect(rowsBy()).toEqual({ [UUID]: ['running', false], 111111: ['running', true], 222222: ['finished', false] })
    expect(wrapper.get('[data-task-uuid="111111"] [data-test="download-row-error"]').text()).toBe('出错: 下载分片失败: x')
    expect(subscriberCount('api-error')).toBe(1)
    expect(subscriberCount('start-download')).toBe(1)
    wrapper.unmount()
  })
})

describe('download form and preview', () => {
  it('checks the fields, then starts with the code in the field and the default flag off', async () => {
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    await vm.startDownload()
    vm.downloadConfig.taskId = ' 482913 '
    vm.downloadConfig.localPath = '  '
    await vm.startDownload()
    expect(toastTexts('warning')).toEqual(['请输入任务ID', '请选择本地保存路径'])

    vm.downloadConfig.localPath = '/dl'
    answer('StartDownloadTaskWithPath', { success: true, message: '下载任务已启动', file_name: '任务_482913' })
    await vm.startDownload()
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([['482913', '/dl', false]])
    expect(toastTexts('success')).toContain('下载任务已开始: 任务_482913')
    expect(vm.downloadConfig.taskId).toBe('')

    vm.downloadConfig.taskId = '000000'
    answer('StartDownloadTaskWithPath', { success: false, message: '未找到指定的任务' })
    await vm.startDownload()
    expect(toastTexts('error')).toEqual(['下载失败: 未找到指定的任务'])
    expect(vm.downloadConfig.taskId).toBe('000000')

    answer('StartDownloadTaskWithPath', reject('bridge unavailable'))
    await vm.startDownload()
    expect(toastTexts('error')).toContain('启动下载失败: bridge unavailable')
    expect(vm.isDownloading).toBe(false)
    wrapper.unmount()
  })

  it('previews a task and starts it from the dialog', async () => {
    const preview = {
      task: { uuid: UUID, path: '/home/u/photos', status: 'complete', created_at: '2024-05-01T10:00:00' },
      files: [entry('a.txt'), entry('docs', { dir: true })],
      summary: { totalFiles: 2, totalSize: 100, regularFiles: 1, directories: 1, estimatedTime: '0秒' },
    }
    answer('PreviewTaskForDownload', preview)
    answer('StartDownloadTaskWithPath', { success: true, file_name: '任务_' + UUID })
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    vm.downloadConfig.taskId = `  ${UUID} `
    await vm.previewTask()
    await flushPromises()
    expect(callsOf('PreviewTaskForDownload')).toEqual([[UUID]])
    expect(vm.showPreviewDialog).toBe(true)
    const dialog = document.querySelector('[data-test="download-preview-dialog"]')
    expect(dialog.querySelector('[data-test="preview-task-path"]').textContent).toBe('photos') // not the sender's folders
    expect(dialog.textContent).not.toContain('/home/u')
    // Counts say what they count; no estimate without a measured speed; the status in Chinese.
    expect(dialog.textContent).toContain('条目总数')
    expect(dialog.querySelector('[data-test="download-preview-estimate"]').textContent).toBe('未知（尚无测得的速度）')
    expect(dialog.querySelector('[data-test="download-preview-status"]').textContent.trim()).toBe('已完成')

    vm.startFromPreview()
    await flushPromises()
    expect(vm.showPreviewDialog).toBe(false)
    expect(vm.taskPreview).toBe(null)
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([[UUID, '/home/me/Downloads', false]])
    wrapper.unmount()
  })

  it('reports an invalid or failed preview', async () => {
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    vm.downloadConfig.taskId = '1'
    answer('PreviewTaskForDownload', { files: [] })
    await vm.previewTask()
    answer('PreviewTaskForDownload', reject('未找到指定的任务'))
    await vm.previewTask()
    expect(toastTexts('error')).toEqual(['预览数据无效', '预览任务失败: 未找到指定的任务'])
    expect(vm.showPreviewDialog).toBe(false)
    wrapper.unmount()
  })
})

describe('interrupted downloads', () => {
  const kept = (uuid, saveDir) => ({
    taskUuid: uuid,
    saveDir,
    savePath: '/home/me/Downloads',
    policy: uuid === '111111' ? 'skip' : '',
    files: 1,
    keptBytes: 1024,
    totalSize: 4096,
  })

  it('are listed at start; 继续 downloads the task into its folder again, 取消 gives it up', async () => {
    answer('ListInterruptedDownloads', [kept('111111', '/home/me/Downloads/a'), kept('222222', '/home/me/Downloads/b')])
    answer('StartDownloadTaskWithPath', { success: true, message: '下载任务已启动' })
    answer('DiscardInterruptedDownload', { removed: 1 })
    const { wrapper } = await mountDownload()
    await flushPromises()
    const rows = () => wrapper.findAll('[data-test="interrupted-download-row"]')
    expect(rows()).toHaveLength(2)
    expect(rows()[0].text()).toContain('111111')

    await rows()[0].get('[data-test="interrupted-resume"]').trigger('click')
    await flushPromises()
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([['111111', '/home/me/Downloads', false]])
    await rows()[0].get('[data-test="interrupted-discard"]').trigger('click')
    await flushPromises()
    expect(callsOf('DiscardInterruptedDownload')).toEqual([['222222', '/home/me/Downloads/b']])
    expect(wrapper.find('[data-test="interrupted-downloads"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a download of one entry is continued as that entry alone', async () => {
    const task = { id: 4, uuid: '444444', path: '/home/u/docs' }
    const entry = { id: 9, name: 'docs/a.txt', size: 4096 }
    answer('ListInterruptedDownloads', [{ ...kept('444444', '/home/me/Downloads'), entry: 'docs/a.txt' }])
    answer('GetTaskList', { records: [task], pages: 1 })
    answer('ViewTaskFiles', { records: [{ id: 8, name: 'docs/a.txt.bak' }, entry], pages: 1 })
    answer('StartDownloadTaskFile', { status: 'success', message: '下载任务已开始' })
    const { wrapper } = await mountDownload()
    await flushPromises()
    expect(wrapper.get('[data-test="interrupted-download-row"]').text()).toContain('docs/a.txt')
    await wrapper.get('[data-test="interrupted-resume"]').trigger('click')
    await flushPromises()
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([])
    const [[request]] = callsOf('StartDownloadTaskFile')
    expect(request).toMatchObject({ task, files: [entry], save_path: '/home/me/Downloads' })
    expect(wrapper.find('[data-test="interrupted-downloads"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a refused continuation keeps its row and says why', async () => {
    answer('ListInterruptedDownloads', [kept('333333', '/x')])
    answer('StartDownloadTaskWithPath', { success: false, message: '未找到指定的任务' })
    const { wrapper } = await mountDownload()
    await flushPromises()
    await wrapper.get('[data-test="interrupted-resume"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('[data-test="interrupted-download-row"]')).toHaveLength(1)
    expect(toastTexts('error').join()).toContain('未找到指定的任务')
    wrapper.unmount()
  })
})

// The page shows what is true: codes pasted back, speeds and counts, the service's state, a
// finished upload's code, preview counts, settings feedback, conflict choices.
import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { createPinia } from 'pinia'
import { answer, reject, callsOf, emit } from './fakeBridge.js'
import { toastTexts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Layout from '@/components/Layout.vue'
import Download from '@/views/Download.vue'
import Upload from '@/views/Upload.vue'
import Settings from '@/views/Settings.vue'
import TaskManagement from '@/views/TaskManagement.vue'
import { createSpeedMeter, extractTaskCode, formatSpeed, timeLeftText } from '@/views/downloadLogic.js'
import { chosenNames, estimateText, previewCounts } from '@/views/previewLogic.js'
import { completionSummary } from '@/views/downloadCompletion.js'
import { serverAddressProblem } from '@/views/settingsLogic.js'
import { withConnectionLead } from '@/utils/errors.js'
import { useConflictPromptStore } from '@/stores/conflictPrompt.js'

const GAVE_UP = '无法连接服务器 (actions: list_task，已重试 5 次)'

describe('pure rules', () => {
  it.each([
    ['vt download 881160', '881160', ''],
    ['  881160\n', '881160', ''],
    ['请下载: vt download 881160 （有效期7天）', '881160', ''],
    ['881160 881160', '881160', ''],
    ['vt download 881160 and 123456', '', '输入中包含多个任务ID，请只保留一个'],
    ['1234567', '1234567', ''], // seven digits hold no six-digit code: passed on as typed
    ['abc', 'abc', ''],
    ['', '', ''],
  ])('task code in %j', (text, code, error) => {
    expect(extractTaskCode(text)).toEqual({ code, error })
  })

  it('speed is measured over a sliding window: a burst counts while inside it, 0 only when nothing moved for a window', () => {
    const MB = 1024 * 1024
    const m = createSpeedMeter(5000)
    expect(m.sample(0, 0)).toBe(0)
    expect(m.sample(10 * MB, 1000)).toBe(10 * MB) // 10 MB in the first second
    expect(m.sample(10 * MB, 2000)).toBe(5 * MB) // nothing more: the burst spread over 2 s
    expect(m.sample(10 * MB, 5000)).toBe(2 * MB)
    expect(m.sample(10 * MB, 5500)).toBeGreaterThan(0) // the burst is still inside the window
    expect(m.sample(10 * MB, 6000)).toBe(0) // a whole window without a byte
    // A steady flow of 400 MB/s in ticks of a second reads as 400 MB/s.
    let bytes = 10 * MB
    for (let t = 12000; t <= 20000; t += 1000) m.sample((bytes += 400 * MB), t)
    expect(m.rate).toBe(400 * MB)
    expect(formatSpeed(0)).toBe('0 KB/s')
    expect(formatSpeed(1536 * 1024)).toBe('1.5 MB/s')
    expect(timeLeftText(0, 100 * MB, 10 * MB)).toBe('剩余 约 10 秒')
    expect(timeLeftText(0, 7200 * MB, MB)).toBe('剩余 约 2 小时')
    expect(timeLeftText(5, 5, MB)).toBe('')
    expect(timeLeftText(0, MB, 0)).toBe('')
  })

  it.each([
    ['/home/alice/photos;/home/alice/notes.txt', 'photos、notes.txt'],
    ['C:\\Users\\bob\\Desktop\\报告\\', '报告'],
    ['/', ''],
    [undefined, ''],
  ])('the receiver sees %j as %j, not the sender\'s folders', (path, shown) => {
    expect(chosenNames(path)).toBe(shown)
  })

  it('preview counts say what they count; no estimate without a measured speed', () => {
    const preview = {
      files: [{ name: 'd', dir: true }, { name: 'd/a', size: 10 }, { name: 'l', link: true }, { name: 'b', size: 5 }],
      summary: { totalFiles: 4, totalSize: 15 },
    }
    expect(previewCounts(preview)).toEqual({ entries: 4, files: 2, folders: 1, links: 1, bytes: 15 })
    expect(estimateText(250 * 1024 * 1024, 0)).toBe('')
    expect(estimateText(250 * 1024 * 1024, 160 * 1024 * 1024)).toBe('约 2 秒')
    expect(estimateText(3600 * 1024, 1024)).toBe('约 1 小时')
  })

  it('completion toast extras and server address checks', () => {
    expect(completionSummary({ modes_restored: 3, skipped_existing: 2, kept_both: 0 })).toBe('（3 个条目恢复了原权限，2 个已有文件被跳过）')
    // Folders that were there keep their modes: said as such, not as a fault.
    expect(completionSummary({ existing_dirs_kept: 83, modes_left_out: 0 })).toBe('（83 个已存在的文件夹保持原权限）')
    expect(completionSummary({ message: 'x' })).toBe('')
    expect(['', 'https://a.example', 'http://10.0.0.1:8080/x'].map(serverAddressProblem)).toEqual(['', '', ''])
    expect(serverAddressProblem('not a url')).toMatch(/http/)
    expect(serverAddressProblem('ftp://a.example')).toBe('只支持 http:// 或 https:// 地址')
  })

  it('an unreachable service leads the error with a plain sentence', () => {
    expect(withConnectionLead('获取任务列表失败: ' + GAVE_UP)).toBe(`无法连接服务器（详情: 获取任务列表失败: ${GAVE_UP}）`)
    expect(withConnectionLead(GAVE_UP)).toBe(GAVE_UP)
    expect(withConnectionLead('服务暂时不可用 (actions: list_task)')).toBe(
      '无法连接服务器（详情: 服务暂时不可用 (actions: list_task)）',
    )
    expect(withConnectionLead('未找到指定的任务')).toBe('未找到指定的任务')
  })
})

describe('service state in the frame', () => {
  it('shows 在线 / 连接中 / 离线 from the back end, the retry notice while retrying, and refreshes the task list when back', async () => {
    answer('CheckLoginStatus', { isLoggedIn: true, username: 'alice' })
    // A service that answered before: its failures are retried, not a first start.
    answer('GetServiceStatus', { state: 'online', last_ok: '2026-01-01T00:00:00Z' })
    let listCalls = 0
    answer('GetTaskList', () => {
      listCalls++
      if (listCalls === 2) return Promise.reject(GAVE_UP)
      return { count: 1, records: [{ id: 1, uuid: '111111', path: '/p', status: 'completed' }] }
    })
    const { wrapper } = await mountAt(Layout, { path: '/task-management' })
    const state = () => wrapper.get('[data-test="service-state"]').text()
    expect(state()).toBe('在线')

    emit('service-retrying', { action: 'GetTaskList', attempt: 2, max: 5 })
    await flushPromises()
    expect(state()).toBe('连接中')
    expect(wrapper.get('[data-test="service-retrying"]').text()).toContain('正在重试连接服务器…')

    // The list fails while the service is down: the rows stay, marked stale.
    await wrapper.findComponent(TaskManagement).vm.query()
    emit('service-status', { state: 'offline', last_ok: '2026-01-01T00:00:00Z' })
    await flushPromises()
    expect(state()).toBe('离线')
    expect(wrapper.find('[data-test="service-retrying"]').exists()).toBe(false)
    expect(wrapper.findAll('[data-test="task-row-uuid"]').map((c) => c.text())).toEqual(['111111'])
    expect(wrapper.find('[data-test="tasks-stale"]').exists()).toBe(true)

    emit('service-status', { state: 'online', last_ok: '2026-01-01T00:01:00Z' })
    await flushPromises()
    expect(state()).toBe('在线')
    expect(listCalls).toBe(3)
    expect(wrapper.find('[data-test="tasks-stale"]').exists()).toBe(false)
    wrapper.unmount()
  }, 20000) // mounts the whole frame and view; slow on a loaded machine
})

describe('download view', () => {
  async function mountDownload() {
    answer('GetAppSettings', { default_download_path: '/dl' })
    return mountAt(Download, { path: '/download' })
  }

  it('the pasted copied command starts the download of its code', async () => {
    answer('StartDownloadTaskWithPath', { success: true, file_name: '任务_881160' })
    const { wrapper } = await mountDownload()
    await wrapper.get('input[data-test="download-task-id"]').setValue('vt download 881160')
    await wrapper.get('[data-test="download-start"]').trigger('click')
    await flushPromises()
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([['881160', '/dl', false]])
    wrapper.unmount()
  })

  it('asks once about conflicting files and passes the chosen policy; backing out starts nothing', async () => {
    answer('GetDownloadConflicts', { count: 2, conflicts: [{ path: 'a.txt', existing_size: 1, new_size: 2 }] })
    answer('StartDownloadTaskWithPath', { success: true })
    const pinia = createPinia()
    const { wrapper } = await mountAt(Download, { path: '/download', pinia })
    const prompt = useConflictPromptStore(pinia)
    wrapper.vm.downloadConfig.taskId = '881160'
    wrapper.vm.downloadConfig.localPath = '/dl'

    let started = wrapper.vm.startDownload()
    await flushPromises()
    expect(prompt.visible).toBe(true)
    expect(prompt.count).toBe(2)
    prompt.answer('skip')
    await started
    expect(callsOf('GetDownloadConflicts')).toEqual([['881160', '/dl']])
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([['881160', '/dl', false, 'skip']])

    started = wrapper.vm.startDownload()
    await flushPromises()
    prompt.answer('')
    await started
    expect(callsOf('StartDownloadTaskWithPath')).toHaveLength(1)
    wrapper.unmount()
  })

  it('a large single file moves the row by bytes; counts and current entry end true', async () => {
    const { wrapper } = await mountDownload()
    const vm = wrapper.vm
    emit('start-download', { taskUuid: '881160', savePath: '/dl', totalFiles: 2, totalSize: 1000, files: [{ name: 'big', size: 900 }, { name: 'small', size: 100 }] })
    emit('download-with-progress', { taskUuid: '881160', fileName: 'small', fileSize: 100, status: 'completed', progress: 100, completed: 1, total: 2 })
    emit('download-with-progress', { taskUuid: '881160', fileName: 'big', fileSize: 900, status: 'downloading', receivedBytes: 450, completed: 1, total: 2 })
    vm.flushProgress()
    expect(Math.round(vm.downloadTasks[0].progress)).toBe(55)
    expect(vm.downloadTasks[0].completedFiles).toBe(1)
    emit('download-completed', { taskUuid: '881160', completedFiles: 1, failedFiles: 0, message: '下载任务已完成', modes_restored: 2 })
    await flushPromises()
    expect(vm.downloadTasks[0]).toMatchObject({ progress: 100, completedFiles: 2, currentFile: null, status: 'success' })
    expect(toastTexts('success')).toContain('下载完成: 下载任务已完成（2 个条目恢复了原权限）')
    wrapper.unmount()
  })

  it('a cancelled download says how many files were finished', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', { taskUuid: '881160', savePath: '/dl', totalFiles: 5, totalSize: 5, files: [] })
    emit('download-completed', { taskUuid: '881160', state: 'cancelled', finishedFiles: 2, failedFiles: 0 })
    emit('download-completed', { taskUuid: '881161', state: 'cancelled', finishedFiles: 0 })
    emit('download-completed', { taskUuid: '881162', state: 'cancelled' })
    await flushPromises()
    expect(toastTexts('info')).toEqual(
      expect.arrayContaining(['下载已取消: 881160，已完成 2 个文件', '下载已取消: 881161，已完成 0 个文件', '下载已取消: 881162']),
    )
    expect(toastTexts().filter((t) => t.startsWith('下载完成'))).toEqual([])
    wrapper.unmount()
  })

  it('a download that ended with failures offers to retry them', async () => {
    answer('RetryFailedDownload', { success: true })
    const { wrapper } = await mountDownload()
    emit('start-download', { taskUuid: '881160', savePath: '/dl', totalFiles: 2, totalSize: 2, files: [] })
    emit('download-completed', { taskUuid: '881160', failedFiles: 1, state: 'finished' })
    await flushPromises()
    await wrapper.get('[data-test="download-row-retry"]').trigger('click')
    await flushPromises()
    expect(callsOf('RetryFailedDownload')).toEqual([['881160']])
    wrapper.unmount()
  })

  it('the file table is a table to assistive technology', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', { taskUuid: '881160', savePath: '/dl', totalFiles: 1, totalSize: 1, files: [{ name: 'a.txt', size: 1 }] })
    await flushPromises()
    const table = wrapper.get('[role="table"]')
    expect(table.findAll('[role="columnheader"]').map((c) => c.text())).toEqual(['文件名', '大小', '状态', '进度'])
    const rows = table.findAll('[role="row"]')
    expect(rows).toHaveLength(2)
    expect(rows[1].findAll('[role="cell"]')).toHaveLength(4)
    expect(rows[1].attributes('aria-rowindex')).toBe('2')
    wrapper.unmount()
  })

  it('running downloads are a list whose row actions are buttons in reading order', async () => {
    const { wrapper } = await mountDownload()
    emit('start-download', { taskUuid: '881160', savePath: '/dl', totalFiles: 1, totalSize: 1, files: [] })
    emit('start-download', { taskUuid: '881161', savePath: '/dl', totalFiles: 1, totalSize: 1, files: [] })
    await flushPromises()
    const items = wrapper.get('[role="list"]').findAll('[role="listitem"]')
    expect(items.map((i) => i.attributes('data-task-uuid'))).toEqual(['881160', '881161'])
    // Native buttons: focus reaches each one with Tab, Enter and Space press it.
    const actions = items[0].findAll('button')
    expect(actions.map((b) => b.text())).toEqual(['暂停', '取消', '打开目录'])
    expect(actions.filter((b) => b.attributes('tabindex') === '-1' || b.attributes('disabled') !== undefined)).toEqual([])
    wrapper.unmount()
  })
})

describe('upload view', () => {
  it('a finished upload’s code is shown again after leaving and returning, until dismissed', async () => {
    const pinia = createPinia()
    const first = await mountAt(Upload, { path: '/upload', pinia })
    first.wrapper.unmount() // the user leaves while the upload runs
    const frame = await mountAt(Layout, { path: '/', pinia })
    emit('task-completed', '654321')
    await frame.router.push('/upload')
    await flushPromises()
    expect(frame.wrapper.get('[data-test="upload-command"]').element.value).toBe('vt download 654321')
    await frame.wrapper.get('[data-test="upload-dismiss"]').trigger('click')
    expect(frame.wrapper.find('[data-test="upload-command"]').exists()).toBe(false)
    frame.wrapper.unmount()
  })

  it('a running upload can be cancelled by its job id', async () => {
    answer('GetFileTree', () => ({ files: [{ relativePath: 'a', fullPath: '/s/a', size: 10 }], totalSize: 10 }))
    answer('StartUpload', { job_id: 'up-1' })
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/s'
    await wrapper.vm.startUpload()
    await flushPromises()
    await wrapper.get('[data-test="upload-cancel"]').trigger('click')
    await flushPromises()
    expect(callsOf('CancelUpload')).toEqual([['up-1']])
    expect(wrapper.vm.uploadTasks[0].status).toBe('exception')
    expect(wrapper.find('[data-test="upload-cancel"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a typed path that does not exist is named', async () => {
    answer('GetFileTree', reject('路径不存在: /no/such'))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/no/such'
    await wrapper.vm.startUpload()
    expect(toastTexts('error')).toEqual(['路径不存在: /no/such'])
    wrapper.unmount()
  })
})

describe('settings feedback', () => {
  it('each save shows "已保存" briefly; an invalid server address shows why and is not saved', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    answer('GetAppSettings', () => ({ server: 'https://s.example' }))
    answer('GetMaxConcurrency', { maxUpload: 5, maxDownload: 5 })
    const { wrapper } = await mountAt(Settings, { path: '/settings' })
    await wrapper.get('input[data-test="settings-server"]').setValue('not a url')
    await flushPromises()
    expect(callsOf('SaveAppSettings')).toEqual([])
    expect(wrapper.get('[data-test="settings-server-error"]').text()).toMatch(/http/)

    await wrapper.get('input[data-test="settings-server"]').setValue('https://mirror.example')
    await flushPromises()
    expect(callsOf('SaveAppSettings')).toHaveLength(1)
    expect(wrapper.find('[data-test="settings-server-error"]').exists()).toBe(false)
    expect(wrapper.get('[data-test="settings-saved"]').text()).toBe('已保存')
    await vi.advanceTimersByTimeAsync(2000)
    expect(wrapper.find('[data-test="settings-saved"]').exists()).toBe(false)
    wrapper.unmount()
  })
})

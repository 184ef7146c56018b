import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { createPinia } from 'pinia'
import { answer, reject, backend, callsOf, emit } from './fakeBridge.js'
import { boxAnswers, boxes, toastTexts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import TaskManagement from '@/views/TaskManagement.vue'
import TaskFiles from '@/views/TaskFiles.vue'
import Download from '@/views/Download.vue'
import { useDownloadsStore } from '@/stores/downloads.js'
import VerifyFolderDialog from '@/components/VerifyFolderDialog.vue'
import { useTaskStore } from '@/stores/task.js'
import { taskStatusDisplay } from '@/views/taskLogic.js'

const TASK = {
  id: 42,
  uuid: '731905',
  path: '/home/u/photos',
  status: 'completed',
  file_count: 3,
  file_size: 3072,
  created_at: '2024-05-01T10:00:00',
  updated_at: '2024-05-01T10:05:00',
  expire: '2099-01-01T00:00:00',
  other: { sep: '/', os_name: 'linux' },
}

function listAnswer(records = [TASK], count = 95) {
  return { page: 1, pages: 10, limit: 10, count, records }
}

const lastQuery = (method) => callsOf(method).at(-1)[0]

describe('task status display', () => {
  it('maps the service values', () => {
    expect(['completed', 'processing', 'failed', 'pending', 'complete'].map((s) => [taskStatusDisplay(s).type, taskStatusDisplay(s).text])).toEqual([
      ['success', '已完成'],
      ['primary', '进行中'],
      ['danger', '失败'],
      ['warning', '准备中'],
      ['info', '未知'],
    ])
  })
})

describe('TaskManagement', () => {
  it('queries on entry; a filter typed on page 3 queries page 3; reset goes back to page 1', async () => {
    answer('GetTaskList', () => listAnswer())
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    expect(lastQuery('GetTaskList')).toEqual({ path: '', uuid: '', status: '', page: 1, limit: 10 })
    expect(wrapper.vm.total).toBe(95)
    expect(wrapper.findAll('[data-test="task-row-uuid"]').map((c) => c.text())).toEqual(['731905'])

    wrapper.vm.onPageChange(3)
    await flushPromises()
    expect(lastQuery('GetTaskList').page).toBe(3)

    await wrapper.get('input[data-test="tasks-filter-path"]').setValue('pho')
    await flushPromises()
    expect(lastQuery('GetTaskList')).toEqual({ path: 'pho', uuid: '', status: '', page: 3, limit: 10 })

    await wrapper.get('[data-test="tasks-reset"]').trigger('click')
    await flushPromises()
    expect(lastQuery('GetTaskList')).toEqual({ path: '', uuid: '', status: '', page: 1, limit: 10 })

    wrapper.vm.onSizeChange(50)
    await flushPromises()
    expect(lastQuery('GetTaskList')).toMatchObject({ page: 1, limit: 50 })

    // The copied download command pasted into the ID filter looks up its code.
    await wrapper.get('input[data-test="tasks-filter-uuid"]').setValue('vt download 731905')
    await flushPromises()
    expect(lastQuery('GetTaskList')).toMatchObject({ uuid: '731905' })
    expect(wrapper.vm.filter.uuid).toBe('vt download 731905')
    wrapper.unmount()
  })

  it('shows the answer of the newest query even when an older one arrives later', async () => {
    const pending = []
    answer('GetTaskList', (filter) => new Promise((resolve) => pending.push({ filter, resolve })))
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    wrapper.vm.filter.path = 'a'
    wrapper.vm.query()
    wrapper.vm.filter.path = 'ab'
    wrapper.vm.query()
    pending[2].resolve(listAnswer([{ ...TASK, uuid: 'newest' }], 1))
    pending[1].resolve(listAnswer([{ ...TASK, uuid: 'older' }], 1))
    pending[0].resolve(listAnswer([{ ...TASK, uuid: 'first' }], 1))
    await flushPromises()
    expect(wrapper.vm.rows.map((r) => r.uuid)).toEqual(['newest'])
    expect(wrapper.vm.loading).toBe(false)
    wrapper.unmount()
  })

  it('a failed query keeps the rows and reports the error', async () => {
    answer('GetTaskList', () => listAnswer())
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    answer('GetTaskList', reject('unauthorized'))
    await wrapper.vm.query()
    expect(toastTexts('error')).toEqual(['获取任务列表失败: unauthorized'])
    expect(wrapper.vm.rows).toHaveLength(1)
    wrapper.unmount()
  })

  it('time cells: "刚刚" for a fresh creation, seconds for an expiry just past', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    const now = new Date('2024-06-15T12:00:00').getTime()
    vi.setSystemTime(now)
    const iso = (ms) => new Date(now + ms).toISOString()
    answer('GetTaskList', () => listAnswer([{ ...TASK, created_at: iso(-5000), updated_at: iso(-5000), expire: iso(-5000) }]))
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    const values = wrapper.findAll('[data-test="time-value"]')
    expect(values.map((v) => v.text())).toEqual(['刚刚', '刚刚', '5秒前'])
    expect(values[0].classes()).toContain('time-fresh')
    expect(values[2].classes()).toContain('time-expiring-soon')
    wrapper.unmount()
  })

  it('copies exactly "vt download " and the uuid', async () => {
    answer('GetTaskList', () => listAnswer())
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    await wrapper.get('[data-test="task-copy"]').trigger('click')
    await flushPromises()
    expect(backend.clipboard).toEqual(['vt download 731905'])
    expect(toastTexts('success')).toEqual(['复制成功'])
    wrapper.unmount()
  })

  it('a refused clipboard is not reported as copied', async () => {
    answer('GetTaskList', () => listAnswer())
    backend.clipboardResult = false
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    await wrapper.vm.copyCommand(TASK)
    expect(toastTexts('success')).toEqual([])
    expect(toastTexts('error')).toEqual(['复制失败'])
    wrapper.unmount()
  })

  it('opens the task files with the task in the store', async () => {
    answer('GetTaskList', () => listAnswer())
    const pinia = createPinia()
    const { wrapper, router } = await mountAt(TaskManagement, { path: '/task-management', pinia })
    await wrapper.get('[data-test="task-view-files"]').trigger('click')
    await flushPromises()
    expect(useTaskStore(pinia).currentTask).toEqual(TASK)
    expect(router.currentRoute.value.fullPath).toBe('/task-files/731905')
    wrapper.unmount()
  })

  it('deletes after confirmation and queries again; a cancelled box does nothing', async () => {
    answer('GetTaskList', () => listAnswer())
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    boxAnswers.push('cancel')
    await wrapper.vm.deleteTask(TASK)
    expect(callsOf('DeleteTask')).toEqual([])
    await wrapper.vm.deleteTask(TASK)
    await flushPromises()
    expect(boxes[1]).toMatchObject({ message: '确定要删除任务 731905 吗？', title: '确认删除', options: { type: 'warning' } })
    expect(callsOf('DeleteTask')).toEqual([[42]])
    expect(toastTexts('success')).toEqual(['任务删除成功'])
    expect(callsOf('GetTaskList')).toHaveLength(2)
    answer('DeleteTask', reject('删除任务失败: denied'))
    await wrapper.vm.deleteTask(TASK)
    expect(toastTexts('error')).toEqual(['删除任务失败: 删除任务失败: denied'])
    wrapper.unmount()
  })

  it('download dialog: fallback path, box, one start toast, no jump; the download view shows the row', async () => {
    answer('GetTaskList', () => listAnswer())
    answer('GetAppSettings', { default_download_path: '' })
    answer('GetDefaultDownloadDir', '/home/me/Downloads/Vantor')
    const { wrapper, router, pinia } = await mountAt(TaskManagement, { path: '/task-management' })
    useDownloadsStore(pinia).listen()
    const vm = wrapper.vm
    await vm.openDownloadDialog(TASK)
    expect(vm.dialog).toMatchObject({ visible: true, savePath: '/home/me/Downloads/Vantor', setDefault: false })

    boxAnswers.push('cancel')
    await vm.confirmDownload()
    expect(callsOf('StartDownloadTaskWithPath')).toEqual([])
    expect(vm.dialog.visible).toBe(true)

    answer('StartDownloadTaskWithPath', reject('timeout'))
    await vm.confirmDownload()
    expect(toastTexts('error')).toEqual(['启动下载失败: timeout'])
    expect(vm.dialog.visible).toBe(true)

    answer('StartDownloadTaskWithPath', {
      success: true,
      message: '下载任务已启动',
      download_id: 'download_17',
      task_uuid: '731905',
      file_name: '任务_731905',
      save_path: '/home/me/Downloads/Vantor',
    })
    vm.dialog.setDefault = true
    await vm.confirmDownload()
    await flushPromises()
    expect(boxes.at(-1)).toMatchObject({ message: '确定要开始下载任务 731905 吗？', title: '确认下载', options: { type: 'info' } })
    expect(callsOf('StartDownloadTaskWithPath').at(-1)).toEqual(['731905', '/home/me/Downloads/Vantor', true])
    expect(vm.dialog.visible).toBe(false)
    expect(router.currentRoute.value.name).toBe('TaskManagement')
    expect(toastTexts('success')).toEqual(['下载任务已开始: 任务_731905'])

    // The frame hears the start while the task list is shown; the download view shows the row.
    emit('start-download', { taskUuid: '731905', savePath: '/home/me/Downloads/Vantor/photos', totalFiles: 3, totalSize: 3072, files: [] })
    wrapper.unmount()
    const shown = await mountAt(Download, { path: '/download', pinia })
    expect(shown.wrapper.findAll('[data-test="download-task-row"]').map((r) => r.attributes('data-task-uuid'))).toEqual(['731905'])
    expect(toastTexts('success')).toEqual(['下载任务已开始: 任务_731905'])
    shown.wrapper.unmount()
  })

  it('a refused start shows its message and closes the dialog', async () => {
    answer('GetTaskList', () => listAnswer())
    answer('GetAppSettings', reject('x'))
    answer('GetDefaultDownloadDir', '/home/me/Downloads/Vantor')
    const { wrapper } = await mountAt(TaskManagement, { path: '/task-management' })
    await wrapper.vm.openDownloadDialog(TASK)
    expect(wrapper.vm.dialog.savePath).toBe('/home/me/Downloads/Vantor')
    answer('StartDownloadTaskWithPath', { success: false, message: '任务中没有找到文件' })
    await wrapper.vm.confirmDownload()
    answer('StartDownloadTaskWithPath', { success: false, message: '' })
    await wrapper.vm.openDownloadDialog(TASK)
    await wrapper.vm.confirmDownload()
    expect(toastTexts('error')).toEqual(['任务中没有找到文件', '启动下载失败'])
    expect(wrapper.vm.dialog.visible).toBe(false)
    wrapper.unmount()
  })
})

describe('TaskFiles', () => {
  const FILES = [
    { id: 1, name: 'a.txt', size: 10, file: true, dir: false, link: false, created_at: '', updated_at: '' },
    { id: 2, name: 'docs', size: 0, file: false, dir: true, link: false },
    { id: 3, name: 'ln', size: 0, file: false, dir: false, link: true },
  ]

  async function mountFiles() {
    const pinia = createPinia()
    const store = useTaskStore(pinia)
    store.setCurrentTask(TASK)
    answer('ViewTaskFiles', () => ({ count: 3, records: FILES }))
    answer('GetAppSettings', { default_download_path: '/dl' })
    return mountAt(TaskFiles, { path: '/task-files/731905', pinia })
  }

  it('after a reload (no current task) the code comes from the route and the task is looked up', async () => {
    answer('ViewTaskFiles', () => ({ count: 3, records: FILES }))
    answer('GetTaskList', () => ({ count: 2, records: [{ ...TASK, uuid: '731905' + '0' }, TASK] }))
    const { wrapper } = await mountAt(TaskFiles, { path: '/task-files/731905' })
    expect(toastTexts('error')).toEqual([])
    expect(lastQuery('ViewTaskFiles')).toMatchObject({ uuid: '731905', page: 1 })
    expect(lastQuery('GetTaskList')).toMatchObject({ uuid: '731905' })
    expect(wrapper.get('[data-test="task-files-stats"]').text()).toContain('3 KB')
    wrapper.unmount()
  })

  it('queries the current task and lists kinds, with a download button for regular files only', async () => {
    const { wrapper } = await mountFiles()
    expect(lastQuery('ViewTaskFiles')).toEqual({ status: '', name: '', file_type: '', uuid: '731905', page: 1, limit: 10 })
    expect(wrapper.get('[data-test="task-files-title"]').text()).toBe('📁 任务文件 - 731905')
    expect(wrapper.findAll('[data-test="task-file-download"]').map((b) => b.attributes('data-name'))).toEqual(['a.txt'])
    const text = wrapper.get('[data-test="task-files-table"]').text()
    expect(text).toContain('文件')
    expect(text).toContain('文件夹')
    expect(text).toContain('链接')
    expect(wrapper.get('[data-test="task-files-stats"]').text()).toContain('3 KB')
    wrapper.unmount()
  })

  it.each([
    ['confirm', true],
    ['cancel', false],
  ])('set-default box answered %s sends set_default %s', async (choice, flag) => {
    answer('StartDownloadTaskFile', { status: 'success', message: '下载任务已开始', download_id: 'download_9' })
    const { wrapper, router } = await mountFiles()
    const vm = wrapper.vm
    await vm.openDownloadDialog(FILES[0])
    vm.dialog.setDefault = true
    boxAnswers.push(choice)
    await vm.confirmDownload()
    await flushPromises()
    expect(boxes[0]).toMatchObject({
      title: '设置默认下载路径',
      options: { confirmButtonText: '设为默认', cancelButtonText: '仅此次使用', distinguishCancelAndClose: true },
    })
    const [[request]] = callsOf('StartDownloadTaskFile')
    expect(request).toEqual({ files: [FILES[0]], task: TASK, save_path: '/dl', set_default: flag })
    expect(toastTexts('success')).toEqual(['下载任务已创建: a.txt'])
    expect(router.currentRoute.value.path).toBe('/task-files/731905')
    expect(vm.dialog.visible).toBe(false)
    wrapper.unmount()
  })

  it('closing the set-default box abandons the download and closes the dialog', async () => {
    const { wrapper } = await mountFiles()
    const vm = wrapper.vm
    await vm.openDownloadDialog(FILES[0])
    vm.dialog.setDefault = true
    boxAnswers.push('close')
    await vm.confirmDownload()
    expect(callsOf('StartDownloadTaskFile')).toEqual([])
    expect(vm.dialog.visible).toBe(false)
    wrapper.unmount()
  })

  it('without the tick there is no box; another status is a failure', async () => {
    answer('StartDownloadTaskFile', { status: 'failed', message: 'nope' })
    const { wrapper } = await mountFiles()
    const vm = wrapper.vm
    await vm.openDownloadDialog(FILES[0])
    await vm.confirmDownload()
    expect(boxes).toHaveLength(0)
    expect(callsOf('StartDownloadTaskFile')[0][0].set_default).toBe(false)
    expect(toastTexts('error')).toEqual(['下载失败: nope'])
    answer('StartDownloadTaskFile', reject('gone'))
    await vm.openDownloadDialog(FILES[0])
    await vm.confirmDownload()
    expect(toastTexts('error')).toEqual(['下载失败: nope', '下载失败: gone'])
    wrapper.unmount()
  })
})

describe('VerifyFolderDialog', () => {
  const DIFFS = [
    { kind: 'missing', path: 'd/a.txt' },
    { kind: 'size', path: 'c.txt', local_size: 3, task_size: 16 },
    { kind: 'extra', path: 'x.tmp', local_type: 'file', local_size: 1 },
  ]
  const VERIFIED = {
    task_uuid: '731905',
    folder: '/dl/photos',
    entries: 7,
    matching: 5,
    differences: DIFFS,
    counts: [
      { kind: 'missing', count: 1 },
      { kind: 'size', count: 1 },
      { kind: 'extra', count: 1 },
    ],
  }

  it('checks the chosen folder, shows the differences with counts, and repairs them', async () => {
    answer('VerifyLocalFolder', () => VERIFIED)
    answer('RepairLocalFolder', () => ({
      before: VERIFIED,
      after: { ...VERIFIED, matching: 7, differences: [], counts: [] },
      files_fetched: 2,
      files_patched: 0,
      objects_fetched: 0,
      failures: [],
    }))
    answer('GetLastDownloadFolder', (uuid) => (uuid === '731905' ? '/dl' : ''))
    const { wrapper } = await mountAt(VerifyFolderDialog, { path: '/task-files/731905', props: { taskUuid: '731905' } })
    const vm = wrapper.vm
    await wrapper.get('[data-test="task-files-verify"]').trigger('click')
    await flushPromises()
    expect(vm.state.visible).toBe(true)
    // The folder the task was last downloaded to is offered first.
    expect(vm.state.folder).toBe('/dl')
    await vm.check()
    await flushPromises()
    expect(callsOf('VerifyLocalFolder')).toEqual([['731905', '/dl']])
    const table = document.querySelector('[data-test="verify-table"]')
    expect(table.textContent).toContain('d/a.txt')
    expect(table.textContent).toContain('大小不同')
    expect(document.querySelector('[data-test="verify-count-extra"]').textContent).toContain('多余 1')
    expect(document.querySelector('[data-test="verify-summary"]').textContent).toContain('7 个条目，5 个一致，共 3 处不同')

    vm.state.deleteExtra = true
    await vm.repair()
    await flushPromises()
    expect(callsOf('RepairLocalFolder')).toEqual([['731905', '/dl', true]])
    expect(document.querySelector('[data-test="verify-summary"]').textContent).toContain('7 个条目全部一致')
    expect(toastTexts('success')).toContain('修复完成')
    wrapper.unmount()
  })

  it('names the failure of a check', async () => {
    answer('VerifyLocalFolder', reject('文件夹不存在或无法打开: /nope: no such file or directory'))
    const { wrapper } = await mountAt(VerifyFolderDialog, { path: '/', props: { taskUuid: '731905' } })
    await wrapper.vm.open()
    wrapper.vm.state.folder = '/nope'
    await wrapper.vm.check()
    expect(toastTexts('error')).toEqual(['校验失败: 文件夹不存在或无法打开: /nope: no such file or directory'])
    expect(wrapper.vm.result).toBe(null)
    wrapper.unmount()
  })
})

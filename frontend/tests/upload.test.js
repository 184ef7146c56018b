import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, reject, backend, callsOf, emit, subscriberCount } from './fakeBridge.js'
import { boxAnswers, boxes, toastTexts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Upload from '@/views/Upload.vue'
import { buildPreviewTree, mergePaths, overallProgress, overallStatus, splitPaths } from '@/views/uploadLogic.js'

function file(relativePath, size = 10) {
  return { relativePath, fullPath: '/src/' + relativePath, size, isDir: false, modTime: '' }
}

function tree(files) {
  return {
    paths: ['/src'],
    task_uuid: '',
    files,
    uploadFiles: null,
    dirs: null,
    links: null,
    totalCount: files.length,
    totalSize: files.reduce((a, f) => a + f.size, 0),
    totalDirs: 0,
    totalLinks: 0,
  }
}

const nextFrame = () => new Promise((r) => setTimeout(r, 20))

describe('path list', () => {
  it('splits on ";" keeping non-blank pieces untrimmed', () => {
    expect(splitPaths(' /a ; ;;/b')).toEqual([' /a ', '/b'])
    expect(splitPaths(';  ;')).toEqual([])
    expect(splitPaths('')).toEqual([])
  })

  it('adds only new paths, exactly compared', () => {
    expect(mergePaths('/a;/b', ['/b', '/c', '/c'])).toEqual({ text: '/a;/b;/c', added: 1 })
    expect(mergePaths('/a;;', ['/a'])).toEqual({ text: '/a', added: 0 })
    expect(mergePaths('', ['/x/'])).toEqual({ text: '/x/', added: 1 })
  })
})

describe('preview tree', () => {
  it('nests on "/", puts directories first and sorts by name at each level', () => {
    const nodes = buildPreviewTree([
      file('z.txt', 1),
      file('b/y.txt', 2),
      file('a.txt', 3),
      file('b/c/x.txt', 4),
      file('b/a.txt', 5),
      file('d/e.txt', 6),
    ])
    const shape = (list) => list.map((n) => (n.children.length ? [n.name, shape(n.children)] : n.name))
    expect(shape(nodes)).toEqual([
      ['b', [['c', ['x.txt']], 'a.txt', 'y.txt']],
      ['d', ['e.txt']],
      'a.txt',
      'z.txt',
    ])
    const b = nodes[0]
    expect(b).toMatchObject({ id: 'b/y.txt_0', isDirectory: true, size: 0 })
    expect(b.children[0].children[0]).toMatchObject({ id: 'b/c/x.txt_2', isDirectory: false, size: 4 })
  })

  it('does not split backslash names and keeps only the first 100 files', () => {
    expect(buildPreviewTree([file('dir\\f.txt')]).map((n) => n.name)).toEqual(['dir\\f.txt'])
    const many = Array.from({ length: 150 }, (_, i) => file(`f${String(i).padStart(3, '0')}.txt`))
    expect(buildPreviewTree(many)).toHaveLength(100)
  })
})

describe('overall progress', () => {
  it.each([
    [[], 0, ''],
    [[{ progress: 50, status: '' }, { progress: 0, status: 'waiting' }], 25, ''],
    [[{ progress: 100, status: 'success' }, { progress: 100, status: 'success' }], 100, 'success'],
    [[{ progress: 100, status: 'success' }, { progress: 33, status: 'exception' }], 67, 'exception'],
    [[{ progress: 1, status: '' }, { progress: 2, status: '' }], 2, ''],
    // With sizes, bytes decide: the 4 MB file at 15 % outweighs the small one done.
    [[{ size: 4_000_000, progress: 15, status: '' }, { size: 1_000_000, progress: 100, status: 'success' }], 32, ''],
    [[{ size: 0, progress: 100, status: 'success' }, { size: 10, progress: 50, status: '' }], 50, ''],
  ])('rows %j -> %i %j', (rows, value, status) => {
    expect(overallProgress(rows)).toBe(value)
    expect(overallStatus(rows)).toBe(status)
  })
})

describe('Upload view', () => {
  it('adds a chosen folder once; the second time shows no toast', async () => {
    answer('SelectDirectories', ['/data/photos'])
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    await wrapper.get('[data-test="upload-select-folder"]').trigger('click')
    await flushPromises()
    await wrapper.get('[data-test="upload-select-folder"]').trigger('click')
    await flushPromises()
    expect(wrapper.vm.uploadConfig.uploadPaths).toBe('/data/photos')
    expect(toastTexts('success')).toEqual(['已添加 1 个路径'])
    wrapper.unmount()
  })

  it('reports a failed file dialog', async () => {
    answer('SelectFiles', reject('选择文件失败: dbus'))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    await wrapper.vm.selectFiles()
    expect(toastTexts('error')).toEqual(['选择文件失败'])
    wrapper.unmount()
  })

  it('takes a path carried from a drop elsewhere', async () => {
    const { wrapper } = await mountAt(Upload, { path: '/upload?filePath=%2Fx%2Fy.txt&fileName=y.txt' })
    expect(wrapper.vm.uploadConfig.uploadPaths).toBe('/x/y.txt')
    expect(toastTexts('success')).toEqual(['检测到拖拽文件: y.txt'])
    wrapper.unmount()
  })

  it('a text of only ";" and blanks scans nothing and says so', async () => {
    answer('GetFileTree', (req) => tree([]))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = ' ; ;'
    await wrapper.vm.startUpload()
    expect(callsOf('GetFileTree')).toEqual([[{ paths: [], skipHiddenFiles: true, excludePaths: [] }]])
    expect(toastTexts('warning')).toEqual(['没有找到符合条件的文件'])
    expect(boxes).toHaveLength(0)
    wrapper.unmount()
  })

  it('the confirm box says how much must be sent, by the back end\'s look at the files', async () => {
    const cases = [
      [{ known: true, sendSize: 512, totalSize: 1536 }, '即将上传 2 个文件，总大小 1.5 KB，其中 512 B 需要上传，是否继续？'],
      [{ known: true, sendSize: 0 }, '即将上传 2 个文件，总大小 1.5 KB，其中 0 B 需要上传，是否继续？'],
      [{ known: false, reason: '未知操作: reusable_files' }, '即将上传 2 个文件，总大小 1.5 KB，需要上传的大小未知，是否继续？'],
      [reject('the back end has no method GetUploadPreview'), '即将上传 2 个文件，总大小 1.5 KB，是否继续？'],
    ]
    for (const [preview, message] of cases) {
      boxes.length = 0
      const scan = tree([file('a.txt', 1024), file('sub/b.txt', 512)])
      answer('GetFileTree', () => scan)
      answer('GetUploadPreview', preview)
      boxAnswers.push('cancel')
      const { wrapper } = await mountAt(Upload, { path: '/upload' })
      wrapper.vm.uploadConfig.uploadPaths = '/src'
      await wrapper.vm.startUpload()
      await flushPromises()
      expect(callsOf('GetUploadPreview').at(-1)).toEqual([{ fileTree: scan }])
      expect(boxes[0].message).toBe(message)
      wrapper.unmount()
    }
  })

  it('scans, confirms, starts the upload with the scan result unchanged and follows progress', async () => {
    const scan = tree([file('a.txt', 1024), file('sub/b.txt', 512)])
    answer('GetFileTree', () => scan)
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    const vm = wrapper.vm
    vm.uploadConfig.uploadPaths = '/src'
    vm.uploadConfig.excludePaths = '*.log;tmp/*'
    await vm.startUpload()
    await flushPromises()

    expect(boxes[0]).toMatchObject({
      message: '即将上传 2 个文件，总大小 1.5 KB，是否继续？',
      title: '确认上传',
      options: { confirmButtonText: '开始上传', cancelButtonText: '取消', type: 'info' },
    })
    const [[start]] = callsOf('StartUpload')
    expect(start.fileTree).toBe(scan)
    expect(start.config).toEqual({ skipHiddenFiles: true, excludePaths: ['*.log', 'tmp/*'] })
    expect(vm.uploadTasks.map((r) => [r.name, r.progress, r.status])).toEqual([
      ['a.txt', 0, 'waiting'],
      ['sub/b.txt', 0, 'waiting'],
    ])
    expect(vm.isScanning).toBe(false)
    expect(vm.isUploading).toBe(true) // until the end: no second 开始上传 meanwhile
    await flushPromises()
    expect(wrapper.get('[data-test="upload-start"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-test="upload-state"]').text()).toBe('上传中')

    // Reports are applied on the next frame, the last one per file winning.
    for (let p = 1; p <= 40; p++) emit('reader-with-progress', { name: 'a.txt', percent: p }, { sign: 'x' })
    expect(vm.uploadTasks[0].progress).toBe(0)
    await nextFrame()
    await flushPromises()
    expect(vm.uploadTasks[0]).toMatchObject({ progress: 40, status: '' })

    emit('reader-with-progress', { name: 'sub/b.txt', percent: 100 })
    await nextFrame()
    await flushPromises()
    expect(vm.uploadTasks[1]).toMatchObject({ progress: 100, status: 'success' })
    // Weighted by bytes: 40 % of 1024 and all of 512 bytes.
    const overall = wrapper.get('[data-test="upload-overall"]')
    expect(overall.attributes('data-progress')).toBe('60')

    emit('task-completed', '654321')
    await flushPromises()
    expect(vm.taskUuid).toBe('654321')
    expect(vm.isUploading).toBe(false)
    expect(wrapper.get('[data-test="upload-state"]').text()).toBe('已完成')
    expect(vm.uploadConfig.uploadPaths).toBe('')
    expect(toastTexts('success')).toContain('所有文件上传完成！')
    expect(wrapper.get('[data-test="upload-command"]').element.value).toBe('vt download 654321')

    await wrapper.get('[data-test="upload-copy"]').trigger('click')
    await flushPromises()
    expect(backend.clipboard).toEqual(['vt download 654321'])
    expect(toastTexts('success')).toContain('复制成功')
    wrapper.unmount()
  })

  it('an upload that did not finish shows why, offers no command, and 继续上传 / 放弃 work', async () => {
    const scan = tree([file('a.txt', 10), file('b.txt', 10)])
    scan.paths = ['/src/a.txt', '/src/b.txt']
    answer('GetFileTree', () => scan)
    answer('DeleteTask', () => ({}))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    const vm = wrapper.vm
    vm.uploadConfig.uploadPaths = '/src/a.txt;/src/b.txt'
    await vm.startUpload()
    await flushPromises()
    emit('reader-with-progress', { name: 'a.txt', percent: 100 })
    await nextFrame()
    emit('upload-unfinished', {
      job_id: 'upload_1', state: 'failed', reason: '1 个文件未能上传: 上传文件失败', task_uuid: '222333',
      task_id: 42, finished: 1, failed: 1, paths: ['/src/a.txt', '/src/b.txt'],
    })
    await flushPromises()
    expect(wrapper.find('[data-test="upload-complete-card"]').exists()).toBe(false)
    expect(wrapper.find('[data-test="upload-command"]').exists()).toBe(false)
    const card = wrapper.get('[data-test="upload-unfinished-card"]')
    expect(card.text()).toContain('上传未完成')
    expect(card.get('[data-test="upload-unfinished-reason"]').text()).toBe('1 个文件未能上传: 上传文件失败')
    expect(vm.uploadTasks.map((r) => r.status)).toEqual(['success', 'exception'])

    // A task that never got registered has nothing to continue: the scan is sent again.
    emit('upload-unfinished', { state: 'failed', reason: '服务不可用', task_uuid: '', task_id: 0, paths: [] })
    await flushPromises()
    await wrapper.get('[data-test="upload-continue"]').trigger('click')
    await flushPromises()
    expect(callsOf('StartUpload')).toHaveLength(2)
    expect(callsOf('StartUpload')[1][0].fileTree.paths).toEqual(['/src/a.txt', '/src/b.txt'])
    emit('upload-unfinished', {
      job_id: 'upload_2', state: 'failed', reason: '1 个文件未能上传: 上传文件失败', task_uuid: '222333',
      task_id: 42, finished: 1, failed: 1, paths: ['/src/a.txt', '/src/b.txt'],
    })
    await flushPromises()

    // 继续上传 continues the registered task as itself, with rows from the scan.
    await wrapper.get('[data-test="upload-continue"]').trigger('click')
    await flushPromises()
    expect(callsOf('ResumeUpload')).toEqual([['222333']])
    expect(callsOf('StartUpload')).toHaveLength(2)
    expect(vm.uploadTasks.map((r) => [r.name, r.status])).toEqual([['a.txt', 'waiting'], ['b.txt', 'waiting']])
    expect(wrapper.find('[data-test="upload-unfinished-card"]').exists()).toBe(false)

    // 放弃 removes the unfinished task and its local record.
    emit('upload-unfinished', { state: 'cancelled', reason: '上传已取消', task_uuid: '222333', task_id: 42, paths: [] })
    await flushPromises()
    expect(wrapper.get('[data-test="upload-unfinished-card"]').attributes('data-state')).toBe('cancelled')
    await wrapper.get('[data-test="upload-abandon"]').trigger('click')
    await flushPromises()
    expect(callsOf('DeleteTask')).toEqual([[42]])
    expect(callsOf('DiscardInterruptedUpload')).toEqual([['222333']])
    expect(wrapper.find('[data-test="upload-unfinished-card"]').exists()).toBe(false)

    wrapper.unmount()
  })

  it('lists interrupted uploads at start; 继续 runs the task as any upload, 放弃 forgets it', async () => {
    const kept = (code, files) => ({
      taskUuid: code, paths: ['/src'], files: files.length, doneFiles: 1, totalSize: 20, fileTree: tree(files),
    })
    answer('ListInterruptedUploads', [kept('111222', [file('a.txt'), file('b.txt')]), kept('333444', [file('c.txt')])])
    answer('ResumeUpload', { success: true, message: '继续上传', taskUuid: '111222', job_id: 'upload_9' })
    answer('DiscardInterruptedUpload', { discarded: true })
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    await flushPromises()
    const vm = wrapper.vm
    const rows = () => wrapper.findAll('[data-test="interrupted-upload-row"]')
    expect(rows().map((r) => r.text().includes('111222'))).toEqual([true, false])

    await rows()[0].get('[data-test="interrupted-upload-resume"]').trigger('click')
    await flushPromises()
    expect(callsOf('ResumeUpload')).toEqual([['111222']])
    expect(rows()).toHaveLength(1)
    expect(vm.isUploading).toBe(true)
    expect(rows()[0].get('[data-test="interrupted-upload-resume"]').attributes('disabled')).toBeDefined()
    emit('reader-with-progress', { name: 'a.txt', percent: 100, job_id: 'upload_9' })
    await nextFrame()
    await flushPromises()
    expect(vm.uploadTasks.map((r) => [r.name, r.status])).toEqual([['a.txt', 'success'], ['b.txt', 'waiting']])
    emit('task-completed', '111222')
    await flushPromises()
    expect(vm.taskUuid).toBe('111222')

    await rows()[0].get('[data-test="interrupted-upload-discard"]').trigger('click')
    await flushPromises()
    expect(callsOf('DiscardInterruptedUpload')).toEqual([['333444']])
    expect(wrapper.find('[data-test="interrupted-uploads"]').exists()).toBe(false)
    wrapper.unmount()
  })

  it('a refused continuation keeps its row and says why', async () => {
    answer('ListInterruptedUploads', [{ taskUuid: '555666', paths: ['/x'], files: 1, doneFiles: 0, totalSize: 1 }])
    answer('ResumeUpload', reject('没有可继续的上传: 555666'))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    await flushPromises()
    await wrapper.get('[data-test="interrupted-upload-resume"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('[data-test="interrupted-upload-row"]')).toHaveLength(1)
    expect(toastTexts('error').join()).toContain('没有可继续的上传')
    expect(wrapper.vm.isUploading).toBe(false)
    wrapper.unmount()
  })

  it('rows sharing a name take the same progress', async () => {
    answer('GetFileTree', () => tree([file('same.txt'), { ...file('same.txt'), fullPath: '/other/same.txt' }]))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/src;/other'
    await wrapper.vm.startUpload()
    emit('reader-with-progress', { name: 'same.txt', percent: 100 })
    wrapper.vm.flushProgress()
    expect(wrapper.vm.uploadTasks.map((r) => r.status)).toEqual(['success', 'success'])
    wrapper.unmount()
  })

  it('a closed or cancelled box ends with "取消上传"', async () => {
    answer('GetFileTree', () => tree([file('a.txt')]))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/src'
    for (const a of ['cancel', 'close']) {
      boxAnswers.push(a)
      await wrapper.vm.startUpload()
    }
    expect(toastTexts('info')).toEqual(['取消上传', '取消上传'])
    expect(callsOf('StartUpload')).toEqual([])
    expect(wrapper.vm.uploadTasks).toEqual([])
    wrapper.unmount()
  })

  it('shows the scan limit message as an upload failure', async () => {
    answer('GetFileTree', reject('文件数量超过限制: 5000'))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/big'
    await wrapper.vm.startUpload()
    expect(toastTexts('error')).toEqual(['上传失败: 文件数量超过限制: 5000'])
    expect(wrapper.vm.isScanning).toBe(false)
    wrapper.unmount()
  })

  it('a refused start marks every unfinished row failed', async () => {
    answer('GetFileTree', () => tree([file('a.txt'), file('b.txt')]))
    answer('StartUpload', reject('bad request'))
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/src'
    emit('reader-with-progress', { name: 'b.txt', percent: 100 }) // before rows exist: ignored
    const run = wrapper.vm.startUpload()
    await run
    expect(toastTexts('error')).toEqual(['上传失败: bad request'])
    expect(wrapper.vm.uploadTasks.map((r) => r.status)).toEqual(['exception', 'exception'])
    wrapper.unmount()
  })

  it('150 scanned files: the tree shows 100, tags and notice say 150', async () => {
    const files = Array.from({ length: 150 }, (_, i) => file(`f${String(i).padStart(3, '0')}.txt`, 1))
    const names = ['.git', '.env', '.a', '.b', '.c']
    answer('GetFileTree', () => ({ ...tree(files), hiddenLeftOut: { dirs: 1, files: 6, names } }))
    boxAnswers.push('cancel')
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/src'
    await wrapper.vm.startUpload()
    await flushPromises()
    expect(wrapper.get('[data-test="upload-hidden-left-out"]').text()).toBe('已跳过 7 个隐藏项: .git、.env、.a、.b、.c 等')
    expect(wrapper.vm.previewTree).toHaveLength(100)
    expect(wrapper.findAll('[data-test="upload-tree"] .el-tree-node')).toHaveLength(100)
    expect(wrapper.get('[data-test="upload-preview-count"]').text()).toBe('150 个文件')
    expect(wrapper.get('[data-test="upload-summary"]').text()).toContain('文件数量: 150 个')
    expect(wrapper.get('[data-test="upload-too-many"]').text()).toContain(
      '为了性能考虑，树形视图仅显示前100个文件。总共有 150 个文件。',
    )
    wrapper.unmount()
  })

  it('"清空" empties the paths and hides the preview', async () => {
    answer('GetFileTree', () => tree([file('a.txt')]))
    boxAnswers.push('cancel')
    const { wrapper } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/src'
    await wrapper.vm.startUpload()
    await flushPromises()
    expect(wrapper.find('[data-test="upload-preview"]').exists()).toBe(true)
    await wrapper.get('[data-test="upload-clear"]').trigger('click')
    expect(wrapper.vm.uploadConfig.uploadPaths).toBe('')
    expect(wrapper.find('[data-test="upload-preview"]').exists()).toBe(false)
    expect(toastTexts('info')).toContain('已清空所有路径')
    wrapper.unmount()
  })

  it('leaving the view during an upload and coming back shows it running, with what came meanwhile', async () => {
    answer('GetFileTree', () => tree([file('big.iso', 2 * 1024 ** 3), ...Array.from({ length: 400 }, (_, i) => file(`t/${i}`, 1024))]))
    answer('StartUpload', { job_id: 'job_7' })
    const { wrapper, pinia } = await mountAt(Upload, { path: '/upload' })
    wrapper.vm.uploadConfig.uploadPaths = '/src'
    await wrapper.vm.startUpload()
    await flushPromises()
    wrapper.unmount()
    expect(subscriberCount('reader-with-progress')).toBe(1) // the store keeps listening

    for (let i = 0; i < 400; i++) emit('reader-with-progress', { name: `t/${i}`, percent: 100 })
    emit('reader-with-progress', { name: 'big.iso', percent: 50 })
    const back = await mountAt(Upload, { path: '/upload', pinia })
    back.wrapper.vm.flushProgress()
    await flushPromises()
    const w = back.wrapper
    expect(w.vm.uploadConfig.uploadPaths).toBe('/src')
    expect(w.get('[data-test="upload-overall"]').attributes('data-progress')).toBe('50') // by bytes
    expect(w.get('[data-test="upload-bytes"]').text()).toBe('1 GB / 2 GB')
    // The moving row first, ahead of 400 finished ones.
    expect(w.findAll('[data-test="upload-progress-row"]')[0].attributes('data-name')).toBe('big.iso')
    answer('CancelUpload', { success: true })
    await w.get('[data-test="upload-cancel"]').trigger('click')
    await flushPromises()
    expect(callsOf('CancelUpload')).toEqual([['job_7']])
    expect(w.get('[data-test="upload-state"]').text()).toBe('已取消')
    expect(w.find('[data-test="upload-outcome"]').exists()).toBe(true)
    await w.get('[data-test="upload-restart"]').trigger('click')
    await flushPromises()
    expect(callsOf('StartUpload')).toHaveLength(2)
    expect(callsOf('StartUpload')[1][0]).toEqual(callsOf('StartUpload')[0][0])
    expect(w.get('[data-test="upload-state"]').text()).toBe('上传中')
    w.unmount()
  })
})

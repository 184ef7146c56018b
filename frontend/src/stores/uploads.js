import { defineStore } from 'pinia'
import { computed, reactive, ref, shallowRef, toRaw } from 'vue'
import { uploadService } from '@/services/transfersService.js'
import { tasksService } from '@/services/tasksService.js'
import { DISCARD_ASK_BYTES } from '@/stores/downloads.js'
import { toast, confirmBox } from '@/ui/notify.js'
import { errorText, isBoxDismissal } from '@/utils/errors.js'
import { uploadFileSize } from '@/utils/fileSize.js'
import { createFrameBatcher } from '@/utils/frameBatch.js'
import { createSpeedMeter, formatSpeed, timeLeftText } from '@/views/downloadLogic.js'
import { makeRows, overallProgress, overallStatus } from '@/views/uploadLogic.js'

const SPEED_TICK_MS = 1000

function clampPercent(value) {
  const n = Number(value)
  if (!Number.isFinite(n)) return 0
  return Math.min(100, Math.max(0, n))
}

// Moving rows first, then failed ones, then those waiting, the finished last; each group in
// the order of the scan.
function rank(row) {
  if (row.status === 'exception') return 1
  if (row.status === 'success') return 3
  return row.progress > 0 ? 0 : 2
}

// The page's upload: the form as the user left it, the rows of the running (or last) upload with
// their progress, its job id for cancelling, bytes, speed and time left, and the code of the last
// finished upload until the user dismisses it. It lives as long as the page, so leaving the
// upload view while an upload runs loses nothing, and the sidebar can show it.
export const useUploadsStore = defineStore('uploads', () => {
  const config = reactive({ uploadPaths: '', skipHiddenFiles: true, excludePaths: '' })
  const finishedCode = ref('')
  // An upload that ended failed or cancelled ("upload-unfinished"): its reason, its chosen paths and
  // its task, until dismissed; its code is never offered.
  const unfinished = ref(null)
  const rows = ref([])
  // The rows in display order, rebuilt once per applied batch (not on every row change).
  const ordered = shallowRef([])
  const overall = shallowRef({ value: 0, status: '' })
  const jobId = ref('')
  // 'idle' | 'running' | 'cancelled' | 'failed' | 'finished'
  const state = ref('idle')
  const figures = shallowRef({ doneBytes: 0, totalBytes: 0, bytesPerSecond: 0, speed: '0 KB/s', timeLeft: '' })
  // True while the running upload is one the back end listed and this page did not start (the
  // page was reloaded meanwhile): it has no rows, and its bytes come from the list.
  const adopted = ref(false)
  // What was sent to StartUpload, for 重新上传 after a cancel; { resume, fileTree } for a task
  // continued through ResumeUpload.
  let lastRequest = null
  let rowsByName = new Map()
  let meter = createSpeedMeter()
  let speedTimer = null
  let offs = null

  function doneBytes(list) {
    let done = 0
    let total = 0
    for (const r of list) {
      const size = Number(r.size) || 0
      total += size
      done += (size * clampPercent(r.progress)) / 100
    }
    return { done, total }
  }

  function refresh() {
    const list = toRaw(rows.value)
    overall.value = { value: overallProgress(list), status: overallStatus(list) }
    const sorted = list.map((r, i) => [rank(r), i, r])
    sorted.sort((a, b) => a[0] - b[0] || a[1] - b[1])
    ordered.value = sorted.map((x) => rows.value[x[1]])
    if (adopted.value) {
      const f = figures.value
      overall.value = { value: f.totalBytes > 0 ? Math.round((f.doneBytes / f.totalBytes) * 100) : 0, status: '' }
      return
    }
    const { done, total } = doneBytes(list)
    figures.value = { ...figures.value, doneBytes: done, totalBytes: total }
  }

  function tick() {
    if (state.value !== 'running') {
      stopTimer()
      return
    }
    // An upload taken over from the back end's list is measured as the list is read (adopt).
    const rate = adopted.value ? meter.rate : meter.sample(figures.value.doneBytes, Date.now())
    figures.value = {
      ...figures.value,
      bytesPerSecond: rate,
      speed: formatSpeed(rate),
      timeLeft: timeLeftText(figures.value.doneBytes, figures.value.totalBytes, rate),
    }
  }

  function stopTimer() {
    if (speedTimer !== null) clearInterval(speedTimer)
    speedTimer = null
  }

  function setRows(list) {
    rows.value = list
    rowsByName = new Map()
    for (const row of rows.value) {
      const same = rowsByName.get(row.name)
      if (same) same.push(row)
      else rowsByName.set(row.name, [row])
    }
    refresh()
  }

  // Progress events are applied once per frame; only the last report per name in a frame matters.
  const progressBatch = createFrameBatcher((entries) => {
    const latest = new Map()
    for (const entry of entries) latest.set(entry.name, entry.percent)
    for (const [name, percent] of latest) {
      const same = rowsByName.get(name)
      if (!same) continue
      const value = clampPercent(percent)
      for (const row of same) {
        row.progress = value
        row.status = value >= 100 ? 'success' : ''
      }
    }
    refresh()
  })

  // A new upload of these rows; reports still queued for the previous rows must not touch them.
  function begin(newRows, request) {
    progressBatch.dispose()
    adopted.value = false
    finishedCode.value = ''
    unfinished.value = null
    jobId.value = ''
    lastRequest = request
    setRows(newRows)
    state.value = 'running'
    meter = createSpeedMeter()
    meter.sample(0, Date.now())
    figures.value = { ...figures.value, bytesPerSecond: 0, speed: '0 KB/s', timeLeft: '' }
    if (speedTimer === null) speedTimer = setInterval(tick, SPEED_TICK_MS)
  }

  function setJob(id) {
    if (typeof id === 'string' && id !== '' && state.value === 'running') jobId.value = id
  }

  function endAs(next) {
    progressBatch.flush()
    if (next !== 'finished') for (const row of rows.value) if (row.status !== 'success') row.status = 'exception'
    state.value = next
    jobId.value = ''
    stopTimer()
    figures.value = { ...figures.value, bytesPerSecond: 0, speed: '0 KB/s', timeLeft: '' }
    refresh()
  }

  const fail = () => endAs('failed')

  // Asks first when more than a few MB were sent. Resolves to false when the user kept the upload.
  async function confirmCancel() {
    const { doneBytes: sent, totalBytes: total } = figures.value
    if (sent < DISCARD_ASK_BYTES) return true
    try {
      await confirmBox(
        `正在上传 ${uploadFileSize(total)}，已发送 ${uploadFileSize(Math.round(sent))}；取消后这次上传不会完成，它的代码不能使用（已发送的文件留在服务上，重新上传时不再发送）。确定取消吗？`,
        '取消上传',
        { confirmButtonText: '取消上传', cancelButtonText: '继续上传', type: 'warning' },
      )
      return true
    } catch (action) {
      if (!isBoxDismissal(action)) console.error('取消上传确认失败:', action)
      return false
    }
  }

  async function cancel() {
    if (!(await confirmCancel())) return
    if (state.value !== 'running' || !jobId.value) return
    try {
      await uploadService.cancelUpload(jobId.value)
      endAs('cancelled')
      toast.info('已取消上传')
    } catch (err) {
      console.error('取消上传失败:', err)
      toast.error('取消上传失败: ' + errorText(err))
    }
  }

  const canRestart = () => lastRequest !== null && (state.value === 'cancelled' || state.value === 'failed')

  // An upload whose task was registered but not completed, continued as the same task (the same
  // code): its rows come from the tree it registered, or are the current ones when that is not at
  // hand. False when the back end refused.
  async function resumeTask(taskUuid, fileTree) {
    const files = Array.isArray(fileTree?.files) ? fileTree.files : null
    const fresh = files ? makeRows(files) : rows.value.map((r) => ({ ...r, progress: 0, status: 'waiting' }))
    begin(fresh, { resume: taskUuid, fileTree: fileTree ?? null })
    try {
      const started = await uploadService.resumeUpload(taskUuid)
      setJob(started?.job_id)
      return true
    } catch (err) {
      console.error('继续上传失败:', err)
      toast.error('继续上传失败: ' + errorText(err))
      fail()
      return false
    }
  }

  // The same scan sent again: files the service holds already are not sent twice. A continued
  // task is continued again.
  async function restart() {
    if (!canRestart()) return
    const request = lastRequest
    if (request.resume) {
      await resumeTask(request.resume, request.fileTree)
      return
    }
    const fresh = rows.value.map((r) => ({ ...r, progress: 0, status: 'waiting' }))
    begin(fresh, request)
    try {
      const started = await uploadService.startUpload(request)
      setJob(started?.job_id)
    } catch (err) {
      console.error('上传过程中发生错误:', err)
      toast.error('上传失败: ' + errorText(err))
      fail()
    }
  }

  function onReaderProgress(entry, object) {
    console.log('reader-with-progress:', entry, object)
    if (!entry || typeof entry !== 'object') return
    if (typeof entry.job_id === 'string' && entry.job_id && !jobId.value && state.value === 'running') jobId.value = entry.job_id
    progressBatch.push({ name: entry.name, percent: entry.percent })
  }

  function setFinished(uuid) {
    finishedCode.value = uuid === undefined || uuid === null ? '' : String(uuid)
    if (finishedCode.value) unfinished.value = null
  }

  function onUnfinished(info) {
    console.log('upload-unfinished:', info)
    if (!info || typeof info !== 'object') return
    finishedCode.value = ''
    unfinished.value = {
      state: info.state === 'cancelled' ? 'cancelled' : 'failed',
      reason: typeof info.reason === 'string' ? info.reason : '',
      taskUuid: typeof info.task_uuid === 'string' ? info.task_uuid : '',
      taskId: Number.isInteger(info.task_id) ? info.task_id : 0,
      paths: Array.isArray(info.paths) ? info.paths.filter((p) => typeof p === 'string' && p !== '') : [],
      finished: Number.isFinite(info.finished) ? info.finished : 0,
      failed: Number.isFinite(info.failed) ? info.failed : 0,
    }
    if (state.value === 'running') endAs(unfinished.value.state)
  }

  // 继续上传: a registered task is continued as the same task; one that never got registered is
  // sent again (what the service holds is not sent twice).
  function continueUnfinished() {
    const info = unfinished.value
    if (info && info.taskUuid) return resumeTask(info.taskUuid, lastRequest?.fileTree)
    return restart()
  }

  // The local record of a task given up; the task itself is the caller's business.
  async function forgetInterrupted(taskUuid) {
    try {
      await uploadService.discardInterrupted(taskUuid)
    } catch (err) {
      console.error('删除上传记录失败:', err)
    }
  }

  // 放弃: the unfinished task is removed from the service, and the card goes.
  async function abandon() {
    const info = unfinished.value
    try {
      if (info && info.taskId) await tasksService.deleteTask(info.taskId)
      if (info && info.taskUuid) await forgetInterrupted(info.taskUuid)
      unfinished.value = null
      toast.info('已放弃未完成的上传')
    } catch (err) {
      console.error('放弃上传失败:', err)
      toast.error('放弃上传失败: ' + errorText(err))
    }
  }

  function onTaskCompleted(uuid) {
    console.log('task-completed:', uuid)
    progressBatch.flush()
    setFinished(uuid)
    if (state.value === 'running') {
      endAs('finished')
      toast.success('所有文件上传完成！')
      config.uploadPaths = ''
    }
  }

  function dismiss() {
    finishedCode.value = ''
    unfinished.value = null
  }

  // The frame listens for the whole page's lifetime; a view shown without the frame (tests)
  // starts it too. Idempotent.
  function start() {
    if (!offs)
      offs = [
        uploadService.onProgress(onReaderProgress),
        uploadService.onTaskCompleted(onTaskCompleted),
        uploadService.onUnfinished(onUnfinished),
      ]
    return stop
  }

  function stop() {
    if (offs) offs.forEach((off) => off && off())
    offs = null
    progressBatch.dispose()
    stopTimer()
  }

  // An upload the back end lists (ListTransfers). This page's own is left to its events; a running
  // one it does not know, while none of its own runs, is shown as the running upload (bytes, speed,
  // 取消上传; its end still arrives as events). True while it is such an upload still running.
  function adopt(t) {
    const live = t.state === 'running' || t.state === 'paused'
    const mine = state.value === 'running' && !adopted.value
    if (mine || (!adopted.value && !live)) return false
    if (adopted.value && jobId.value !== t.id) return false
    const done = Math.max(0, Number(t.done_bytes) || 0)
    const total = Math.max(0, Number(t.total_bytes) || 0)
    if (!adopted.value) {
      progressBatch.dispose()
      finishedCode.value = ''
      unfinished.value = null
      lastRequest = null
      setRows([])
      adopted.value = true
      jobId.value = t.id
      state.value = 'running'
      meter = createSpeedMeter()
      meter.sample(done, Date.now())
      if (speedTimer === null) speedTimer = setInterval(tick, SPEED_TICK_MS)
    }
    if (state.value !== 'running') return false
    figures.value = { ...figures.value, doneBytes: Math.max(figures.value.doneBytes, done), totalBytes: total }
    meter.sample(figures.value.doneBytes, Date.now())
    refresh()
    // It ended without this page hearing the end: the list's word stands.
    if (!live) endAs(t.state === 'finished' ? 'finished' : t.state === 'cancelled' ? 'cancelled' : 'failed')
    return live
  }

  // What the sidebar shows of the running upload.
  const summary = computed(() => {
    const running = state.value === 'running'
    const f = figures.value
    return {
      count: running ? 1 : 0,
      doneBytes: running ? f.doneBytes : 0,
      totalBytes: running ? f.totalBytes : 0,
      bytesPerSecond: running ? f.bytesPerSecond : 0,
    }
  })

  return {
    config,
    finishedCode,
    unfinished,
    continueUnfinished,
    resumeTask,
    abandon,
    rows,
    ordered,
    overall,
    jobId,
    state,
    figures,
    summary,
    adopted,
    adopt,
    begin,
    setJob,
    fail,
    cancel,
    restart,
    canRestart,
    setFinished,
    dismiss,
    start,
    stop,
    flushProgress: () => progressBatch.flush(),
  }
})

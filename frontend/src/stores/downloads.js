import { defineStore } from 'pinia'
import { computed } from 'vue'
import { downloadService } from '@/services/transfersService.js'
import { useSettingsStore } from '@/stores/settings.js'
import { useThroughputStore } from '@/stores/throughput.js'
import { choosePolicy } from '@/stores/conflictPrompt.js'
import { toast, confirmBox } from '@/ui/notify.js'
import { answerErrorText, errorText, isBoxDismissal } from '@/utils/errors.js'
import { downloadFileSize } from '@/utils/fileSize.js'
import { formatSpeed } from '@/views/downloadLogic.js'
import { downloadState, isActive, useDownloadRows } from '@/views/downloadRows.js'

// Received data below this is not worth a question before a cancel throws it away.
export const DISCARD_ASK_BYTES = 8 * 1024 * 1024

// Every download of this page's lifetime, whichever view started it: the frame listens to the
// back end's events from start to end, views start and steer downloads through the actions here,
// and the download view, the sidebar and the close question read the same rows.
export const useDownloadsStore = defineStore('downloads', () => {
  const throughput = useThroughputStore()
  const rows = useDownloadRows({ onFinished: (bytes, ms) => throughput.record(bytes, ms) })
  const { downloadTasks, currentTaskFiles, filesTaskUuid } = rows
  // Task code -> what the page asked for, until the back end's start record arrives.
  const launches = new Map()
  let offs = null

  function onStart(payload) {
    const uuid = payload?.taskUuid
    const launch = launches.get(uuid) ?? null
    launches.delete(uuid)
    rows.onStartDownload(payload, launch)
  }

  // Idempotent: the frame starts listening for the page's lifetime; a view shown without the
  // frame (tests) starts it too.
  function listen() {
    if (offs) return stop
    offs = [
      downloadService.onStart(onStart),
      downloadService.onProgress(rows.onDownloadProgress),
      downloadService.onCompleted(rows.onDownloadCompleted),
    ]
    return stop
  }

  function stop() {
    if (offs) offs.forEach((off) => off && off())
    offs = null
    rows.dispose()
  }

  async function begin(uuid, launch, ask, call) {
    const { policy, abandoned } = await ask()
    if (abandoned) return { abandoned: true }
    launches.set(uuid, launch)
    let answer
    try {
      answer = (await call(policy)) || {}
    } catch (err) {
      launches.delete(uuid)
      throw err
    }
    return { answer }
  }

  // A whole task into savePath. Resolves to { answer } (the back end's record; `success` false
  // is a refusal) or { abandoned } when the user backed out of the conflict question; rejects
  // with the back end's error text. The one start toast is given here.
  async function startTask({ uuid, savePath, setDefault = false, name = '' }) {
    const code = String(uuid ?? '')
    const launch = { kind: 'task', uuid: code, savePath, name, restart: { uuid: code, savePath, name } }
    const out = await begin(
      code,
      launch,
      () => choosePolicy(code, savePath),
      (policy) => downloadService.startWithPath(code, savePath, setDefault, policy),
    )
    if (out.abandoned) return out
    const answer = out.answer
    if (answer.success === true) {
      if (setDefault) useSettingsStore().patch({ default_download_path: savePath })
      if (answer.file_name && !name) launch.name = String(answer.file_name)
      toast.success('下载任务已开始: ' + (name || answer.file_name || code))
    } else {
      launches.delete(code)
    }
    return out
  }

  // One entry of a task (the task files view's download). Same answers as startTask, with the
  // back end's `status` "success" as the sign of a start.
  async function startFile({ task, entry, savePath, setDefault = false }) {
    const code = String(task?.uuid ?? '')
    const name = String(entry?.name ?? '')
    const launch = { kind: 'file', uuid: code, savePath, name, restart: null }
    const request = { files: [entry], task, save_path: savePath, set_default: setDefault }
    launch.restart = { file: { task, entry, savePath } }
    const out = await begin(
      code,
      launch,
      () => choosePolicy(code, savePath, name),
      (policy) => downloadService.startFile(request, policy),
    )
    if (out.abandoned) return out
    if (out.answer.status === 'success') toast.success('下载任务已创建: ' + name)
    else launches.delete(code)
    return out
  }

  async function control(row, call, verb, apply) {
    rows.flushProgress()
    try {
      await call(row.taskUuid)
      apply()
      toast.info(`${verb}下载 ${row.name}`)
    } catch (err) {
      console.error(`${verb}下载失败:`, err)
      toast.error(`${verb}下载失败: ` + errorText(err))
    }
  }

  const pause = (row) =>
    control(row, downloadService.pause, '暂停', () => {
      row.status = 'paused'
      row.currentFile = null
    })
  const resume = (row) => control(row, downloadService.resume, '继续', () => (row.status = ''))

  // Asks first when the cancel would throw away more than a few MB of received data. Resolves
  // to false when the user kept the download.
  async function confirmDiscard(row) {
    const received = Number(row.receivedBytes) || 0
    if (received < DISCARD_ASK_BYTES) return true
    try {
      await confirmBox(
        `正在下载 ${downloadFileSize(Number(row.size) || received)}，已下载 ${downloadFileSize(received)}；取消将停止下载，未完成的文件不会保留。确定取消吗？`,
        '取消下载',
        { confirmButtonText: '取消下载', cancelButtonText: '继续下载', type: 'warning' },
      )
      return true
    } catch (action) {
      if (!isBoxDismissal(action)) console.error('取消下载确认失败:', action)
      return false
    }
  }

  // A running or paused download is stopped (its row then shows what was kept); an ended row
  // only leaves the list.
  async function cancel(row) {
    if (!isActive(row)) {
      dismiss(row)
      return
    }
    if (!(await confirmDiscard(row))) return
    await control(row, downloadService.cancel, '取消', () => {})
  }

  function dismiss(row) {
    rows.removeRow(row)
  }

  async function retry(row) {
    try {
      const answer = (await downloadService.retryFailed(row.taskUuid)) || {}
      if (answer.success === false) toast.error('重试失败: ' + answerErrorText(answer))
      else toast.success('正在重试失败的文件: ' + row.name)
    } catch (err) {
      console.error('重试失败:', err)
      toast.error('重试失败: ' + errorText(err))
    }
  }

  // 重新开始 of a cancelled download, with what the page asked for the first time.
  async function restart(row) {
    const again = row.launch?.restart
    if (!again) return
    try {
      const out = again.file
        ? await startFile({ task: again.file.task, entry: again.file.entry, savePath: again.file.savePath })
        : await startTask({ uuid: again.uuid, savePath: again.savePath, name: again.name })
      const answer = out.answer
      if (answer && answer.success !== true && answer.status !== 'success')
        toast.error('下载失败: ' + answerErrorText(answer))
    } catch (err) {
      console.error('重新开始下载失败:', err)
      toast.error('启动下载失败: ' + errorText(err))
    }
  }

  const active = computed(() => downloadTasks.value.filter(isActive))
  // What the sidebar shows: how many run, bytes of all of them, their speed together.
  const summary = computed(() => {
    let done = 0
    let total = 0
    let rate = 0
    let paused = 0
    for (const r of active.value) {
      done += Number(r.receivedBytes) || 0
      total += Number(r.size) || 0
      if (downloadState(r) === 'running') rate += Number(r.bytesPerSecond) || 0
      else paused += 1
    }
    return { count: active.value.length, paused, doneBytes: done, totalBytes: total, bytesPerSecond: rate, speed: formatSpeed(rate) }
  })
  // Bytes of running downloads that a window close would stop.
  const unfinishedBytes = computed(() => active.value.reduce((n, r) => n + (Number(r.size) || 0), 0))

  return {
    downloadTasks,
    currentTaskFiles,
    filesTaskUuid,
    active,
    summary,
    unfinishedBytes,
    listen,
    stop,
    startTask,
    startFile,
    pause,
    resume,
    cancel,
    dismiss,
    retry,
    restart,
    adopt: rows.adoptRow,
    onApiError: rows.onApiError,
    flushProgress: rows.flushProgress,
  }
})

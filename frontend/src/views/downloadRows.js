// The running and ended downloads and the file table of the newest one, kept true by the back
// end's events: progress, bytes and speed by bytes, entry counts that end at the total, one state
// per download (running, paused, cancelled, failed, finished) that the card, its rows and the
// sidebar all read.
import { ref } from 'vue'
import { toast } from '@/ui/notify.js'
import { recordErrorText } from '@/utils/errors.js'
import { createFrameBatcher } from '@/utils/frameBatch.js'
import {
  RUNNING_STATUSES,
  bytesPercent,
  createSpeedMeter,
  formatSpeed,
  isPresent,
  rowFromStartEvent,
  timeLeftText,
  toPercent,
} from '@/views/downloadLogic.js'
import { completionSummary } from '@/views/downloadCompletion.js'

const SPEED_TICK_MS = 1000

function count(value) {
  const n = Number(value)
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0
}

// A row's one state, from its status field: 'running' | 'paused' | 'cancelled' | 'failed' | 'finished'.
export function downloadState(row) {
  switch (row?.status) {
    case 'paused':
      return 'paused'
    case 'cancelled':
      return 'cancelled'
    case 'exception':
      return 'failed'
    case 'success':
      return 'finished'
    default:
      return 'running'
  }
}

export const DOWNLOAD_STATE_TEXT = {
  running: '下载中',
  paused: '已暂停',
  cancelled: '已取消',
  failed: '失败',
  finished: '已完成',
}

export const isActive = (row) => ['running', 'paused'].includes(downloadState(row))

// onFinished(bytes, ms) hears each download that finished whole, for throughput estimates.
export function useDownloadRows({ onFinished = () => {} } = {}) {
  const downloadTasks = ref([])
  const currentTaskFiles = ref([])

  // The task whose entries the file table shows, and a name -> first row index.
  const filesTaskUuid = ref(null)
  let fileIndex = new Map()
  // Per task: byte and entry bookkeeping that the display does not need to watch.
  const tallies = new Map()
  let speedTimer = null

  function tallyOf(taskUuid) {
    let t = tallies.get(taskUuid)
    if (!t) {
      t = { done: new Set(), doneBytes: 0, partial: new Map(), meter: createSpeedMeter(), startedAt: Date.now() }
      tallies.set(taskUuid, t)
    }
    return t
  }

  const findRow = (taskUuid) => downloadTasks.value.find((r) => r.taskUuid === taskUuid)

  // Entry sizes from the start record, for reports that do not carry them.
  const entrySizes = new Map()

  function setFiles(files, taskUuid) {
    currentTaskFiles.value = files.map((f) => ({ ...(f && typeof f === 'object' ? f : {}), status: 'waiting', progress: 0 }))
    filesTaskUuid.value = taskUuid
    fileIndex = new Map()
    currentTaskFiles.value.forEach((f, i) => {
      if (!fileIndex.has(f.name)) fileIndex.set(f.name, i)
    })
  }

  function tallyReport(rec) {
    const t = tallyOf(rec.taskUuid)
    const name = rec.fileName
    const size = isPresent(rec.fileSize) ? count(rec.fileSize) : count(entrySizes.get(rec.taskUuid)?.get(name))
    if (rec.status === 'completed' || rec.status === 'error') {
      if (!t.done.has(name)) {
        t.done.add(name)
        if (rec.status === 'completed') t.doneBytes += size
      }
      t.partial.delete(name)
    } else if (isPresent(rec.receivedBytes)) {
      // Reports of bytes within a file let a large single file move.
      t.partial.set(name, Math.min(size || Infinity, count(rec.receivedBytes)))
    } else if (isPresent(rec.progress) && size > 0) {
      t.partial.set(name, (size * Math.min(100, Math.max(0, Number(rec.progress) || 0))) / 100)
    }
    return t
  }

  function receivedBytes(t) {
    let partial = 0
    for (const b of t.partial.values()) partial += b
    return t.doneBytes + partial
  }

  // Percent of one entry: bytes when the report has them, else the report's own figure.
  function entryPercent(rec) {
    const size = count(rec.fileSize)
    if (isPresent(rec.receivedBytes) && size > 0) return toPercent((count(rec.receivedBytes) / size) * 100)
    return isPresent(rec.progress) ? toPercent(rec.progress) : 0
  }

  // One progress report, applied in arrival order.
  function applyProgress(rec) {
    const row = findRow(rec.taskUuid)
    const t = isPresent(rec.fileName) ? tallyReport(rec) : tallyOf(rec.taskUuid)
    if (row && isActive(row)) {
      const received = receivedBytes(t)
      row.receivedBytes = Math.max(Number(row.receivedBytes) || 0, received)
      const byBytes = bytesPercent(t.doneBytes, received - t.doneBytes, row.size)
      if (byBytes !== null) row.progress = Math.max(Number(row.progress) || 0, byBytes)
      else if (isPresent(rec.percent)) row.progress = toPercent(rec.percent)
      if (isPresent(row.totalFiles)) row.completedFiles = Math.min(t.done.size, count(row.totalFiles))
      else if (isPresent(rec.completed)) row.completedFiles = rec.completed
      // A paused row shows no entry as being worked on, even while the objects in flight finish.
      const paused = row.status === 'paused'
      if (isPresent(rec.fileName) && !paused) {
        const finished = rec.status === 'completed' || rec.status === 'error'
        row.currentFile = finished
          ? null
          : {
              name: rec.fileName,
              progress: entryPercent(rec),
              status: isPresent(rec.status) ? rec.status : 'downloading',
              fileType: isPresent(rec.fileType) ? rec.fileType : 'file',
            }
      }
      if (!paused && (rec.status === 'completed' || RUNNING_STATUSES.includes(rec.status))) row.status = ''
    }
    // The file table belongs to one task; reports of another task whose entries
    // happen to share a name must not mark these rows.
    if (isPresent(rec.fileName) && rec.taskUuid === filesTaskUuid.value && (!row || isActive(row))) {
      const i = fileIndex.get(rec.fileName)
      if (i !== undefined) {
        const file = currentTaskFiles.value[i]
        file.status = isPresent(rec.status) ? rec.status : 'downloading'
        file.progress = entryPercent(rec)
        if (rec.status === 'error' && typeof rec.error === 'string') file.error = recordErrorText(rec)
      }
    }
  }

  const progressBatch = createFrameBatcher((records) => records.forEach(applyProgress))

  function tickSpeeds() {
    const now = Date.now()
    let running = false
    for (const row of downloadTasks.value) {
      const state = downloadState(row)
      if (state !== 'running') {
        row.bytesPerSecond = 0
        row.speed = '0 KB/s'
        row.timeLeft = ''
        if (state === 'paused') running = true // keeps the meter warm for the resume
        continue
      }
      running = true
      const t = tallyOf(row.taskUuid)
      // A row taken over from the back end's list is measured as the list is read (adoptRow).
      const rate = row.adopted ? t.meter.rate : t.meter.sample(receivedBytes(t), now)
      row.bytesPerSecond = rate
      row.speed = formatSpeed(rate)
      row.timeLeft = timeLeftText(row.receivedBytes, row.size, rate)
    }
    if (!running) stopSpeedTimer()
  }

  function startSpeedTimer() {
    if (speedTimer === null) speedTimer = setInterval(tickSpeeds, SPEED_TICK_MS)
  }

  function stopSpeedTimer() {
    if (speedTimer !== null) clearInterval(speedTimer)
    speedTimer = null
  }

  // launch: what the page asked for (name, save folder as chosen, how to start it again), when
  // the download was started from this page.
  function onStartDownload(payload, launch = null) {
    console.info('start-download:', payload)
    if (!payload || typeof payload !== 'object' || !payload.taskUuid) return
    progressBatch.flush()
    const previous = findRow(payload.taskUuid)
    const row = rowFromStartEvent(payload)
    row.launch = launch ?? previous?.launch ?? null
    if (row.launch?.name) row.name = row.launch.name
    tallies.delete(payload.taskUuid)
    tallyOf(payload.taskUuid).meter.sample(0, Date.now())
    const i = downloadTasks.value.findIndex((r) => r.taskUuid === payload.taskUuid)
    if (i >= 0) downloadTasks.value.splice(i, 1, row)
    else downloadTasks.value.push(row)
    if (Array.isArray(payload.files)) {
      setFiles(payload.files, payload.taskUuid)
      const sizes = new Map()
      for (const f of payload.files) if (f && !f.dir && typeof f.name === 'string') sizes.set(f.name, f.size)
      entrySizes.set(payload.taskUuid, sizes)
    }
    startSpeedTimer()
  }

  function onDownloadProgress(rec) {
    console.info('download-with-progress:', rec)
    if (!rec || typeof rec !== 'object' || !rec.taskUuid) return
    progressBatch.push(rec)
  }

  function onDownloadCompleted(rec) {
    console.info('download-completed:', rec)
    if (!rec || typeof rec !== 'object' || !rec.taskUuid) return
    progressBatch.flush()
    const failed = count(rec.failedFiles ?? rec.failed_files)
    const cancelled = rec.state === 'cancelled' || rec.status === 'cancelled'
    const finishedEntries = rec.finishedFiles ?? rec.finished_files
    const row = findRow(rec.taskUuid)
    if (row) {
      // The bar ends full (red when entries failed); a cancelled one stays where it stopped.
      if (!cancelled) row.progress = 100
      row.status = cancelled ? 'cancelled' : failed > 0 ? 'exception' : 'success'
      row.failedFiles = failed
      if (isPresent(finishedEntries)) row.finishedFiles = count(finishedEntries)
      // The counts end true: every entry is accounted for, the failed ones excepted.
      const total = count(row.totalFiles)
      if (cancelled) row.completedFiles = isPresent(finishedEntries) ? count(finishedEntries) : row.completedFiles
      else if (total > 0) row.completedFiles = Math.max(0, total - failed)
      else row.completedFiles = isPresent(rec.completedFiles) ? rec.completedFiles : row.totalFiles
      if (!cancelled && failed === 0) row.receivedBytes = Number(row.size) || row.receivedBytes
      if (isPresent(rec.savePath) && rec.savePath !== '') row.savePath = rec.savePath
      row.summary = completionSummary(rec)
      row.endedAt = rec.downloadTime || ''
      row.currentFile = null
      row.speed = '0 KB/s'
      row.bytesPerSecond = 0
      row.timeLeft = ''
      if (failed === 0 && !cancelled) {
        const t = tallies.get(rec.taskUuid)
        if (t) onFinished(Number(row.size) || 0, Date.now() - t.startedAt)
      }
    }
    tallies.delete(rec.taskUuid)
    entrySizes.delete(rec.taskUuid)
    if (rec.taskUuid === filesTaskUuid.value) {
      for (const file of currentTaskFiles.value) {
        if (file.status === 'error') continue
        if (cancelled) {
          // Only what finished before the cancel is on disk; the rest is not "已完成".
          if (file.status !== 'completed' && file.status !== 'complete') file.status = 'cancelled'
          continue
        }
        file.status = 'complete'
        file.progress = 100
      }
    }
    const extra = completionSummary(rec)
    if (cancelled) {
      // What stays on disk after a cancel is the finished, verified files: say how many.
      toast.info('下载已取消: ' + rec.taskUuid + (isPresent(finishedEntries) ? `，已完成 ${count(finishedEntries)} 个文件` : ''))
    } else if (failed > 0) {
      toast.warning(`下载部分失败: ${failed} 个文件未能下载` + extra, { duration: 5000, showClose: true })
    } else {
      toast.success('下载完成: ' + (rec.message || '任务已完成') + extra, { duration: 5000, showClose: true })
    }
  }

  // A back-end error that names its download marks that row alone: the reason stays on the row,
  // and the completion decides whether the download failed. An error that names none marks none.
  function onApiError(message, context) {
    progressBatch.flush()
    const uuid = context && typeof context === 'object' ? context.taskUuid : undefined
    if (typeof uuid !== 'string' || uuid === '') return false
    const row = findRow(uuid)
    if (!row) return false
    row.error = typeof message === 'string' ? message : String(message ?? '')
    return true
  }

  function removeRow(row) {
    const i = downloadTasks.value.indexOf(row)
    if (i >= 0) downloadTasks.value.splice(i, 1)
    if (row.taskUuid === filesTaskUuid.value && !findRow(row.taskUuid)) {
      currentTaskFiles.value = []
      filesTaskUuid.value = null
      fileIndex = new Map()
    }
  }

  // A row for a download the page asked for, until the back end's start record replaces it.
  function addPlaceholder(row) {
    if (findRow(row.taskUuid)) return
    downloadTasks.value.unshift(row)
  }

  // A download the back end lists (ListTransfers). One this page started is left to its events;
  // one it does not know (the page was reloaded while it ran) becomes a row whose bytes come from
  // the list, while its entries' reports and its end still arrive as events. True while the row
  // is such a download still running or paused.
  function adoptRow(t) {
    const row = findRow(t.id)
    const live = t.state === 'running' || t.state === 'paused'
    if (row && !row.adopted) return false
    if (!row && !live) return false
    const done = count(t.done_bytes)
    const total = count(t.total_bytes)
    if (!row) {
      progressBatch.flush()
      downloadTasks.value.push({
        id: t.id,
        taskUuid: t.id,
        name: '任务_' + t.id,
        size: total,
        receivedBytes: done,
        completedFiles: count(t.finished_entries),
        speed: '0 KB/s',
        progress: bytesPercent(done, 0, total) ?? 0,
        status: t.state === 'paused' ? 'paused' : 'downloading',
        savePath: typeof t.label === 'string' ? t.label : '',
        currentFile: null,
        launch: null,
        adopted: true,
      })
      tallyOf(t.id).meter.sample(done, Date.now())
      startSpeedTimer()
      return live
    }
    if (!isActive(row)) return false
    row.size = Math.max(count(row.size), total)
    row.receivedBytes = Math.max(Number(row.receivedBytes) || 0, done)
    tallyOf(t.id).meter.sample(row.receivedBytes, Date.now())
    const byBytes = bytesPercent(row.receivedBytes, 0, row.size)
    if (byBytes !== null) row.progress = Math.max(Number(row.progress) || 0, byBytes)
    if (t.state === 'paused') {
      row.status = 'paused'
      row.currentFile = null
    } else if (t.state === 'running' && row.status === 'paused') {
      row.status = ''
    }
    if (!live) {
      // It ended without this page hearing the end: the list's word stands.
      row.status = t.state === 'cancelled' ? 'cancelled' : t.state === 'failed' ? 'exception' : 'success'
      if (row.status === 'success') row.progress = 100
      row.finishedFiles = count(t.finished_entries)
      row.failedFiles = count(t.failed_entries)
      row.currentFile = null
    }
    return live
  }

  function dispose() {
    progressBatch.dispose()
    stopSpeedTimer()
  }

  return {
    downloadTasks,
    currentTaskFiles,
    filesTaskUuid,
    findRow,
    onStartDownload,
    onDownloadProgress,
    onDownloadCompleted,
    onApiError,
    removeRow,
    addPlaceholder,
    adoptRow,
    flushProgress: () => progressBatch.flush(),
    dispose,
  }
}

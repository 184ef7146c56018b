// The download view's rows and file table, kept true by the back end's events: progress and
// speed by bytes, entry counts that end at the total, the current entry cleared at the end.
import { ref } from 'vue'
import { toast } from '@/ui/notify.js'
import { errorText } from '@/utils/errors.js'
import { createFrameBatcher } from '@/utils/frameBatch.js'
import {
  RUNNING_STATUSES,
  bytesPercent,
  createSpeedMeter,
  formatSpeed,
  isPresent,
  rowFromStartEvent,
  toPercent,
} from '@/views/downloadLogic.js'
import { completionSummary } from '@/views/downloadCompletion.js'

const ROW_REMOVE_DELAY_MS = 3000
const SPEED_TICK_MS = 1000

function count(value) {
  const n = Number(value)
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0
}

// onFinished(bytes, ms) hears each download that finished whole, for throughput estimates.
export function useDownloadRows({ onFinished = () => {} } = {}) {
  const downloadTasks = ref([])
  const currentTaskFiles = ref([])

  // The task whose entries the file table shows, and a name -> first row index.
  let filesTaskUuid = null
  let fileIndex = new Map()
  const removalTimers = new Set()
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
    filesTaskUuid = taskUuid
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
      // Back ends that report bytes within a file let large single files move too.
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

  // One progress report, applied in arrival order.
  function applyProgress(rec) {
    const row = findRow(rec.taskUuid)
    const t = isPresent(rec.fileName) ? tallyReport(rec) : tallyOf(rec.taskUuid)
    if (row) {
      const byBytes = bytesPercent(t.doneBytes, receivedBytes(t) - t.doneBytes, row.size)
      if (byBytes !== null) row.progress = Math.max(Number(row.progress) || 0, byBytes)
      else if (isPresent(rec.percent)) row.progress = toPercent(rec.percent)
      if (isPresent(row.totalFiles)) row.completedFiles = Math.min(t.done.size, count(row.totalFiles))
      else if (isPresent(rec.completed)) row.completedFiles = rec.completed
      if (isPresent(rec.fileName)) {
        row.currentFile = {
          name: rec.fileName,
          progress: isPresent(rec.progress) ? rec.progress : 0,
          status: isPresent(rec.status) ? rec.status : 'downloading',
          fileType: isPresent(rec.fileType) ? rec.fileType : 'file',
        }
      }
      // An entry finishing is not the download finishing: the row turns green with the last one.
      // A paused row stays paused while the objects that were in flight finish.
      const keep = row.status === 'paused' ? 'paused' : ''
      if (rec.status === 'completed') row.status = count(row.totalFiles) > t.done.size ? keep : 'success'
      else if (RUNNING_STATUSES.includes(rec.status)) row.status = keep
    }
    // The file table belongs to one task; reports of another task whose entries
    // happen to share a name must not mark these rows.
    if (isPresent(rec.fileName) && rec.taskUuid === filesTaskUuid) {
      const i = fileIndex.get(rec.fileName)
      if (i !== undefined) {
        const file = currentTaskFiles.value[i]
        file.status = isPresent(rec.status) ? rec.status : 'downloading'
        file.progress = isPresent(rec.progress) ? rec.progress : 0
      }
    }
  }

  const progressBatch = createFrameBatcher((records) => records.forEach(applyProgress))

  function tickSpeeds() {
    const now = Date.now()
    let running = false
    for (const row of downloadTasks.value) {
      if (row.status === 'success' || row.status === 'exception' || row.status === 'paused') continue
      running = true
      const t = tallyOf(row.taskUuid)
      row.speed = formatSpeed(t.meter.sample(receivedBytes(t), now))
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

  function onStartDownload(payload) {
    console.info('start-download:', payload)
    if (!payload || typeof payload !== 'object' || !payload.taskUuid) return
    progressBatch.flush()
    const row = rowFromStartEvent(payload)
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
    toast.success('下载任务已开始: ' + payload.taskUuid)
    startSpeedTimer()
  }

  function onDownloadProgress(rec) {
    console.info('download-with-progress:', rec)
    if (!rec || typeof rec !== 'object' || !rec.taskUuid) return
    progressBatch.push(rec)
  }

  function scheduleRemoval(row) {
    const timer = setTimeout(() => {
      removalTimers.delete(timer)
      // Only this very row: a new download of the same task may have replaced it.
      const i = downloadTasks.value.indexOf(row)
      if (i >= 0) downloadTasks.value.splice(i, 1)
    }, ROW_REMOVE_DELAY_MS)
    removalTimers.add(timer)
  }

  function onDownloadCompleted(rec) {
    console.info('download-completed:', rec)
    if (!rec || typeof rec !== 'object' || !rec.taskUuid) return
    progressBatch.flush()
    const failed = count(rec.failedFiles ?? rec.failed_files)
    const cancelled = rec.state === 'cancelled'
    const row = findRow(rec.taskUuid)
    if (row) {
      // The bar ends full (red when entries failed); a cancelled one stays where it stopped.
      if (!cancelled) row.progress = 100
      row.status = failed > 0 || cancelled ? 'exception' : 'success'
      row.failedFiles = failed
      // The counts end true: every entry is accounted for, the failed ones excepted.
      const total = count(row.totalFiles)
      if (total > 0) row.completedFiles = Math.max(0, total - failed)
      else row.completedFiles = isPresent(rec.completedFiles) ? rec.completedFiles : row.totalFiles
      row.currentFile = null
      row.speed = '0 KB/s'
      // A download with failed entries stays listed so the failure stays visible.
      if (failed === 0 && !cancelled) {
        scheduleRemoval(row)
        const t = tallies.get(rec.taskUuid)
        if (t) onFinished(Number(row.size) || 0, Date.now() - t.startedAt)
      }
    }
    tallies.delete(rec.taskUuid)
    entrySizes.delete(rec.taskUuid)
    if (rec.taskUuid === filesTaskUuid) {
      for (const file of currentTaskFiles.value) {
        if (file.status === 'error') continue
        file.status = 'complete'
        file.progress = 100
      }
    }
    const extra = completionSummary(rec)
    if (cancelled) {
      // What stays on disk after a cancel is the finished, verified files: say how many.
      const finished = rec.finishedFiles ?? rec.finished_files
      toast.info('下载已取消: ' + rec.taskUuid + (isPresent(finished) ? `，已完成 ${count(finished)} 个文件` : ''))
    } else if (failed > 0) {
      toast.warning(`下载部分失败: ${failed} 个文件未能下载` + extra, { duration: 5000, showClose: true })
    } else {
      toast.success('下载完成: ' + (rec.message || '任务已完成') + extra, { duration: 5000, showClose: true })
    }
  }

  function onApiError(message) {
    console.error('API错误:', message)
    progressBatch.flush()
    toast.error('下载出错: ' + errorText(message))
    for (const row of downloadTasks.value) {
      if (!row.status || row.status === 'downloading') row.status = 'exception'
    }
  }

  function dispose() {
    progressBatch.dispose()
    stopSpeedTimer()
    removalTimers.forEach((t) => clearTimeout(t))
    removalTimers.clear()
  }

  return {
    downloadTasks,
    currentTaskFiles,
    onStartDownload,
    onDownloadProgress,
    onDownloadCompleted,
    onApiError,
    flushProgress: () => progressBatch.flush(),
    dispose,
  }
}

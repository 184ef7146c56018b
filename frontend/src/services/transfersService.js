// Uploads and downloads: starting, controlling and hearing them.
import { callBackend, onEvent } from '@/bridge.js'

// Appends the conflict policy only when one was chosen, so older back ends see the calls they know.
function withPolicy(args, policy) {
  return policy ? [...args, policy] : args
}

export const uploadService = {
  getFileTree: (request) => callBackend('GetFileTree', request),
  startUpload: (request) => callBackend('StartUpload', request),
  cancelUpload: (jobId) => callBackend('CancelUpload', jobId),
  // Uploads whose task is registered but not completed: continued as the same task, or given up.
  listInterrupted: () => callBackend('ListInterruptedUploads'),
  resumeUpload: (taskUuid) => callBackend('ResumeUpload', taskUuid),
  discardInterrupted: (taskUuid) => callBackend('DiscardInterruptedUpload', taskUuid),
  onProgress: (handler) => onEvent('reader-with-progress', handler),
  onTaskCompleted: (handler) => onEvent('task-completed', handler),
  // An upload that ended failed or cancelled; its code is not usable.
  onUnfinished: (handler) => onEvent('upload-unfinished', handler),
}

export const downloadService = {
  startWithPath: (uuid, savePath, setDefault, policy) =>
    callBackend('StartDownloadTaskWithPath', ...withPolicy([uuid, savePath, setDefault], policy)),
  startFile: (request, policy) => callBackend('StartDownloadTaskFile', ...withPolicy([request], policy)),
  getConflicts: (uuid, savePath, filePath) =>
    callBackend('GetDownloadConflicts', ...(filePath ? [uuid, savePath, filePath] : [uuid, savePath])),
  pause: (uuid) => callBackend('PauseDownload', uuid),
  resume: (uuid) => callBackend('ResumeDownload', uuid),
  cancel: (uuid) => callBackend('CancelDownload', uuid),
  retryFailed: (uuid) => callBackend('RetryFailedDownload', uuid),
  listTransfers: () => callBackend('ListTransfers'),
  // Downloads that stopped midway with partial files kept, and giving one of them up.
  listInterrupted: () => callBackend('ListInterruptedDownloads'),
  discardInterrupted: (uuid, saveDir) => callBackend('DiscardInterruptedDownload', uuid, saveDir),
  onStart: (handler) => onEvent('start-download', handler),
  onProgress: (handler) => onEvent('download-with-progress', handler),
  onCompleted: (handler) => onEvent('download-completed', handler),
}

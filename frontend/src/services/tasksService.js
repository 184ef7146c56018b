// Task queries on the service: lists, entries, preview and deletion.
import { callBackend } from '@/bridge.js'

export const tasksService = {
  getTaskList: (query) => callBackend('GetTaskList', query),
  deleteTask: (id) => callBackend('DeleteTask', id),
  viewTaskFiles: (query) => callBackend('ViewTaskFiles', query),
  previewTaskForDownload: (uuid) => callBackend('PreviewTaskForDownload', uuid),
}

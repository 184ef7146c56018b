// A local folder compared with a task and repaired; how much of an upload must be sent.
import { callBackend } from '@/bridge.js'

export const verifyService = {
  verifyFolder: (uuid, folder) => callBackend('VerifyLocalFolder', uuid, folder),
  repairFolder: (uuid, folder, deleteExtra) => callBackend('RepairLocalFolder', uuid, folder, deleteExtra),
  lastDownloadFolder: (uuid) => callBackend('GetLastDownloadFolder', uuid),
  previewUpload: (tree) => callBackend('GetUploadPreview', tree),
}

// Settings and limits kept by the back end.
import { callBackend } from '@/bridge.js'

export const settingsService = {
  getAppSettings: () => callBackend('GetAppSettings'),
  saveAppSettings: (record) => callBackend('SaveAppSettings', record),
  getMaxConcurrency: () => callBackend('GetMaxConcurrency'),
  // The back end's own save folder (home/Downloads/Vantor), used when the setting is empty.
  getDefaultDownloadDir: () => callBackend('GetDefaultDownloadDir'),
  // The signs kept of files read for uploads: emptied on request.
  clearDigestCache: () => callBackend('ClearDigestCache'),
}

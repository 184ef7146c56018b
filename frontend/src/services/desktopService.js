// What the desktop around the page offers: native dialogs, the file manager, the clipboard, the
// browser, dropped files, and the back end's page-wide notices (errors, versions, service state).
import { callBackend, clipboardSetText, onEvent, onFileDrop, openURL } from '@/bridge.js'

export const desktopService = {
  selectFiles: () => callBackend('SelectFiles'),
  selectDirectories: () => callBackend('SelectDirectories'),
  selectSaveDirectory: () => callBackend('SelectSaveDirectory'),
  openDirectory: (path) => callBackend('OpenDirectoryInFinder', path),
  copyText: (text) => clipboardSetText(text),
  openURL: (url) => openURL(url),
  registerFileDrop: (callback, useDropTarget) => onFileDrop(callback, useDropTarget),
  onFileDropped: (handler) => onEvent('file-dropped', handler),
  onApiError: (handler) => onEvent('api-error', handler),
}

export const appService = {
  getCurrentVersion: () => callBackend('GetCurrentVersion'),
  manualCheckForUpdates: () => callBackend('ManualCheckForUpdates'),
  onVersionUpdate: (handler) => onEvent('version-update-available', handler),
  getServiceStatus: () => callBackend('GetServiceStatus'),
  startLocalService: () => callBackend('StartLocalService'),
  onServiceStatus: (handler) => onEvent('service-status', handler),
  onServiceRetrying: (handler) => onEvent('service-retrying', handler),
}

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { settingsService } from '@/services/settingsService.js'

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

// The settings record as the back end keeps it, fetched once and shared by every view. The
// settings view reads it afresh on entering and before each save, since the back end changes keys
// of its own (sign-in, a download's "set as default").
export const useSettingsStore = defineStore('settings', () => {
  const record = ref(null)
  let pending = null

  async function refresh() {
    const answer = await settingsService.getAppSettings()
    record.value = isRecord(answer) ? { ...answer } : {}
    return record.value
  }

  // The cached record, fetching it on first use; concurrent callers share one call.
  function load() {
    if (record.value) return Promise.resolve(record.value)
    if (!pending) {
      pending = refresh().finally(() => {
        pending = null
      })
    }
    return pending
  }

  async function save(next) {
    await settingsService.saveAppSettings(next)
    record.value = { ...next }
  }

  // Keeps the cache true after the back end changed a key by itself.
  function patch(keys) {
    if (record.value) record.value = { ...record.value, ...keys }
  }

  // The folder downloads go to: the setting, else the back end's own default; '' when neither is
  // known (the caller then asks the user).
  async function saveFolder() {
    try {
      const path = (await load())?.default_download_path
      if (typeof path === 'string' && path !== '') return path
    } catch (err) {
      console.error('无法获取默认下载路径:', err)
    }
    try {
      const dir = await settingsService.getDefaultDownloadDir()
      return typeof dir === 'string' ? dir : ''
    } catch (err) {
      console.error('无法获取后端默认下载目录:', err)
      return ''
    }
  }

  return { record, load, refresh, save, patch, saveFolder }
})

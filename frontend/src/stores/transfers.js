import { defineStore } from 'pinia'
import { downloadService } from '@/services/transfersService.js'
import { useDownloadsStore } from '@/stores/downloads.js'
import { useUploadsStore } from '@/stores/uploads.js'

// How often the back end's list is read while it holds transfers this page did not start.
export const LIST_POLL_MS = 1000

// The back end's own list of transfers (ListTransfers), read when the page starts: a download or
// upload that began before a reload of the page is taken over by its store, so that the sidebar
// and the views show it again. While such transfers run, the list is read again each second for
// their bytes; transfers this page started are known from their events alone.
export const useTransfersStore = defineStore('transfers', () => {
  const downloads = useDownloadsStore()
  const uploads = useUploadsStore()
  let timer = null
  let running = false

  async function refresh() {
    let list
    try {
      list = await downloadService.listTransfers()
    } catch (err) {
      console.error('读取传输列表失败:', err)
      list = null
    }
    if (!running) return
    let adopted = false
    if (Array.isArray(list)) {
      for (const t of list) {
        if (!t || typeof t !== 'object' || typeof t.id !== 'string' || t.id === '') continue
        if (t.kind === 'download') adopted = downloads.adopt(t) || adopted
        else if (t.kind === 'upload') adopted = uploads.adopt(t) || adopted
      }
    }
    timer = adopted ? setTimeout(refresh, LIST_POLL_MS) : null
  }

  // Idempotent; the frame starts it for the page's lifetime.
  function start() {
    if (!running) {
      running = true
      refresh()
    }
    return stop
  }

  function stop() {
    running = false
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  return { start, stop, refresh }
})

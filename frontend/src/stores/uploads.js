import { defineStore } from 'pinia'
import { ref } from 'vue'
import { uploadService } from '@/services/transfersService.js'

// The code of the last finished upload, kept for the page's lifetime until the user dismisses it,
// so leaving the upload view while it runs never loses the code.
export const useUploadsStore = defineStore('uploads', () => {
  const finishedCode = ref('')

  function setFinished(uuid) {
    finishedCode.value = uuid === undefined || uuid === null ? '' : String(uuid)
  }

  function dismiss() {
    finishedCode.value = ''
  }

  // The frame listens for the whole page's lifetime; the upload view only while shown.
  function start() {
    return uploadService.onTaskCompleted(setFinished)
  }

  return { finishedCode, setFinished, dismiss, start }
})

import { defineStore } from 'pinia'
import { ref } from 'vue'

// Paths dropped on the window while the upload view is shown; the view takes them.
export const useDropStore = defineStore('drops', () => {
  const pending = ref([])

  function offer(files) {
    pending.value = [...pending.value, ...files]
  }

  function take() {
    const files = pending.value
    if (files.length) pending.value = []
    return files
  }

  return { pending, offer, take }
})

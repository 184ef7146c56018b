import { defineStore } from 'pinia'
import { ref } from 'vue'
import { downloadService } from '@/services/transfersService.js'

export const DEFAULT_POLICY = 'keep_both'

// The one question asked before a download that would replace different files: overwrite, keep
// both (the default) or skip. The frame shows the dialog; any view asks through `ask`.
export const useConflictPromptStore = defineStore('conflictPrompt', () => {
  const visible = ref(false)
  const count = ref(0)
  const examples = ref([])
  let resolve = null

  function ask(n, list = []) {
    if (resolve) resolve('')
    count.value = n
    examples.value = list.slice(0, 5)
    visible.value = true
    return new Promise((r) => {
      resolve = r
    })
  }

  // policy: 'overwrite' | 'keep_both' | 'skip', or '' when the user backed out.
  function answer(policy) {
    visible.value = false
    const r = resolve
    resolve = null
    if (r) r(policy)
  }

  return { visible, count, examples, ask, answer }
})

// Asks about conflicts when the back end finds any. Resolves to { policy } ('' = today's
// behaviour, also when the back end cannot tell) or { abandoned: true }.
export async function choosePolicy(uuid, savePath, filePath) {
  let found
  try {
    found = await downloadService.getConflicts(uuid, savePath, filePath)
  } catch (err) {
    console.warn('检查同名文件失败:', err)
    return { policy: '' }
  }
  const n = Number(found?.count) || 0
  if (n <= 0) return { policy: '' }
  const list = Array.isArray(found?.conflicts) ? found.conflicts : []
  const policy = await useConflictPromptStore().ask(n, list)
  return policy ? { policy } : { abandoned: true }
}

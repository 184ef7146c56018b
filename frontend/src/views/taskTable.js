// What the task list and the task files view share: a paged query whose answers may arrive out of
// order (only the latest one is shown), and the save folder of their download dialogs.
import { ref } from 'vue'
import { callBackend } from '@/bridge.js'
import { toast } from '@/ui/notify.js'
import { errorText } from '@/utils/errors.js'
import { FALLBACK_SAVE_PATH, createLatestGuard } from '@/views/taskLogic.js'

// fetchPage(page, limit) calls the back end; failureText prefixes the error toast and console line;
// canQuery() may refuse a query (it shows its own message).
export function usePagedQuery({ fetchPage, failureText, canQuery = () => true }) {
  const rows = ref([])
  const total = ref(0)
  const loading = ref(false)
  const currentPage = ref(1)
  const limit = ref(10)
  const latest = createLatestGuard()
  let inFlight = 0

  async function query() {
    if (!canQuery()) return
    const n = latest.next()
    inFlight++
    loading.value = true
    try {
      const answer = await fetchPage(currentPage.value, limit.value)
      if (latest.isLatest(n)) {
        rows.value = Array.isArray(answer?.records) ? answer.records : []
        total.value = Number(answer?.count) || 0
      }
    } catch (err) {
      console.error(failureText + ':', err)
      toast.error(failureText + ': ' + errorText(err))
    } finally {
      inFlight--
      if (inFlight === 0) loading.value = false
    }
  }

  function onPageChange(page) {
    currentPage.value = page
    query()
  }

  function onSizeChange(size) {
    limit.value = size
    currentPage.value = 1
    query()
  }

  return { rows, total, loading, currentPage, limit, query, onPageChange, onSizeChange }
}

// The default download folder from the settings, or the fixed fallback.
export async function defaultSavePath() {
  let path = ''
  try {
    const settings = await callBackend('GetAppSettings')
    path = settings?.default_download_path
  } catch (err) {
    console.error('无法获取默认下载路径:', err)
  }
  return typeof path === 'string' && path !== '' ? path : FALLBACK_SAVE_PATH
}

// The folder the user picks, or '' when cancelled or failed (a failure is shown).
export async function pickSaveDirectory() {
  try {
    const dir = await callBackend('SelectSaveDirectory')
    return typeof dir === 'string' ? dir : ''
  } catch (err) {
    console.error('选择路径失败:', err)
    toast.error('选择路径失败')
    return ''
  }
}

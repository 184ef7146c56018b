// What the task list and the task files view share: a paged query whose answers may arrive out of
// order (only the latest one is shown), and the save folder of their download dialogs.
import { h, reactive, ref, watch } from 'vue'
import { useServiceStatusStore } from '@/stores/serviceStatus.js'
import { desktopService } from '@/services/desktopService.js'
import { useSettingsStore } from '@/stores/settings.js'
import { toast, confirmBox } from '@/ui/notify.js'
import { errorText } from '@/utils/errors.js'
import { createLatestGuard } from '@/views/taskLogic.js'

// fetchPage(page, limit) calls the back end; failureText prefixes the error toast and console line;
// canQuery() may refuse a query (it shows its own message). A failed query keeps the rows it had,
// marked stale (`cache` keeps the last answer across visits: { load(), save(answer) }), and the
// query runs again by itself when the service answers again.
export function usePagedQuery({ fetchPage, failureText, canQuery = () => true, cache = null }) {
  const last = cache?.load() ?? null
  const rows = ref(last ? last.rows : [])
  const total = ref(last ? last.total : 0)
  const stale = ref(!!last)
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
        stale.value = false
        cache?.save({ rows: rows.value, total: total.value })
      }
    } catch (err) {
      if (latest.isLatest(n)) stale.value = rows.value.length > 0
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

  watch(
    () => useServiceStatusStore().onlineCount,
    () => query(),
  )

  return { rows, total, stale, loading, currentPage, limit, query, onPageChange, onSizeChange }
}

// The filter form, table and paging of a list view: the filter's fields start as `initial`, every
// query sends the filter as it is on screen, "重置" puts it back and returns to page 1.
// fetchPage(filter, page, limit) calls the back end; the other options are usePagedQuery's.
export function useFilteredTable({ initial, fetchPage, ...options }) {
  const filter = reactive({ ...initial })
  const paged = usePagedQuery({ ...options, fetchPage: (page, limit) => fetchPage({ ...filter }, page, limit) })

  function resetFilter() {
    Object.assign(filter, initial)
    paged.currentPage.value = 1
    paged.query()
  }

  return { filter, resetFilter, ...paged }
}

// The save-folder dialog of a list view's download button: opens on the default folder with the
// "set as default" tick off; `subject` is what is being downloaded (a task or an entry).
export function useSaveDialog() {
  const dialog = reactive({ visible: false, subject: null, savePath: '', setDefault: false })

  async function openDownloadDialog(subject) {
    dialog.savePath = await defaultSavePath()
    dialog.subject = subject
    dialog.setDefault = false
    dialog.visible = true
  }

  async function chooseSavePath() {
    const dir = await pickSaveDirectory()
    if (dir !== '') dialog.savePath = dir
  }

  function closeDialog() {
    dialog.visible = false
    dialog.subject = null
  }

  return { dialog, openDownloadDialog, chooseSavePath, closeDialog }
}

// The default download folder from the settings, else the back end's own default.
export function defaultSavePath() {
  return useSettingsStore().saveFolder()
}

// The folder the user picks, or '' when cancelled or failed (a failure is shown).
export async function pickSaveDirectory() {
  try {
    const dir = await desktopService.selectSaveDirectory()
    return typeof dir === 'string' ? dir : ''
  } catch (err) {
    console.error('选择路径失败:', err)
    toast.error('选择路径失败')
    return ''
  }
}

// Three answers: make it the default (true), use it this once (false), or the
// box was closed (null), which abandons the download.
export function askSetDefault(savePath) {
  const message = h('div', [
    h('p', { style: 'font-weight: bold; margin: 0 0 6px' }, '选择的保存路径:'),
    h('p', { style: 'color: #409eff; word-break: break-all; margin: 0 0 6px' }, savePath),
    h('p', { style: 'margin: 0' }, '是否将此路径设为默认下载路径？'),
  ])
  return confirmBox(message, '设置默认下载路径', {
    confirmButtonText: '设为默认',
    cancelButtonText: '仅此次使用',
    distinguishCancelAndClose: true,
    type: 'info',
  }).then(
    () => true,
    (action) => (action === 'cancel' ? false : null),
  )
}


import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { appService } from '@/services/desktopService.js'

export const STATE_LABELS = { online: '在线', connecting: '连接中', offline: '离线' }
// How long the page waits for a first answer of the service before it says it has none.
export const FIRST_ANSWER_MS = 2000

// Whether the service answered recently, as the back end sees it, and whether a call is being
// retried right now. `onlineCount` grows each time the service comes back, so views that show
// service data can refresh themselves.
export const useServiceStatusStore = defineStore('serviceStatus', () => {
  const state = ref('online')
  const lastOk = ref('')
  const retrying = ref(null) // { action, attempt, max } while a call is retried
  const onlineCount = ref(0)
  const label = computed(() => STATE_LABELS[state.value] ?? STATE_LABELS.online)
  // Whether the service has answered once during this run; until it has, a failure is a first
  // start without a service rather than a service that went away.
  const everReached = computed(() => lastOk.value !== '')
  // The first-start panel: shown once the service failed before it ever answered, or once it has
  // not answered within FIRST_ANSWER_MS of the page's start.
  const firstStartTrouble = ref(false)
  const showFirstStart = computed(() => firstStartTrouble.value && !everReached.value)

  function apply(status) {
    if (!status || typeof status !== 'object') return
    const next = status.state
    if (!Object.hasOwn(STATE_LABELS, next)) return
    const cameBack = next === 'online' && state.value !== 'online'
    state.value = next
    if (typeof status.last_ok === 'string') lastOk.value = status.last_ok
    if (next !== 'connecting') retrying.value = null
    if (cameBack) onlineCount.value++
    if (next !== 'online' && !everReached.value) firstStartTrouble.value = true
  }

  function onRetrying(info) {
    if (!info || typeof info !== 'object') return
    retrying.value = { action: String(info.action ?? ''), attempt: Number(info.attempt) || 0, max: Number(info.max) || 0 }
    if (state.value === 'online') state.value = 'connecting'
    if (!everReached.value) firstStartTrouble.value = true
  }

  // Subscribes and asks once; an older back end without the method leaves "在线".
  function start() {
    const offs = [appService.onServiceStatus(apply), appService.onServiceRetrying(onRetrying)]
    appService.getServiceStatus().then(apply, (err) => console.warn('获取服务状态失败:', err))
    // No answer yet at the mark: ask once more (a first call that went well changes no state, so
    // only the answer's time tells), then say so.
    const timer = setTimeout(async () => {
      // Only whether it was reached: the state itself is the events' (they are newer).
      try {
        const status = await appService.getServiceStatus()
        if (typeof status?.last_ok === 'string' && status.last_ok !== '' && !lastOk.value) lastOk.value = status.last_ok
      } catch (err) {
        console.warn('获取服务状态失败:', err)
      }
      if (!everReached.value) firstStartTrouble.value = true
    }, FIRST_ANSWER_MS)
    return () => {
      clearTimeout(timer)
      offs.forEach((off) => off())
    }
  }

  // 启动本机服务: the back end starts the service of this machine and waits for its answer.
  const startingLocal = ref(false)
  async function startLocalService() {
    startingLocal.value = true
    try {
      const answer = (await appService.startLocalService()) || {}
      lastOk.value = lastOk.value || new Date().toISOString()
      apply({ state: 'online' })
      return { ok: true, message: String(answer.message ?? '本机服务已启动') }
    } catch (err) {
      return { ok: false, message: typeof err === 'string' ? err : String(err?.message ?? err) }
    } finally {
      startingLocal.value = false
    }
  }

  return {
    state,
    lastOk,
    retrying,
    onlineCount,
    label,
    everReached,
    showFirstStart,
    startingLocal,
    apply,
    onRetrying,
    start,
    startLocalService,
  }
})

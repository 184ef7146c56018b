import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { appService } from '@/services/desktopService.js'

export const STATE_LABELS = { online: '在线', connecting: '连接中', offline: '离线' }

// Whether the service answered recently, as the back end sees it, and whether a call is being
// retried right now. `onlineCount` grows each time the service comes back, so views that show
// service data can refresh themselves.
export const useServiceStatusStore = defineStore('serviceStatus', () => {
  const state = ref('online')
  const lastOk = ref('')
  const retrying = ref(null) // { action, attempt, max } while a call is retried
  const onlineCount = ref(0)
  const label = computed(() => STATE_LABELS[state.value] ?? STATE_LABELS.online)

  function apply(status) {
    if (!status || typeof status !== 'object') return
    const next = status.state
    if (!Object.hasOwn(STATE_LABELS, next)) return
    const cameBack = next === 'online' && state.value !== 'online'
    state.value = next
    if (typeof status.last_ok === 'string') lastOk.value = status.last_ok
    if (next !== 'connecting') retrying.value = null
    if (cameBack) onlineCount.value++
  }

  function onRetrying(info) {
    if (!info || typeof info !== 'object') return
    retrying.value = { action: String(info.action ?? ''), attempt: Number(info.attempt) || 0, max: Number(info.max) || 0 }
    if (state.value === 'online') state.value = 'connecting'
  }

  // Subscribes and asks once; an older back end without the method leaves "在线".
  function start() {
    const offs = [appService.onServiceStatus(apply), appService.onServiceRetrying(onRetrying)]
    appService.getServiceStatus().then(apply, (err) => console.warn('获取服务状态失败:', err))
    return () => offs.forEach((off) => off())
  }

  return { state, lastOk, retrying, onlineCount, label, apply, onRetrying, start }
})

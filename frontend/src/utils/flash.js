import { onBeforeUnmount, ref } from 'vue'

// A flag that turns on for `ms` after each show(), for short confirmations such as "已保存".
export function useFlash(ms) {
  const visible = ref(false)
  let timer = null
  function show() {
    visible.value = true
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(() => {
      visible.value = false
      timer = null
    }, ms)
  }
  onBeforeUnmount(() => timer !== null && clearTimeout(timer))
  return { visible, show }
}

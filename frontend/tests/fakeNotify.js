// Stand-in for src/ui/notify.js: toasts are recorded, boxes answer as scripted.
import { vi } from 'vitest'

export const toasts = []

function recorder(type) {
  return vi.fn((message, options) => {
    toasts.push({ type, message, options })
  })
}

export const toast = {
  success: recorder('success'),
  info: recorder('info'),
  warning: recorder('warning'),
  error: recorder('error'),
}

// Queue of answers for the next boxes: 'confirm', 'cancel' or 'close'.
export const boxAnswers = []
export const boxes = []

export const confirmBox = vi.fn((message, title, options) => {
  boxes.push({ message, title, options })
  const a = boxAnswers.length ? boxAnswers.shift() : 'confirm'
  return a === 'confirm' ? Promise.resolve('confirm') : Promise.reject(a)
})

export function resetNotify() {
  toasts.length = 0
  boxAnswers.length = 0
  boxes.length = 0
}

export function toastTexts(type) {
  return toasts.filter((t) => !type || t.type === type).map((t) => t.message)
}

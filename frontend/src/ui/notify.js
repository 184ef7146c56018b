import { ElMessage, ElMessageBox } from 'element-plus'
import { withConnectionLead } from '@/utils/errors.js'

// Toasts and confirmation boxes go through here so every view uses the same
// defaults (about three seconds for a toast) and tests can observe them.
function show(type, message, options = {}) {
  return ElMessage({ type, message, duration: 3000, ...options })
}

export const toast = {
  success: (message, options) => show('success', message, options),
  info: (message, options) => show('info', message, options),
  warning: (message, options) => show('warning', message, options),
  error: (message, options) => show('error', withConnectionLead(message), options),
}

// Resolves on confirm; rejects with 'cancel' or 'close' when dismissed.
export function confirmBox(message, title, options = {}) {
  return ElMessageBox.confirm(message, title, options)
}

// Text of a bridge rejection (a plain string) or of an error thrown in the
// page itself, for toasts and console lines.
export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  if (err === undefined || err === null) return ''
  return String(err)
}

// Element Plus message boxes reject with 'cancel' or 'close' when the user
// backs out; anything else is a real failure.
export function isBoxDismissal(action) {
  return action === 'cancel' || action === 'close'
}

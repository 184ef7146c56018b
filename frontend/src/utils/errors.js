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

// Texts of a call the service never answered: the envelope's final words (the service did not
// answer, or only a balancer did) and the transport errors it reports.
const CONNECTION_FAILURE =
  /无法连接服务器|服务暂时不可用|SendRequest retry \d+\/\d+ for actions:|Couldn't connect|Could not connect|Connection refused|Failed to connect|Could not resolve host|Timeout was reached|Connection timed out/i

export const CONNECTION_LEAD = '无法连接服务器'

export function isConnectionFailure(text) {
  return typeof text === 'string' && CONNECTION_FAILURE.test(text)
}

// A failure toast for an unreachable service leads with the plain sentence; the back end's text
// follows as detail.
export function withConnectionLead(message) {
  if (!isConnectionFailure(message) || message.startsWith(CONNECTION_LEAD)) return message
  return `${CONNECTION_LEAD}（详情: ${message}）`
}

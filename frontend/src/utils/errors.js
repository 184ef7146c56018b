export const CONNECTION_LEAD = '无法连接服务器'

// The user's words for each kind of failure the back end names ("error_kind" of a record or
// event, `kind` of a rejection).
const KIND_WORDS = {
  unreachable: CONNECTION_LEAD,
  refused: CONNECTION_LEAD,
  connect_timeout: CONNECTION_LEAD,
  service_unavailable: '服务暂时不可用',
  connection_reset: '连接中断',
  stalled: '传输停滞',
  storage_full: '服务器存储空间已满',
  cancelled: '已取消',
  disk_full: '磁盘空间不足',
  permission: '没有权限',
}

const DETAIL_OPEN = '（详情: '

// The kind of a failure: a rejection's `kind` or a record's "error_kind"; '' when none is known.
export function errorKind(err) {
  if (!err || typeof err !== 'object') return ''
  const kind = typeof err.kind === 'string' ? err.kind : err.error_kind
  return typeof kind === 'string' && Object.hasOwn(KIND_WORDS, kind) ? kind : ''
}

// A failure the service never answered: the service is away, refused, or only a balancer spoke.
export function isServiceUnreachable(err) {
  const words = KIND_WORDS[errorKind(err)]
  return words === CONNECTION_LEAD || words === KIND_WORDS.service_unavailable
}

// The words for a failure of a known kind lead its text, which follows as detail.
function withKindWords(kind, message) {
  const words = KIND_WORDS[kind]
  if (!message || message === words) return words
  if (message.startsWith(words)) return message
  return `${words}${DETAIL_OPEN}${message}）`
}

// Text of a bridge rejection (a plain string, or { message, kind }) or of an error thrown in the
// page itself, for toasts and console lines.
export function errorText(err) {
  if (typeof err === 'string') return err
  if (err === undefined || err === null) return ''
  const message = typeof err.message === 'string' ? err.message : String(err)
  const kind = errorKind(err)
  return kind ? withKindWords(kind, message) : message
}

// The failure text of a record or event ({ error, error_kind }), led by its kind's words.
export function recordErrorText(rec) {
  if (!rec || typeof rec.error !== 'string') return ''
  return errorText({ message: rec.error, error_kind: rec.error_kind })
}

// The text of a refused start ({ success: false, message, error_kind }).
export function answerErrorText(answer) {
  if (!answer || typeof answer !== 'object') return ''
  return errorText({ message: String(answer.message ?? ''), error_kind: answer.error_kind })
}

// The text of an "api-error" event: its first item, worded by the kind its second item names.
export function apiErrorText(message, context) {
  const text = typeof message === 'string' ? message : String(message ?? '')
  return errorText({ message: text, error_kind: context && typeof context === 'object' ? context.error_kind : undefined })
}

// Element Plus message boxes reject with 'cancel' or 'close' when the user
// backs out; anything else is a real failure.
export function isBoxDismissal(action) {
  return action === 'cancel' || action === 'close'
}

// A toast puts its lead before the failure's text ('获取任务列表失败: ' + errorText(err)); when
// that text holds the words of a failed connection (put there from the kind by errorText, or the
// back end's own final words), the toast leads with the plain sentence instead. Only these words
// are looked for: no transport's texts are read.
const CONNECTION_FAILURE = new RegExp(`${CONNECTION_LEAD}|${KIND_WORDS.service_unavailable}`)

export function isConnectionFailure(text) {
  return typeof text === 'string' && CONNECTION_FAILURE.test(text)
}

// A failure toast for an unreachable service leads with the plain sentence; the back end's text
// follows as detail. A text errorText already led with a kind's words is left as it is.
export function withConnectionLead(message) {
  if (!isConnectionFailure(message) || message.startsWith(CONNECTION_LEAD)) return message
  if (message.includes(DETAIL_OPEN)) return message
  return `${CONNECTION_LEAD}${DETAIL_OPEN}${message}）`
}

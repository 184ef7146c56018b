// Only web addresses may be handed to the system browser: an update answer is
// service input and could name any scheme.
export function isWebUrl(url) {
  if (typeof url !== 'string' || url === '') return false
  try {
    const u = new URL(url)
    return u.protocol === 'http:' || u.protocol === 'https:'
  } catch {
    return false
  }
}

// Last segment of a dropped path after its last "/" or "\"; the whole path
// when it holds neither.
export function lastPathSegment(path) {
  const text = String(path)
  const i = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'))
  return i < 0 ? text : text.slice(i + 1)
}

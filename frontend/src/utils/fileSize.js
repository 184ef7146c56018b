// Byte counts as short texts. The three pages each have their own variant:
// the upload page stops at GB, the others go up to TB, and the download page
// also shows its "计算中..." placeholder text unchanged.

function scaled(size, units) {
  // Sizes that are not positive finite numbers have no unit index.
  if (!Number.isFinite(size) || size <= 0) return '0 B'
  let i = Math.floor(Math.log(size) / Math.log(1024))
  // Clamp so sub-byte values and sizes past the largest unit still read sensibly.
  i = Math.min(Math.max(i, 0), units.length - 1)
  const value = parseFloat((size / Math.pow(1024, i)).toFixed(2))
  return `${value} ${units[i]}`
}

export function uploadFileSize(size) {
  if (size === 0) return '0 B'
  return scaled(Number(size), ['B', 'KB', 'MB', 'GB'])
}

export function downloadFileSize(size) {
  if (!size) return '0 B'
  if (typeof size === 'string') return size
  return scaled(Number(size), ['B', 'KB', 'MB', 'GB', 'TB'])
}

export function taskFileSize(size) {
  if (size === 0) return '0 B'
  return scaled(Number(size), ['B', 'KB', 'MB', 'GB', 'TB'])
}

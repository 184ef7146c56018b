// Pure helpers of the upload page: path lists, preview tree, progress sums.

export const PREVIEW_LIMIT = 100

// Pieces of a ";"-joined text whose trimmed form is not empty (kept untrimmed).
export function splitPaths(text) {
  return String(text ?? '')
    .split(';')
    .filter((p) => p.trim() !== '')
}

// Adds the paths not already present (exact comparison).
export function mergePaths(currentText, paths) {
  const existing = splitPaths(currentText)
  const added = []
  for (const p of paths) {
    if (!existing.includes(p) && !added.includes(p)) added.push(p)
  }
  return { text: [...existing, ...added].join(';'), added: added.length }
}

function sortLevel(nodes) {
  nodes.sort((a, b) => {
    if (a.isDirectory !== b.isDirectory) return a.isDirectory ? -1 : 1
    return a.name.localeCompare(b.name)
  })
  for (const n of nodes) if (n.children.length) sortLevel(n.children)
  return nodes
}

// Tree of the first files of a scan, split on "/": directories first, then
// files, each group by name.
export function buildPreviewTree(files) {
  const roots = []
  const list = Array.isArray(files) ? files.slice(0, PREVIEW_LIMIT) : []
  for (const file of list) {
    const rel = String(file?.relativePath ?? '')
    const parts = rel.split('/')
    let level = roots
    parts.forEach((segment, depth) => {
      const last = depth === parts.length - 1
      let node = level.find((n) => n.name === segment)
      if (!node) {
        node = {
          id: `${rel}_${depth}`,
          name: segment,
          isDirectory: !last,
          size: last ? Number(file?.size) || 0 : 0,
          children: [],
        }
        level.push(node)
      }
      level = node.children
    })
  }
  return sortLevel(roots)
}

export function makeRows(files, startMs = Date.now()) {
  return (Array.isArray(files) ? files : []).map((f, i) => ({
    id: `task_${startMs}_${i}`,
    name: f?.relativePath,
    size: f?.size,
    progress: 0,
    status: 'waiting',
    fullPath: f?.fullPath,
  }))
}

// Overall percent weighted by bytes, so a large file counts for what it holds; rows without sizes
// (or only empty files) fall back to the plain average.
export function overallProgress(rows) {
  if (!rows.length) return 0
  let bytes = 0
  let done = 0
  let sum = 0
  for (const r of rows) {
    const p = Math.min(100, Math.max(0, Number(r.progress) || 0))
    const size = Number(r.size)
    sum += p
    if (Number.isFinite(size) && size > 0) {
      bytes += size
      done += (size * p) / 100
    }
  }
  if (bytes > 0) return Math.round((done / bytes) * 100)
  return Math.round(sum / rows.length)
}

export function overallStatus(rows) {
  if (!rows.length) return ''
  if (rows.every((r) => r.status === 'success')) return 'success'
  if (rows.some((r) => r.status === 'exception')) return 'exception'
  return ''
}

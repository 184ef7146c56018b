// What a finished download restored and left out, from the completion record's added counts.
// Each count in words a user reads without knowing the download's inner steps.
const PARTS = [
  ['modes_restored', (n) => `${n} 个条目恢复了原权限`],
  ['owners_restored', (n) => `${n} 个条目恢复了原属主`],
  ['kept_both', (n) => `${n} 个同名文件两者都保留`],
  ['skipped_existing', (n) => `${n} 个已有文件被跳过`],
  ['existing_dirs_kept', (n) => `${n} 个已存在的文件夹保持原权限`],
  ['special_bits_dropped', (n) => `${n} 个条目未恢复特殊权限位`],
  ['modes_left_out', (n) => `${n} 个条目的权限未能恢复`],
]

// Text appended to the completion toast: "（3 个条目恢复了原权限，2 个已有文件被跳过）", or ''
// when the record carries none of the counts (older back ends) or all are zero.
export function completionSummary(rec) {
  const parts = []
  for (const [key, words] of PARTS) {
    const n = Number(rec?.[key])
    if (Number.isFinite(n) && n > 0) parts.push(words(Math.floor(n)))
  }
  return parts.length ? `（${parts.join('，')}）` : ''
}

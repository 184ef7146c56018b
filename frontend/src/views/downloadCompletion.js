// What a finished download restored and left out, from the completion record's added counts.
const PARTS = [
  ['modes_restored', '恢复权限'],
  ['owners_restored', '恢复属主'],
  ['kept_both', '保留两者'],
  ['skipped_existing', '跳过已有'],
  ['special_bits_dropped', '未恢复特殊权限位'],
  ['modes_left_out', '未恢复权限'],
]

// Text appended to the completion toast: "（恢复权限 3 个，跳过已有 2 个）", or '' when the
// record carries none of the counts (older back ends) or all are zero.
export function completionSummary(rec) {
  const parts = []
  for (const [key, label] of PARTS) {
    const n = Number(rec?.[key])
    if (Number.isFinite(n) && n > 0) parts.push(`${label} ${Math.floor(n)} 个`)
  }
  return parts.length ? `（${parts.join('，')}）` : ''
}

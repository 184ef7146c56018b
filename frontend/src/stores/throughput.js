import { defineStore } from 'pinia'
import { ref } from 'vue'

const KEEP = 5
// Transfers shorter than this say more about latency than about throughput.
const MIN_BYTES = 256 * 1024

// Download throughput measured on this page's recent transfers (bytes over wall time), for
// estimates. Nothing is known until a transfer of some size has finished.
export const useThroughputStore = defineStore('throughput', () => {
  const samples = ref([])

  function record(bytes, ms) {
    const b = Number(bytes)
    const t = Number(ms)
    if (!Number.isFinite(b) || !Number.isFinite(t) || b < MIN_BYTES || t <= 0) return
    samples.value = [...samples.value, (b * 1000) / t].slice(-KEEP)
  }

  // The median of the recent rates, 0 when none.
  function bytesPerSecond() {
    const list = [...samples.value].sort((a, b) => a - b)
    if (list.length === 0) return 0
    return list[Math.floor(list.length / 2)]
  }

  return { samples, record, bytesPerSecond }
})

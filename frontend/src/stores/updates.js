import { defineStore } from 'pinia'
import { ref } from 'vue'
import { appService } from '@/services/desktopService.js'
import { toast, confirmBox } from '@/ui/notify.js'

// The program's version and the update notice: the held check result and its dialog.
export const useUpdatesStore = defineStore('updates', () => {
  const currentVersion = ref('1.0.0')
  const updateInfo = ref(null)
  const showUpdateDialog = ref(false)

  async function loadVersion() {
    try {
      const version = await appService.getCurrentVersion()
      if (typeof version === 'string' && version !== '') currentVersion.value = version
      console.log('当前应用版本:', version)
    } catch (err) {
      console.error('获取应用版本失败:', err)
    }
  }

  function onVersionUpdate(info) {
    console.log('发现新版本:', info)
    if (!info || typeof info !== 'object') return
    updateInfo.value = info
    confirmBox(
      `发现新版本 ${info.latestVersion ?? ''}，当前版本 ${info.currentVersion ?? ''}。是否立即查看？`,
      '版本更新提醒',
      { confirmButtonText: '查看详情', cancelButtonText: '稍后再说', type: 'info' },
    ).then(
      () => {
        showUpdateDialog.value = true
      },
      () => {
        console.log('用户选择稍后查看版本更新')
      },
    )
  }

  async function manualCheckForUpdates() {
    try {
      const result = await appService.manualCheckForUpdates()
      if (result && result.hasUpdate === true) {
        updateInfo.value = result
        showUpdateDialog.value = true
      } else {
        toast.success('当前已是最新版本！')
      }
    } catch (err) {
      console.error('检查更新失败:', err)
      toast.error('检查更新失败，请稍后重试')
    }
  }

  return { currentVersion, updateInfo, showUpdateDialog, loadVersion, onVersionUpdate, manualCheckForUpdates }
})

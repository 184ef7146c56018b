// Row buttons of the download view that need nothing of the view's state.
import { downloadService } from '@/services/transfersService.js'
import { desktopService } from '@/services/desktopService.js'
import { toast } from '@/ui/notify.js'
import { errorText } from '@/utils/errors.js'

export async function retryRow(row) {
  try {
    const answer = (await downloadService.retryFailed(row.taskUuid)) || {}
    if (answer.success === false) toast.error('重试失败: ' + (answer.message ?? ''))
    else toast.success('正在重试失败的文件: ' + row.name)
  } catch (err) {
    console.error('重试失败:', err)
    toast.error('重试失败: ' + errorText(err))
  }
}

export async function openRowDirectory(row) {
  if (!row.savePath) {
    toast.warning('保存路径不存在')
    return
  }
  try {
    await desktopService.openDirectory(row.savePath)
    toast.success('已打开文件夹')
  } catch (err) {
    console.error('打开文件夹失败:', err)
    toast.error('打开文件夹失败: ' + errorText(err))
  }
}

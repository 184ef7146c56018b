// Row buttons of the download view that need nothing of the view's state.
import { desktopService } from '@/services/desktopService.js'
import { toast } from '@/ui/notify.js'
import { errorText } from '@/utils/errors.js'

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

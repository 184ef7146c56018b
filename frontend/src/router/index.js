import { createRouter, createWebHashHistory, createMemoryHistory } from 'vue-router'
import Home from '@/views/Home.vue'
import Upload from '@/views/Upload.vue'
import Download from '@/views/Download.vue'
import Settings from '@/views/Settings.vue'
import TaskManagement from '@/views/TaskManagement.vue'
import TaskFiles from '@/views/TaskFiles.vue'

export const routes = [
  { path: '/', name: 'Home', component: Home },
  { path: '/upload', name: 'Upload', component: Upload },
  { path: '/download', name: 'Download', component: Download },
  { path: '/settings', name: 'Settings', component: Settings },
  { path: '/task-management', name: 'TaskManagement', component: TaskManagement },
  { path: '/task-files/:taskId', name: 'TaskFiles', component: TaskFiles },
]

// The route lives in the URL fragment so the page works under any URI scheme
// and a reload keeps the current view. Tests pass a memory history.
export function createAppRouter(history = createWebHashHistory()) {
  return createRouter({ history, routes })
}

export { createMemoryHistory }

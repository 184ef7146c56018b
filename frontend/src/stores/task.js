import { defineStore } from 'pinia'

// The task chosen in the task list, read by the task files view.
export const useTaskStore = defineStore('task', {
  // lastList: the task list's last answer, shown (marked stale) while the service is unreachable.
  state: () => ({ currentTask: null, lastList: null }),
  actions: {
    setCurrentTask(task) {
      this.currentTask = task
      console.log('Task store: 设置当前任务', task)
    },
  },
})

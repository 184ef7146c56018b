import { defineStore } from 'pinia'

// The task chosen in the task list, read by the task files view.
export const useTaskStore = defineStore('task', {
  state: () => ({ currentTask: null }),
  actions: {
    setCurrentTask(task) {
      this.currentTask = task
      console.log('Task store: 设置当前任务', task)
    },
  },
})

import { mount, flushPromises } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import { createAppRouter, createMemoryHistory } from '@/router/index.js'

// Mounts a component inside the app's plugins, at the given route.
export async function mountAt(component, { path = '/', pinia = createPinia(), props } = {}) {
  setActivePinia(pinia)
  const router = createAppRouter(createMemoryHistory())
  await router.push(path)
  await router.isReady()
  const wrapper = mount(component, {
    props,
    attachTo: document.body,
    global: { plugins: [ElementPlus, pinia, router] },
  })
  await flushPromises()
  return { wrapper, router, pinia }
}

export { flushPromises }

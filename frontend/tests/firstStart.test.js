// A first start without a service: the panel within 2 s, its two ways on, and no "欢迎回来" for an
// account made a moment ago.
import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, reject, callsOf, emit } from './fakeBridge.js'
import { toastTexts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Layout from '@/components/Layout.vue'

const SERVER = 'http://127.0.0.1:18620'
const EARLIER = '2026-01-01T00:00:00+08:00'

async function mountFrame(status = { state: 'online', last_ok: '' }) {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  answer('GetAppSettings', { server: SERVER })
  answer('GetServiceStatus', typeof status === 'function' ? status : () => status)
  return mountAt(Layout, { path: '/' })
}

const panel = (wrapper) => wrapper.find('[data-test="first-start"]')

describe('the first-start panel', () => {
  it.each([
    ['a failed first call', 0, true, () => emit('service-retrying', { action: 'login', attempt: 1, max: 5 })],
    ['a call that gave up', 0, true, () => emit('service-status', { state: 'offline', last_ok: '' })],
    ['nothing heard at all', 2000, true, () => {}],
    ['nothing heard yet', 1900, false, () => {}],
  ])('%s: after %i ms shown: %s', async (_, ms, shown, happen) => {
    const { wrapper } = await mountFrame()
    happen()
    await vi.advanceTimersByTimeAsync(ms)
    await flushPromises()
    expect(panel(wrapper).exists()).toBe(shown)
    if (shown) {
      expect(panel(wrapper).text()).toContain('无法连接到文件传输服务')
      expect(panel(wrapper).text()).toContain(SERVER)
      expect(wrapper.find('[data-test="service-retrying"]').exists()).toBe(false)
    }
    wrapper.unmount()
  })

  it('a service that answered before is retried as before, without the panel', async () => {
    let calls = 0
    const { wrapper } = await mountFrame(() => (++calls === 1 ? { state: 'online', last_ok: '' } : { state: 'online', last_ok: EARLIER }))
    await vi.advanceTimersByTimeAsync(2000) // the second question finds the first answer's time
    emit('service-retrying', { action: 'list_task', attempt: 2, max: 5 })
    await flushPromises()
    expect(panel(wrapper).exists()).toBe(false)
    expect(wrapper.find('[data-test="service-retrying"]').exists()).toBe(true)
    wrapper.unmount()
  })

  it('启动本机服务 starts the service, hides the panel and asks for the account again; a failure says why', async () => {
    const { wrapper } = await mountFrame()
    emit('service-retrying', { action: 'login', attempt: 1, max: 5 })
    await flushPromises()
    answer('StartLocalService', reject('找不到 vantor-server（程序所在目录和 PATH 中都没有），请先安装服务或在设置中填写服务器地址'))
    await wrapper.get('[data-test="first-start-local"]').trigger('click')
    await flushPromises()
    expect(toastTexts('error')).toEqual(['启动本机服务失败: 找不到 vantor-server（程序所在目录和 PATH 中都没有），请先安装服务或在设置中填写服务器地址'])
    expect(panel(wrapper).exists()).toBe(true)

    const checks = callsOf('CheckLoginStatus').length
    answer('StartLocalService', { started: true, message: '本机服务已启动 (127.0.0.1:18620)', listen: '127.0.0.1:18620' })
    await wrapper.get('[data-test="first-start-local"]').trigger('click')
    await flushPromises()
    expect(toastTexts('success')).toContain('本机服务已启动 (127.0.0.1:18620)')
    expect(panel(wrapper).exists()).toBe(false)
    expect(callsOf('CheckLoginStatus').length).toBe(checks + 1)
    wrapper.unmount()
  })

  it('设置服务器地址 opens the settings', async () => {
    const { wrapper, router } = await mountFrame()
    emit('service-retrying', { action: 'login', attempt: 1, max: 5 })
    await flushPromises()
    await wrapper.get('[data-test="first-start-settings"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/settings')
    wrapper.unmount()
  })
})

describe('the greeting', () => {
  it.each([
    [{ isNew: false }, ['success', '欢迎回来，Ab3dE6gH！']],
    [{ isNew: true, registered: true }, ['info', '已为本机创建临时账号 Ab3dE6gH']],
    [{ isNew: true, registered: false }, null],
  ])('%j greets with %j', async (extra, toast) => {
    answer('CheckLoginStatus', { isLoggedIn: true, username: 'Ab3dE6gH', ...extra })
    const { wrapper } = await mountFrame({ state: 'online', last_ok: EARLIER })
    await flushPromises()
    const greetings = toastTexts().filter((t) => t.includes('Ab3dE6gH'))
    expect(greetings).toEqual(toast ? [toast[1]] : [])
    if (toast) expect(toastTexts(toast[0])).toContain(toast[1])
    wrapper.unmount()
  })

  it('is not repeated by a reload of the page', async () => {
    answer('CheckLoginStatus', { isLoggedIn: true, username: 'Ab3dE6gH', isNew: true, registered: true })
    for (let i = 0; i < 2; i++) {
      const { wrapper } = await mountFrame({ state: 'online', last_ok: EARLIER })
      await flushPromises()
      wrapper.unmount()
    }
    expect(toastTexts().filter((t) => t.includes('Ab3dE6gH'))).toEqual(['已为本机创建临时账号 Ab3dE6gH'])
  })
})

describe('个人资料', () => {
  it.each([
    [true, '临时账号（本机自动创建，没有密码）', true],
    [false, '已登录的账号', false],
  ])('temporary %s: reads %s, offers registration: %s', async (temporary, kind, offers) => {
    answer('CheckLoginStatus', { isLoggedIn: true, username: 'Ab3dE6gH', loginTime: '2027-01-03 18:00:00', temporary })
    const { wrapper } = await mountFrame({ state: 'online', last_ok: EARLIER })
    await flushPromises()
    wrapper.findComponent({ name: 'UserProfile' }).vm.handleCommand('profile')
    await flushPromises()
    const dialog = wrapper.get('[data-test="profile-dialog"]')
    expect(dialog.get('[data-test="profile-name"]').text()).toBe('Ab3dE6gH')
    expect(dialog.get('[data-test="profile-kind"]').text()).toBe(kind)
    expect(dialog.get('[data-test="profile-server"]').text()).toBe(SERVER)
    expect(dialog.get('[data-test="profile-since"]').text()).toBe('2027-01-03 18:00:00')
    expect(dialog.find('[data-test="profile-register"]').exists()).toBe(offers)
    if (offers) {
      await dialog.get('[data-test="profile-register"]').trigger('click')
      await flushPromises()
      expect(wrapper.find('[data-test="register-username"]').exists()).toBe(true)
    }
    // No item promises what it does not do.
    expect(toastTexts().some((t) => t.includes('开发中'))).toBe(false)
    wrapper.unmount()
  })
})

import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, reject, backend, callsOf, emit } from './fakeBridge.js'
import { boxAnswers, boxes, toastTexts, toasts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Layout from '@/components/Layout.vue'
import { signedOutState } from '@/services/accountService.js'

const SIGNED_IN = { isLoggedIn: true, username: 'alice', loginTime: '2024-01-01 09:00:00', lastActivity: '2024-01-01 09:30:00' }

function fakeTimers() {
  // setImmediate stays real: flushPromises relies on it.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
}

describe('frame start', () => {
  it('checks login, then asks the version, then subscribes, then starts the activity timer', async () => {
    fakeTimers()
    answer('CheckLoginStatus', SIGNED_IN)
    answer('GetCurrentVersion', '1.2.3')
    const { wrapper } = await mountAt(Layout)

    const seq = backend.log.filter((e) =>
      ['call:CheckLoginStatus', 'call:GetCurrentVersion', 'on:version-update-available', 'on:api-error'].includes(e),
    )
    expect(seq).toEqual(['call:CheckLoginStatus', 'call:GetCurrentVersion', 'on:version-update-available', 'on:api-error'])
    expect(backend.log).toContain('on:file-dropped')
    expect(backend.dropRegistrations).toHaveLength(1)
    expect(backend.dropRegistrations[0].useDropTarget).toBe(true)

    expect(toastTexts('success')).toContain('欢迎回来，alice！')
    expect(wrapper.get('[data-test="version-text"]').text()).toBe('v1.2.3')
    expect(wrapper.get('[data-test="user-name"]').text()).toBe('alice')
    expect(JSON.parse(window.localStorage.getItem('userState')).userInfo.username).toBe('alice')

    expect(callsOf('UpdateLastActivity')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(callsOf('UpdateLastActivity')).toHaveLength(1)
    wrapper.unmount()
  })

  it('keeps "1.0.0" when the version query fails', async () => {
    answer('GetCurrentVersion', reject('nope'))
    const { wrapper } = await mountAt(Layout)
    expect(wrapper.get('[data-test="version-text"]').text()).toBe('v1.0.0')
    wrapper.unmount()
  })

  it('greets a user stored as signed in when the login check rejects', async () => {
    window.localStorage.setItem(
      'userState',
      JSON.stringify({ isLoggedIn: true, userInfo: { username: 'bob', avatar: '👤', lastLoginTime: '', lastActivity: '' } }),
    )
    answer('CheckLoginStatus', reject('down'))
    const { wrapper } = await mountAt(Layout)
    expect(toastTexts('success')).toContain('欢迎回来，bob！')
    expect(wrapper.find('[data-test="user-profile"]').exists()).toBe(true)
    wrapper.unmount()
  })

  it('skips the activity call on every tick while signed out', async () => {
    fakeTimers()
    answer('CheckLoginStatus', { isLoggedIn: false })
    const { wrapper } = await mountAt(Layout)
    expect(wrapper.find('[data-test="user-login-btn"]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(90_000)
    expect(callsOf('UpdateLastActivity')).toHaveLength(0)

    answer('Login', { username: 'carol', loginTime: 'L', lastActivity: 'A' })
    const vm = wrapper.vm
    vm.loginForm.username = 'carol'
    vm.loginForm.password = 'pw'
    await vm.handleLogin()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(callsOf('UpdateLastActivity')).toHaveLength(1)
    wrapper.unmount()
  })

  it('shows every "api-error" as an error toast', async () => {
    const { wrapper } = await mountAt(Layout)
    emit('api-error', '分片上传失败')
    emit('api-error', '写入文件失败 /d/f', { taskUuid: '111111', error_kind: 'disk_full' })
    expect(toastTexts('error')).toEqual(['分片上传失败', '磁盘空间不足（详情: 写入文件失败 /d/f）'])
    wrapper.unmount()
  })
})

describe('dropped files', () => {
  it.each([
    ['/home/me/photos/a.jpg', 'a.jpg'],
    ['C:\\Users\\me\\doc.txt', 'doc.txt'],
    ['plain-name', 'plain-name'],
  ])('away from the upload page, %s opens it with only the first path', async (first, fileName) => {
    const { wrapper, router } = await mountAt(Layout, { path: '/' })
    emit('file-dropped', [first, '/other/b.txt', '/other/c.txt'])
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/upload')
    expect(router.currentRoute.value.query).toEqual({ filePath: first, fileName })
    const jump = toasts.find((t) => t.message === '自动跳转到上传页面...')
    expect(jump.options).toEqual({ duration: 2000 })
    // The upload page takes the carried path.
    expect(wrapper.get('[data-test="upload-paths"]').element.value).toBe(first)
    wrapper.unmount()
  })

  it('on the upload page, all paths go to the page', async () => {
    const { wrapper, router } = await mountAt(Layout, { path: '/upload' })
    emit('file-dropped', ['/a', '/b', '/c'])
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/upload')
    expect(wrapper.get('[data-test="upload-paths"]').element.value).toBe('/a;/b;/c')
    expect(toastTexts('success')).toContain('已添加 3 个路径')
    wrapper.unmount()
  })

  it('an empty drop changes nothing', async () => {
    const { wrapper, router } = await mountAt(Layout, { path: '/settings' })
    emit('file-dropped', [])
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/settings')
    wrapper.unmount()
  })
})

describe('navigation', () => {
  it('highlights the item of the current route and none on the task files route', async () => {
    const { wrapper, router } = await mountAt(Layout, { path: '/download' })
    const active = () => wrapper.findAll('.vt-nav-active').map((a) => a.attributes('data-test'))
    expect(active()).toEqual(['nav-Download'])
    await router.push('/task-files/123456')
    await flushPromises()
    expect(active()).toEqual([])
    await router.push('/no-such-page')
    await flushPromises()
    expect(active()).toEqual([])
    expect(wrapper.get('[data-test="main"]').text()).toBe('')
    wrapper.unmount()
  })
})

describe('sign-in and registration', () => {
  it('asks for both fields, signs in, closes the dialog and clears the form', async () => {
    answer('CheckLoginStatus', { isLoggedIn: false })
    const { wrapper } = await mountAt(Layout)
    const vm = wrapper.vm
    vm.showLoginDialog = true
    vm.loginForm.username = 'demo'
    await vm.handleLogin()
    expect(toastTexts('warning')).toEqual(['请输入用户名和密码'])
    expect(callsOf('Login')).toEqual([])

    answer('Login', { username: 'demo', loginTime: 'L', lastActivity: 'A' })
    vm.loginForm.password = 'pw'
    await vm.handleLogin()
    expect(vm.userState.isLoggedIn).toBe(true)
    expect(vm.userState.userInfo.avatar).toBe('👨💻')
    expect(vm.showLoginDialog).toBe(false)
    expect(vm.loginForm).toEqual({ username: '', password: '' })
    expect(toastTexts('success')).toContain('登录成功！')
    wrapper.unmount()
  })

  it('shows the back end text when sign-in is refused', async () => {
    answer('CheckLoginStatus', { isLoggedIn: false })
    answer('Login', reject('用户不存在'))
    const { wrapper } = await mountAt(Layout)
    const vm = wrapper.vm
    vm.loginForm.username = 'x'
    vm.loginForm.password = 'y'
    await vm.handleLogin()
    expect(toastTexts('error')).toEqual(['用户不存在'])
    expect(vm.userState.isLoggedIn).toBe(false)
    wrapper.unmount()
  })

  it('registration: required fields, matching passwords, then the sign-in dialog with the new name', async () => {
    fakeTimers()
    answer('CheckLoginStatus', { isLoggedIn: false })
    const { wrapper } = await mountAt(Layout)
    const vm = wrapper.vm
    vm.openRegister()
    vm.registerForm.username = 'newbie'
    await vm.handleRegister()
    vm.registerForm.password = 'abcdef'
    vm.registerForm.confirmPassword = 'abcdeg'
    await vm.handleRegister()
    expect(toastTexts('warning')).toEqual(['用户名、密码为必填项', '两次输入的密码不一致'])

    vm.registerForm.confirmPassword = 'abcdef'
    const done = vm.handleRegister()
    await vi.advanceTimersByTimeAsync(1000)
    await done
    expect(toastTexts('success')).toContain('注册成功！请使用新账号登录')
    expect(vm.showRegisterDialog).toBe(false)
    expect(vm.showLoginDialog).toBe(true)
    expect(vm.loginForm.username).toBe('newbie')
    expect(vm.registerForm).toEqual({ username: '', password: '', confirmPassword: '' })
    wrapper.unmount()
  })
})

describe('sign-out', () => {
  it('writes the signed-out state back after removing the entry', async () => {
    answer('CheckLoginStatus', SIGNED_IN)
    answer('Logout', null)
    const { wrapper } = await mountAt(Layout)
    const vm = wrapper.vm
    await vm.handleLogout()
    await flushPromises()
    expect(boxes[0]).toMatchObject({ message: '确定要退出登录吗？', title: '提示', options: { type: 'warning' } })
    expect(vm.userState).toEqual(signedOutState())
    expect(JSON.parse(window.localStorage.getItem('userState'))).toEqual(signedOutState())
    expect(toastTexts('success')).toContain('已退出登录')
    expect(wrapper.find('[data-test="user-login-btn"]').exists()).toBe(true)
    wrapper.unmount()
  })

  it('signs the page out with a warning when the back end refuses', async () => {
    answer('CheckLoginStatus', SIGNED_IN)
    answer('Logout', reject('offline'))
    const { wrapper } = await mountAt(Layout)
    await wrapper.vm.handleLogout()
    await flushPromises()
    expect(wrapper.vm.userState.isLoggedIn).toBe(false)
    expect(toastTexts('warning')).toEqual(['退出登录时出现问题，但本地状态已清除'])
    expect(JSON.parse(window.localStorage.getItem('userState'))).toEqual(signedOutState())
    wrapper.unmount()
  })

  it('a cancelled box changes nothing and writes nothing to the console', async () => {
    answer('CheckLoginStatus', SIGNED_IN)
    const { wrapper } = await mountAt(Layout)
    const before = window.localStorage.getItem('userState')
    const logged = console.log.mock.calls.length + console.error.mock.calls.length
    boxAnswers.push('cancel')
    await wrapper.vm.handleLogout()
    await flushPromises()
    expect(callsOf('Logout')).toEqual([])
    expect(wrapper.vm.userState.isLoggedIn).toBe(true)
    expect(window.localStorage.getItem('userState')).toBe(before)
    expect(console.log.mock.calls.length + console.error.mock.calls.length).toBe(logged)
    wrapper.unmount()
  })
})

describe('update notice', () => {
  const UPDATE = {
    hasUpdate: true,
    currentVersion: '1.0.0',
    latestVersion: '1.1.0',
    downloadUrl: 'https://example.com/vantor-1.1.0.deb',
    releaseNotes: '修复问题\n提升速度',
  }

  it('a manual check without an update only toasts', async () => {
    answer('ManualCheckForUpdates', { hasUpdate: false, currentVersion: '1.0.0' })
    const { wrapper } = await mountAt(Layout)
    await wrapper.vm.manualCheckForUpdates()
    expect(toastTexts('success')).toContain('当前已是最新版本！')
    expect(wrapper.vm.showUpdateDialog).toBe(false)
    wrapper.unmount()
  })

  it('a manual check with an update opens the dialog without a box', async () => {
    answer('ManualCheckForUpdates', UPDATE)
    const { wrapper } = await mountAt(Layout)
    await wrapper.vm.manualCheckForUpdates()
    await flushPromises()
    expect(boxes).toHaveLength(0)
    expect(wrapper.vm.showUpdateDialog).toBe(true)
    const notes = document.querySelector('[data-test="update-notes"]')
    expect(notes.textContent).toBe('修复问题\n提升速度')
    document.querySelector('[data-test="update-download-btn"]').click()
    await flushPromises()
    expect(backend.opened).toEqual([UPDATE.downloadUrl])
    expect(wrapper.vm.showUpdateDialog).toBe(true) // the dialog stays open
    wrapper.unmount()
  })

  it('a failed manual check shows the error toast', async () => {
    answer('ManualCheckForUpdates', reject('timeout'))
    const { wrapper } = await mountAt(Layout)
    await wrapper.vm.manualCheckForUpdates()
    expect(toastTexts('error')).toEqual(['检查更新失败，请稍后重试'])
    wrapper.unmount()
  })

  it('the pushed notice asks first, and only "查看详情" opens the dialog', async () => {
    const { wrapper } = await mountAt(Layout)
    boxAnswers.push('cancel')
    emit('version-update-available', UPDATE)
    await flushPromises()
    expect(boxes[0]).toMatchObject({
      message: '发现新版本 1.1.0，当前版本 1.0.0。是否立即查看？',
      title: '版本更新提醒',
      options: { confirmButtonText: '查看详情', cancelButtonText: '稍后再说' },
    })
    expect(wrapper.vm.showUpdateDialog).toBe(false)
    emit('version-update-available', UPDATE)
    await flushPromises()
    expect(wrapper.vm.showUpdateDialog).toBe(true)
    wrapper.unmount()
  })

  it.each([
    ['', []],
    ['javascript:alert(1)', []],
  ])('download address %j opens nothing', async (url, opened) => {
    answer('ManualCheckForUpdates', { ...UPDATE, downloadUrl: url })
    const { wrapper } = await mountAt(Layout)
    await wrapper.vm.manualCheckForUpdates()
    await flushPromises()
    document.querySelector('[data-test="update-download-btn"]').click()
    await flushPromises()
    expect(backend.opened).toEqual(opened)
    wrapper.unmount()
  })
})

import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, reject, callsOf } from './fakeBridge.js'
import { accountService, avatarFor, signedOutState } from '@/services/accountService.js'

describe('avatar rule', () => {
  it.each([
    ['admin', '👨💼'],
    ['demo', '👨💻'],
    ['alice', '👤'],
    ['Admin', '👤'],
    ['', '👤'],
  ])('%s -> %s', (name, avatar) => {
    expect(avatarFor(name)).toBe(avatar)
  })

  it('sign-in takes the avatar from the name as typed, not the returned spelling', async () => {
    answer('Login', { username: 'ADMIN', loginTime: '2024-01-01 10:00:00', lastActivity: '2024-01-01 10:00:01' })
    const result = await accountService.validateLogin('admin', 'secret1')
    expect(result).toEqual({
      success: true,
      userInfo: {
        username: 'ADMIN',
        avatar: '👨💼',
        lastLoginTime: '2024-01-01 10:00:00',
        lastActivity: '2024-01-01 10:00:01',
      },
    })
    expect(callsOf('Login')).toEqual([['admin', 'secret1']])
  })

  it('a refused sign-in carries the back end text, or "登录失败" when it is empty', async () => {
    answer('Login', reject('用户名或密码错误'))
    expect(await accountService.validateLogin('x', 'y')).toEqual({ success: false, message: '用户名或密码错误' })
    answer('Login', reject(''))
    expect(await accountService.validateLogin('x', 'y')).toEqual({ success: false, message: '登录失败' })
  })
})

describe('checkLoginStatus', () => {
  it('builds the user state from the back end record', async () => {
    answer('CheckLoginStatus', { isLoggedIn: true, username: 'demo', loginTime: 'L', lastActivity: 'A' })
    expect(await accountService.checkLoginStatus()).toEqual({
      isLoggedIn: true,
      isNew: false,
      registered: true,
      temporary: false,
      userInfo: { username: 'demo', avatar: '👨💻', lastLoginTime: 'L', lastActivity: 'A' },
    })
    answer('CheckLoginStatus', { isLoggedIn: true, username: 'Ab3dE6gH', isNew: true, registered: false })
    expect(await accountService.checkLoginStatus()).toMatchObject({ isNew: true, registered: false })
  })

  it('falls back to the stored state when the call rejects', async () => {
    const stored = { isLoggedIn: true, userInfo: { username: 'bob', avatar: '👤', lastLoginTime: 'x', lastActivity: 'y' } }
    window.localStorage.setItem('userState', JSON.stringify(stored))
    answer('CheckLoginStatus', reject('boom'))
    expect(await accountService.checkLoginStatus()).toEqual(stored)
  })

  it('reads a missing or unreadable stored entry as signed out', () => {
    expect(accountService.loadUserState()).toEqual(signedOutState())
    window.localStorage.setItem('userState', '{not json')
    expect(accountService.loadUserState()).toEqual(signedOutState())
  })
})

describe('registerUser', () => {
  async function register(name, password) {
    const p = accountService.registerUser(name, password)
    let settled = false
    p.then(() => (settled = true))
    await vi.advanceTimersByTimeAsync(999)
    expect(settled).toBe(false) // answers only after one second
    await vi.advanceTimersByTimeAsync(1)
    return p
  }

  it('checks the name length, then the password length, then reserved names', async () => {
    vi.useFakeTimers()
    const cases = [
      ['ab', '1', '用户名至少需要3个字符'], // the name fails before the password is looked at
      ['abc', '12345', '密码至少需要6个字符'],
      ['test', '123456', '用户名已存在，请选择其他用户名'],
      ['admin', '123456', '用户名已存在，请选择其他用户名'],
      ['root', '123456', '用户名已存在，请选择其他用户名'],
      ['😀', '123456', '用户名至少需要3个字符'], // one emoji is two UTF-16 units
    ]
    for (const [name, password, message] of cases) {
      expect(await register(name, password)).toEqual({ success: false, message })
    }
    for (const [name, password] of [['abc', '123456'], ['😀a', '😀😀😀'], ['新用户', '123456']]) {
      expect(await register(name, password)).toEqual({ success: true, message: '注册成功！请使用新账号登录' })
    }
    expect(callsOf('Login')).toEqual([]) // registration never reaches the back end
  })
})

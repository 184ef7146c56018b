import { callBackend } from '@/bridge.js'
import { errorText } from '@/utils/errors.js'

export const STORAGE_KEY = 'userState'

export function avatarFor(username) {
  if (username === 'admin') return '👨💼'
  if (username === 'demo') return '👨💻'
  return '👤'
}

export function signedOutState() {
  return {
    isLoggedIn: false,
    userInfo: { username: '', avatar: '👤', lastLoginTime: '', lastActivity: '' },
  }
}

function storage() {
  return typeof window !== 'undefined' ? window.localStorage : undefined
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

export const accountService = {
  async checkLoginStatus() {
    try {
      const result = (await callBackend('CheckLoginStatus')) || {}
      console.log('后端登录状态:', result)
      const username = result.username || ''
      return {
        isLoggedIn: !!result.isLoggedIn,
        // A temporary account this start made (not one coming back), and whether the service took it.
        isNew: result.isNew === true,
        registered: result.registered !== false,
        temporary: result.temporary === true,
        userInfo: {
          username,
          avatar: avatarFor(username),
          lastLoginTime: result.loginTime || '',
          lastActivity: result.lastActivity || '',
        },
      }
    } catch (err) {
      console.error('检查登录状态失败:', err)
      return this.loadUserState()
    }
  },

  loadUserState() {
    try {
      const raw = storage().getItem(STORAGE_KEY)
      if (!raw) return signedOutState()
      const parsed = JSON.parse(raw)
      if (!parsed || typeof parsed !== 'object') return signedOutState()
      // Stored text may be stale or tampered with: keep only the known fields.
      const base = signedOutState()
      const info = parsed.userInfo && typeof parsed.userInfo === 'object' ? parsed.userInfo : {}
      const text = (v) => (typeof v === 'string' ? v : '')
      const username = text(info.username)
      return {
        isLoggedIn: parsed.isLoggedIn === true,
        userInfo: {
          ...base.userInfo,
          username,
          avatar: avatarFor(username),
          lastLoginTime: text(info.lastLoginTime),
          lastActivity: text(info.lastActivity),
        },
      }
    } catch (err) {
      console.error('Failed to load user state:', err)
      return signedOutState()
    }
  },

  saveUserState(state) {
    try {
      storage().setItem(STORAGE_KEY, JSON.stringify(state))
    } catch (err) {
      console.error('Failed to save user state:', err)
    }
  },

  clearUserState() {
    try {
      storage().removeItem(STORAGE_KEY)
    } catch (err) {
      console.error('Failed to clear user state:', err)
    }
  },

  async validateLogin(username, password) {
    try {
      const result = (await callBackend('Login', username, password)) || {}
      return {
        success: true,
        userInfo: {
          username: result.username || '',
          // The avatar follows the name as typed, not the back end's spelling.
          avatar: avatarFor(username),
          lastLoginTime: result.loginTime || '',
          lastActivity: result.lastActivity || '',
        },
      }
    } catch (err) {
      console.error('后端登录失败:', err)
      return { success: false, message: errorText(err) || '登录失败' }
    }
  },

  async performLogout() {
    try {
      await callBackend('Logout')
      return { success: true }
    } catch (err) {
      console.error('后端登出失败:', err)
      return { success: false, message: errorText(err) }
    }
  },

  async updateActivity() {
    try {
      await callBackend('UpdateLastActivity')
    } catch (err) {
      console.error('更新活动时间失败:', err)
    }
  },

  // Registration is checked in the page only; no account is created.
  async registerUser(username, password) {
    await delay(1000)
    const name = String(username ?? '')
    const pass = String(password ?? '')
    if (name.length < 3) return { success: false, message: '用户名至少需要3个字符' }
    if (pass.length < 6) return { success: false, message: '密码至少需要6个字符' }
    if (['admin', 'test', 'root'].includes(name)) {
      return { success: false, message: '用户名已存在，请选择其他用户名' }
    }
    return { success: true, message: '注册成功！请使用新账号登录' }
  },
}

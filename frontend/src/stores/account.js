import { defineStore } from 'pinia'
import { computed, reactive, ref, watch } from 'vue'
import { accountService, signedOutState } from '@/services/accountService.js'
import { toast, confirmBox } from '@/ui/notify.js'
import { isBoxDismissal } from '@/utils/errors.js'

// The page's picture of the signed-in user and the sign-in / registration dialog. The sidebar
// shows it, the dialog edits it, the frame fills it at start.
const GREETED_KEY = 'vt-greeted-account'

export const useAccountStore = defineStore('account', () => {
  // Until the first check ends, the stored state is what the page starts from.
  const userState = reactive(accountService.loadUserState())
  watch(userState, (state) => accountService.saveUserState(state), { deep: true })

  const isChecking = ref(true)
  // The account made for this machine (never signed in with a password), as the back end says.
  const temporary = ref(false)
  const showProfile = ref(false)
  const isLoggingIn = ref(false)
  const isRegistering = ref(false)
  // Which dialog is open: 'login', 'register' or '' (one dialog component serves both).
  const dialog = ref('')
  const loginForm = reactive({ username: '', password: '' })
  const registerForm = reactive({ username: '', password: '', confirmPassword: '' })

  const dialogFlag = (mode) =>
    computed({
      get: () => dialog.value === mode,
      set: (open) => {
        if (open) dialog.value = mode
        else if (dialog.value === mode) dialog.value = ''
      },
    })
  const showLoginDialog = dialogFlag('login')
  const showRegisterDialog = dialogFlag('register')

  // A reload of the page is no new start: the account is greeted once per window.
  function firstGreeting(name) {
    try {
      if (window.sessionStorage.getItem(GREETED_KEY) === String(name)) return false
      window.sessionStorage.setItem(GREETED_KEY, String(name))
    } catch {
      // no session storage: greet
    }
    return true
  }

  async function checkLogin() {
    isChecking.value = true
    try {
      const state = await accountService.checkLoginStatus()
      userState.isLoggedIn = !!state.isLoggedIn
      temporary.value = state.temporary === true
      Object.assign(userState.userInfo, state.userInfo)
      const name = userState.userInfo.username
      if (userState.isLoggedIn && state.isNew) {
        // Just made for this machine: no "welcome back"; without the service, the first-start
        // panel says what to do.
        console.log('已创建临时账号:', name)
        if (state.registered && firstGreeting(name)) toast.info(`已为本机创建临时账号 ${name}`)
      } else if (userState.isLoggedIn) {
        console.log('用户已登录:', name)
        if (firstGreeting(name)) toast.success(`欢迎回来，${name}！`)
      } else {
        console.log('用户未登录')
      }
    } catch (err) {
      console.error('检查登录状态失败:', err)
      toast.warning('检查登录状态失败，请手动登录')
    } finally {
      isChecking.value = false
    }
  }

  function activityTick() {
    if (userState.isLoggedIn) accountService.updateActivity()
  }

  async function handleLogin() {
    if (!loginForm.username || !loginForm.password) {
      toast.warning('请输入用户名和密码')
      return
    }
    isLoggingIn.value = true
    try {
      const result = await accountService.validateLogin(loginForm.username, loginForm.password)
      if (result.success) {
        userState.isLoggedIn = true
        temporary.value = false
        Object.assign(userState.userInfo, result.userInfo)
        showLoginDialog.value = false
        toast.success('登录成功！')
        loginForm.username = ''
        loginForm.password = ''
      } else {
        toast.error(result.message)
      }
    } catch (err) {
      console.error('登录错误:', err)
      toast.error('登录失败，请稍后重试')
    } finally {
      isLoggingIn.value = false
    }
  }

  async function handleRegister() {
    if (!registerForm.username || !registerForm.password) {
      toast.warning('用户名、密码为必填项')
      return
    }
    if (registerForm.password !== registerForm.confirmPassword) {
      toast.warning('两次输入的密码不一致')
      return
    }
    isRegistering.value = true
    try {
      const name = registerForm.username
      const result = await accountService.registerUser(name, registerForm.password)
      if (result.success) {
        toast.success(result.message)
        dialog.value = 'login'
        loginForm.username = name
        registerForm.username = ''
        registerForm.password = ''
        registerForm.confirmPassword = ''
      } else {
        toast.error(result.message)
      }
    } catch (err) {
      console.error('注册错误:', err)
      toast.error('注册失败，请稍后重试')
    } finally {
      isRegistering.value = false
    }
  }

  async function handleLogout() {
    try {
      await confirmBox('确定要退出登录吗？', '提示', {
        confirmButtonText: '确定',
        cancelButtonText: '取消',
        type: 'warning',
      })
    } catch (action) {
      if (!isBoxDismissal(action)) console.error('退出登录错误:', action)
      return
    }
    try {
      const result = await accountService.performLogout()
      // The page signs out whatever the back end said.
      userState.isLoggedIn = false
      Object.assign(userState.userInfo, signedOutState().userInfo)
      accountService.clearUserState()
      if (result.success) toast.success('已退出登录')
      else toast.warning('退出登录时出现问题，但本地状态已清除')
    } catch (err) {
      console.error('退出登录错误:', err)
    }
  }

  const openLogin = () => (dialog.value = 'login')
  const openProfile = () => (showProfile.value = true)
  const openRegister = () => (dialog.value = 'register')

  return {
    userState,
    isChecking,
    temporary,
    showProfile,
    openProfile,
    isLoggingIn,
    isRegistering,
    dialog,
    showLoginDialog,
    showRegisterDialog,
    loginForm,
    registerForm,
    checkLogin,
    activityTick,
    handleLogin,
    handleRegister,
    handleLogout,
    openLogin,
    openRegister,
  }
})

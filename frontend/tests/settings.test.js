import { describe, expect, it, vi } from 'vitest'

vi.mock('@/bridge.js', () => import('./fakeBridge.js'))
vi.mock('@/ui/notify.js', () => import('./fakeNotify.js'))

import { answer, reject, backend, callsOf } from './fakeBridge.js'
import { toastTexts } from './fakeNotify.js'
import { mountAt, flushPromises } from './mountApp.js'
import Settings from '@/views/Settings.vue'
import { defaultForm, mergeForSave, sliderMarks } from '@/views/settingsLogic.js'

const LIVE = {
  username: 'u_old',
  token: 'tok_old',
  server: 'https://primary.example',
  backup_server: 'https://backup.example',
  last_server_check: '',
  last_check_server: '',
  last_server_check_result: '',
  max_retries: 10,
  is_logged_in: true,
  login_time: '2024-01-01 08:00:00',
  last_activity: '2024-01-01 08:00:00',
  default_download_path: '/home/me/Downloads/Vantor',
  network_provider: 'other',
  upload_concurrency_mode: 'auto',
  upload_concurrency: 3,
  download_concurrency_mode: 'auto',
  download_concurrency: 5,
}

async function mountSettings(live = LIVE) {
  let current = { ...live }
  answer('GetAppSettings', () => ({ ...current }))
  answer('GetMaxConcurrency', { maxUpload: 5, maxDownload: 5 })
  const mounted = await mountAt(Settings, { path: '/settings' })
  return { ...mounted, setLive: (patch) => (current = { ...current, ...patch }) }
}

describe('slider marks', () => {
  it.each([
    [5, { 1: '1', 2: '推荐', 5: '最大' }],
    [10, { 1: '1', 5: '推荐', 10: '最大' }],
    [20, { 1: '1', 10: '推荐', 20: '最大' }],
  ])('maximum %i', (max, marks) => {
    expect(sliderMarks(max)).toEqual(marks)
  })
})

describe('mergeForSave', () => {
  it('lays the nine edited keys over the live record', () => {
    const form = { ...defaultForm(), server: 'https://s', username: 'stale', token: 'stale' }
    const out = mergeForSave({ ...LIVE, username: 'fresh', token: 'fresh' }, form)
    expect(out.username).toBe('fresh')
    expect(out.token).toBe('fresh')
    expect(out.server).toBe('https://s')
    expect(out.network_provider).toBe('telecom')
    expect(Object.keys(out).sort()).toEqual(Object.keys(LIVE).sort())
  })
})

describe('Settings view', () => {
  it('loads every key and the back end limits, with marks 1, 2 and 5', async () => {
    const { wrapper } = await mountSettings({ ...LIVE, extra_key: 'kept' })
    const vm = wrapper.vm
    expect(vm.form).toMatchObject({ ...LIVE, extra_key: 'kept' })
    expect(vm.maxUpload).toBe(5)
    expect(vm.maxDownload).toBe(5)
    expect(vm.uploadMarks).toEqual({ 1: '1', 2: '推荐', 5: '最大' })

    await wrapper.get('[data-test="settings-upload-mode-manual"] input').setValue(true)
    await flushPromises()
    const marks = wrapper.findAll('[data-test="settings-upload-manual"] .el-slider__marks-text').map((m) => m.text())
    expect(marks).toEqual(['1', '推荐', '最大'])
    expect(wrapper.get('[data-test="settings-upload-manual"]').text()).toContain('最大支持: 5 个')
    wrapper.unmount()
  })

  it('switching a mode saves at once and swaps slider and tag', async () => {
    const { wrapper } = await mountSettings()
    expect(wrapper.find('[data-test="settings-upload-auto"]').exists()).toBe(true)
    await wrapper.get('[data-test="settings-upload-mode-manual"] input').setValue(true)
    await flushPromises()
    expect(callsOf('SaveAppSettings')).toHaveLength(1)
    expect(callsOf('SaveAppSettings')[0][0].upload_concurrency_mode).toBe('manual')
    expect(wrapper.find('[data-test="settings-upload-slider"]').exists()).toBe(true)
    expect(wrapper.find('[data-test="settings-upload-auto"]').exists()).toBe(false)

    await wrapper.get('[data-test="settings-upload-mode-auto"] input').setValue(true)
    await flushPromises()
    expect(callsOf('SaveAppSettings')).toHaveLength(2)
    expect(callsOf('SaveAppSettings')[1][0].upload_concurrency_mode).toBe('auto')
    expect(wrapper.find('[data-test="settings-upload-auto"]').exists()).toBe(true)
    expect(toastTexts()).toEqual([])
    wrapper.unmount()
  })

  it('each save re-reads the live settings so a sign-in made meanwhile is kept', async () => {
    const { wrapper, setLive } = await mountSettings()
    setLive({ username: 'u_new', token: 'tok_new', is_logged_in: true, login_time: '2024-01-02 09:00:00' })
    await wrapper.get('input[data-test="settings-server"]').setValue('https://mirror.example')
    await flushPromises()
    const [[saved]] = callsOf('SaveAppSettings')
    expect(saved).toMatchObject({
      username: 'u_new',
      token: 'tok_new',
      login_time: '2024-01-02 09:00:00',
      server: 'https://mirror.example',
      network_provider: 'other',
    })
    wrapper.unmount()
  })

  it('saves on a provider change and on a chosen folder, not on a cancelled folder dialog', async () => {
    const { wrapper } = await mountSettings()
    await wrapper.get('[data-test="settings-provider-mobile"] input').setValue(true)
    await flushPromises()
    expect(callsOf('SaveAppSettings').map((c) => c[0].network_provider)).toEqual(['mobile'])

    answer('SelectSaveDirectory', '')
    await wrapper.get('[data-test="settings-choose-dir"]').trigger('click')
    await flushPromises()
    expect(callsOf('SaveAppSettings')).toHaveLength(1)
    expect(toastTexts()).toEqual([])

    answer('SelectSaveDirectory', '/mnt/data')
    await wrapper.get('[data-test="settings-choose-dir"]').trigger('click')
    await flushPromises()
    expect(toastTexts('success')).toEqual(['下载目录设置成功'])
    expect(callsOf('SaveAppSettings').at(-1)[0].default_download_path).toBe('/mnt/data')

    answer('SelectSaveDirectory', reject('选择保存目录失败: x'))
    await wrapper.vm.chooseDirectory()
    expect(toastTexts('error')).toEqual(['选择目录失败'])
    expect(callsOf('SaveAppSettings')).toHaveLength(2)
    wrapper.unmount()
  })

  it('the end of a slider drag saves the value', async () => {
    const { wrapper } = await mountSettings()
    const slider = wrapper.findAllComponents({ name: 'ElSlider' })[0]
    slider.vm.$emit('update:modelValue', 12)
    slider.vm.$emit('change', 12)
    await flushPromises()
    expect(callsOf('SaveAppSettings').map((c) => c[0].max_retries)).toEqual([12])
    expect(wrapper.text()).toContain('当前设置: 12 次')
    wrapper.unmount()
  })

  it('saves run in order, each after the previous one finished', async () => {
    const { wrapper } = await mountSettings()
    backend.log.length = 0
    wrapper.vm.form.max_retries = 4
    wrapper.vm.save()
    wrapper.vm.form.max_retries = 7
    wrapper.vm.save()
    await flushPromises()
    expect(backend.log).toEqual(['call:GetAppSettings', 'call:SaveAppSettings', 'call:GetAppSettings', 'call:SaveAppSettings'])
    expect(callsOf('SaveAppSettings').map((c) => c[0].max_retries)).toEqual([7, 7])
    wrapper.unmount()
  })

  it('a failed load keeps the defaults with a warning; a failed save shows its toast', async () => {
    answer('GetAppSettings', reject('x'))
    answer('GetMaxConcurrency', { maxUpload: 5, maxDownload: 5 })
    const { wrapper } = await mountAt(Settings, { path: '/settings' })
    expect(wrapper.vm.form).toEqual(defaultForm())
    expect(wrapper.vm.maxUpload).toBe(10)
    expect(wrapper.vm.maxDownload).toBe(20)
    expect(toastTexts('warning')).toEqual(['加载设置失败，使用默认设置'])

    answer('SaveAppSettings', reject('disk full'))
    await wrapper.vm.save()
    expect(toastTexts('error')).toEqual(['保存设置失败'])
    // With no live record to read, the page's own record is sent.
    expect(callsOf('SaveAppSettings')[0][0]).toEqual(defaultForm())
    wrapper.unmount()
  })
})

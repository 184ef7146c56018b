// Failures the back end names by kind are said once, from the kind; no transport's texts are read.
import { describe, expect, it } from 'vitest'
import { answerErrorText, apiErrorText, errorText, isServiceUnreachable, recordErrorText, withConnectionLead } from '@/utils/errors.js'

const kinded = (message, kind) => Object.freeze({ message, kind, toString: () => message })

describe('error kinds', () => {
  it('each kind leads with its words, the back end text as detail', () => {
    const cases = [
      ['unreachable', 'SendRequest gave up', '无法连接服务器（详情: SendRequest gave up）'],
      ['refused', 'connect 127.0.0.1:9', '无法连接服务器（详情: connect 127.0.0.1:9）'],
      ['service_unavailable', 'HTTP 503', '服务暂时不可用（详情: HTTP 503）'],
      ['stalled', 'less than 1 B/s for 60 s', '传输停滞（详情: less than 1 B/s for 60 s）'],
      ['cancelled', '下载已停止', '已取消（详情: 下载已停止）'],
      ['disk_full', '写入文件失败 /d/f: No space left on device', '磁盘空间不足（详情: 写入文件失败 /d/f: No space left on device）'],
      ['permission', '创建文件失败 /root/x', '没有权限（详情: 创建文件失败 /root/x）'],
      // Words the back end already led with are not said twice.
      ['unreachable', '无法连接服务器 (actions: list_task)', '无法连接服务器 (actions: list_task)'],
      ['disk_full', '', '磁盘空间不足'],
      // A kind this page does not know: the text as it is.
      ['new_kind', 'Connection refused', 'Connection refused'],
    ]
    for (const [kind, message, words] of cases) expect(errorText(kinded(message, kind)), kind).toBe(words)
    expect(recordErrorText({ error: '写入文件失败 x', error_kind: 'disk_full' })).toBe('磁盘空间不足（详情: 写入文件失败 x）')
    expect(recordErrorText({ error: '下载文件校验失败 x' })).toBe('下载文件校验失败 x')
    expect([kinded('x', 'refused'), kinded('x', 'service_unavailable'), kinded('x', 'disk_full'), 'Connection refused'].map(isServiceUnreachable)).toEqual([
      true,
      true,
      false,
      false,
    ])
  })

  it('a toast of a kinded failure is led once; a transport text without a kind is shown as it is', () => {
    const shown = withConnectionLead('获取任务列表失败: ' + errorText(kinded('connect 127.0.0.1:9', 'refused')))
    expect(shown).toBe('获取任务列表失败: 无法连接服务器（详情: connect 127.0.0.1:9）')
    expect(withConnectionLead('打开目录失败: ' + errorText(kinded('EACCES', 'permission')))).toBe('打开目录失败: 没有权限（详情: EACCES）')
    const refused = 'Post "http://127.0.0.1:9/api/task/gui": Connection refused'
    expect(withConnectionLead(errorText(refused))).toBe(refused)
  })

  it('"api-error" events and refused starts are worded by the kind they carry', () => {
    const cases = [
      // [the event's items, the toast's text]
      [['分片上传失败'], '分片上传失败'],
      [['写入文件失败 /d/f', { taskUuid: '111111', error_kind: 'disk_full' }], '磁盘空间不足（详情: 写入文件失败 /d/f）'],
      [['无法连接存储服务，下载分片失败 s', { error_kind: 'unreachable' }], '无法连接服务器（详情: 无法连接存储服务，下载分片失败 s）'],
      [['拒绝经由软链接写入 /d/l/x', { taskUuid: '1', error_kind: 'unsafe_name' }], '拒绝经由软链接写入 /d/l/x'],
      [['x', 'not a record'], 'x'],
      [[undefined], ''],
    ]
    for (const [items, text] of cases) expect(apiErrorText(...items), JSON.stringify(items)).toBe(text)
    expect(answerErrorText({ success: false, message: '获取任务信息失败: 无法连接服务器 (actions: list_task)', error_kind: 'unreachable' })).toBe(
      '无法连接服务器（详情: 获取任务信息失败: 无法连接服务器 (actions: list_task)）',
    )
    expect(answerErrorText({ success: false, message: '未找到指定的任务' })).toBe('未找到指定的任务')
    expect(answerErrorText(null)).toBe('')
  })
})

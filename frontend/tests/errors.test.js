// Failures the back end names by kind are said once, from the kind; texts without a kind keep the
// old reading of the words.
import { describe, expect, it } from 'vitest'
import { errorText, isServiceUnreachable, recordErrorText, withConnectionLead } from '@/utils/errors.js'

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

  it('a toast of a kinded failure is led once; a text without a kind still falls back to its words', () => {
    const shown = withConnectionLead('获取任务列表失败: ' + errorText(kinded('connect 127.0.0.1:9', 'refused')))
    expect(shown).toBe('获取任务列表失败: 无法连接服务器（详情: connect 127.0.0.1:9）')
    expect(withConnectionLead('打开目录失败: ' + errorText(kinded('EACCES', 'permission')))).toBe('打开目录失败: 没有权限（详情: EACCES）')
    const refused = 'Post "http://127.0.0.1:9/api/task/gui": Connection refused'
    expect(withConnectionLead(errorText(refused))).toBe(`无法连接服务器（详情: ${refused}）`)
  })
})

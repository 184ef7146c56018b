import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { h, nextTick } from 'vue'
import VirtualList from '@/components/VirtualList.vue'

describe('VirtualList', () => {
  it('renders only the rows in view and follows scrolling', async () => {
    const items = Array.from({ length: 1000 }, (_, i) => ({ id: i, name: 'row' + i }))
    const wrapper = mount(VirtualList, {
      props: { items, itemHeight: 36, maxHeight: 288, itemKey: (item) => item.id },
      slots: { default: ({ item }) => h('span', { class: 'row' }, item.name) },
    })
    const names = () => wrapper.findAll('.row').map((r) => r.text())
    expect(names()[0]).toBe('row0')
    expect(names().length).toBeLessThanOrEqual(8 + 2 * 6 + 1)
    expect(wrapper.element.style.height).toBe('288px')

    wrapper.element.scrollTop = 500 * 36
    await wrapper.trigger('scroll')
    await nextTick()
    expect(names()).toContain('row500')
    expect(names()).not.toContain('row0')

    await wrapper.setProps({ items: items.slice(0, 3) })
    expect(wrapper.element.style.height).toBe('108px')
    expect(names()).toEqual(['row0', 'row1', 'row2'])
  })
})

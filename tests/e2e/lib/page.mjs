// Driving the page like a user: find what is visible, click it, type into it. Every wait is on a
// condition of the page, never a fixed pause.
import { By, Key } from 'selenium-webdriver';

import { waitFor } from './procs.mjs';

export const tid = (id) => `[data-test="${id}"]`;

// The first displayed element matching css (Element Plus keeps closed dialogs and menus in the
// document, hidden).
export async function visible(env, css, { timeout = 15000 } = {}) {
  return waitFor(
    async () => {
      for (const el of await env.driver.findElements(By.css(css))) {
        if (await el.isDisplayed().catch(() => false)) return el;
      }
      return null;
    },
    { timeout, what: `a visible ${css}` },
  );
}

export async function shown(env, css) {
  for (const el of await env.driver.findElements(By.css(css))) {
    if (await el.isDisplayed().catch(() => false)) return true;
  }
  return false;
}

export async function gone(env, css, { timeout = 15000 } = {}) {
  await waitFor(
    async () => {
      for (const el of await env.driver.findElements(By.css(css))) {
        if (await el.isDisplayed().catch(() => false)) return false;
      }
      return true;
    },
    { timeout, what: `${css} to disappear` },
  );
}

export async function click(env, css, opts) {
  const el = await visible(env, css, opts);
  await waitFor(async () => el.isEnabled(), { timeout: 15000, what: `${css} to be enabled` });
  await el.click();
  return el;
}

// A displayed element matching css whose text contains (or, exact, equals) the given text.
export async function withText(env, css, text, { timeout = 15000, exact = false } = {}) {
  return waitFor(
    async () => {
      for (const el of await env.driver.findElements(By.css(css))) {
        if (!(await el.isDisplayed().catch(() => false))) continue;
        const got = (await el.getText()).trim();
        if (exact ? got === text : got.includes(text)) return el;
      }
      return null;
    },
    { timeout, what: `a visible ${css} with text "${text}"` },
  );
}

export async function textOf(env, css) {
  return (await visible(env, css)).getText();
}

// Element Plus inputs carry data-test on their wrapper; the field is inside.
export async function field(env, css) {
  const wrapper = await visible(env, css);
  const tag = await wrapper.getTagName();
  if (tag === 'input' || tag === 'textarea') return wrapper;
  return wrapper.findElement(By.css('input, textarea'));
}

export async function typeInto(env, css, text, { clear = true } = {}) {
  const input = await field(env, css);
  if (clear) {
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  }
  await input.sendKeys(text);
  return input;
}

export async function valueOf(env, css) {
  return (await field(env, css)).getAttribute('value');
}

export async function route(env) {
  const url = await env.driver.getCurrentUrl();
  const i = url.indexOf('#');
  return i >= 0 ? url.slice(i + 1) : '';
}

// Through the sidebar, as a user would.
export async function navigate(env, name, path) {
  await click(env, tid(`nav-${name}`));
  await waitFor(async () => (await route(env)).split('?')[0] === path, { what: `route ${path}` });
}

// The button of the open confirmation box with the given text.
export async function answerBox(env, buttonText, { message } = {}) {
  const box = await visible(env, '.el-message-box');
  if (message !== undefined) {
    const got = await box.findElement(By.css('.el-message-box__message')).getText();
    if (!got.includes(message)) throw new Error(`confirmation box says "${got}", expected "${message}"`);
  }
  for (const b of await box.findElements(By.css('.el-message-box__btns button'))) {
    if ((await b.getText()).trim() === buttonText) {
      await b.click();
      await gone(env, '.el-message-box');
      return;
    }
  }
  throw new Error(`no "${buttonText}" button in the confirmation box`);
}

// Hovering opens Element Plus dropdowns; then the item is clicked.
export async function hover(env, css) {
  const el = await visible(env, css);
  await env.driver.actions({ async: true }).move({ origin: el }).perform();
  return el;
}

// Table rows (Element Plus) as arrays of cell texts, for the visible table inside css.
export async function tableRows(env, css) {
  const table = await visible(env, css);
  const rows = await table.findElements(By.css('.el-table__body-wrapper tr.el-table__row'));
  const out = [];
  for (const r of rows) {
    const cells = await r.findElements(By.css('td'));
    out.push(await Promise.all(cells.map((c) => c.getText())));
  }
  return out;
}

// Driving the page like a user: find what is visible, click it, type into it. Every wait is on a
// condition of the page, never a fixed pause.
import { By, Key, error } from 'selenium-webdriver';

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

// The rendered text (innerText). WebDriver's own text is empty for some Element Plus cells
// (truncated with an ellipsis) in WebKitWebDriver, so the page is asked directly.
export async function textOfEl(env, el) {
  return ((await env.js('return arguments[0].innerText', el)) || '').trim();
}

// Errors that pass by themselves: something covers the target for a moment (a loading mask, a
// closing dialog), or the page re-rendered it (a later query answer replaced a table row).
export function passing(err) {
  return (
    err instanceof error.ElementClickInterceptedError ||
    err instanceof error.ElementNotInteractableError ||
    err instanceof error.StaleElementReferenceError
  );
}

// Runs action (which finds what it needs afresh each time) until it succeeds, again after a
// passing error; any other error ends it.
export async function retrying(action, what, { timeout = 15000 } = {}) {
  return waitFor(
    async () => {
      try {
        return (await action()) ?? true;
      } catch (err) {
        if (passing(err)) throw err; // retried until the timeout
        throw Object.assign(new Error(err.message), { fatal: err });
      }
    },
    { timeout, what, fatal: (e) => e.fatal },
  );
}

export async function clickEl(env, el, what = 'element', { timeout = 15000 } = {}) {
  await retrying(() => el.click(), `a click on ${what}`, { timeout });
  return el;
}

export async function click(env, css, opts) {
  const el = await visible(env, css, opts);
  await waitFor(async () => el.isEnabled(), { timeout: 15000, what: `${css} to be enabled` });
  await settled(env, el);
  return clickEl(env, el, css);
}

// A displayed element matching css whose text contains (or, exact, equals) the given text.
export async function withText(env, css, text, { timeout = 15000, exact = false } = {}) {
  return waitFor(
    async () => {
      for (const el of await env.driver.findElements(By.css(css))) {
        if (!(await el.isDisplayed().catch(() => false))) continue;
        const got = await textOfEl(env, el);
        if (exact ? got === text : got.includes(text)) return el;
      }
      return null;
    },
    { timeout, what: `a visible ${css} with text "${text}"` },
  );
}

export async function textOf(env, css) {
  return textOfEl(env, await visible(env, css));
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
    const got = await textOfEl(env, await box.findElement(By.css('.el-message-box__message')));
    if (!got.includes(message)) throw new Error(`confirmation box says "${got}", expected "${message}"`);
  }
  for (const b of await box.findElements(By.css('.el-message-box__btns button'))) {
    if ((await textOfEl(env, b)) === buttonText) {
      await settled(env, b);
      await clickEl(env, b, `"${buttonText}"`);
      await gone(env, '.el-message-box');
      return;
    }
  }
  throw new Error(`no "${buttonText}" button in the confirmation box`);
}

// Waits until an element stops moving (Element Plus pops menus and dialogs in with a zoom): a
// click during the animation can land beside its target.
export async function settled(env, el) {
  let last = '';
  await waitFor(
    async () => {
      const r = JSON.stringify(await el.getRect());
      const same = r === last;
      last = r;
      return same;
    },
    { timeout: 5000, interval: 80, what: 'an element to stop moving' },
  );
  return el;
}

// Hover menus (Element Plus dropdowns) open when the pointer enters their trigger: the pointer
// leaves first, so that it really enters. The item is clicked once the menu stands still, and the
// whole gesture is repeated until `until` (a css) is visible, the effect the item should have.
export async function hoverMenu(env, triggerCss, itemCss, until, { timeout = 20000 } = {}) {
  const end = Date.now() + timeout;
  for (let attempt = 0; ; attempt++) {
    try {
      // A slow effect of the previous attempt counts (the first attempt always clicks: a
      // dialog still fading out from before is no effect).
      if (attempt > 0 && (await shown(env, until))) return visible(env, until);
      const trigger = await visible(env, triggerCss);
      await env.driver.actions({ async: true }).move({ x: 600, y: 5 }).move({ origin: trigger }).perform();
      const item = await settled(env, await visible(env, itemCss, { timeout: 3000 }));
      await item.click();
      return await visible(env, until, { timeout: 3000 });
    } catch (err) {
      if (Date.now() >= end) throw err;
    }
  }
}

// The cell texts of the rows of an Element Plus table (the element holding it).
export async function rowCells(env, row) {
  return env.js('return Array.from(arguments[0].querySelectorAll("td")).map((td) => td.innerText.trim())', row);
}

// Every sidebar entry of the desktop program's main page opens its page at
// the size of the program's own window (sidebar.sh measured it): each entry
// is clicked at a screen point, only once it is in sight, scrolled into
// sight by the wheel where it is not. Prints where the collapse button is.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.env.QUIL_E2E_NODE_DIR, "package.json"));
const { chromium } = require("playwright-core");

const width = Number(process.env.QUIL_DESKTOP_WIDTH);
const height = Number(process.env.QUIL_DESKTOP_HEIGHT);
const context = await chromium.launchPersistentContext(process.env.QUIL_E2E_PROFILE, {
  executablePath: process.env.QUIL_E2E_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  locale: "ja-JP",
  viewport: { width, height },
});
context.setDefaultTimeout(15000);
try {
  const page = await context.newPage();
  await page.goto(process.env.QUIL_BRIDGE_URL);
  await page.getByTestId("view-meetings").waitFor();
  const entries = await page.locator('[data-testid="sidebar"] a.nav-item').evaluateAll((items) => items.map((a) => a.dataset.page));
  assert.equal(entries.length, 21);
  const inSight = (name) =>
    page.evaluate((name) => {
      const item = document.querySelector(`[data-testid="sidebar"] a.nav-item[data-page="${name}"]`);
      const list = item.parentElement.getBoundingClientRect();
      const box = item.getBoundingClientRect();
      const x = box.left + box.width / 2;
      const y = box.top + box.height / 2;
      const inside = box.top >= list.top - 0.5 && box.bottom <= list.bottom + 0.5 && box.bottom <= innerHeight + 0.5;
      return inside && item.contains(document.elementFromPoint(x, y)) ? { x, y } : { below: box.top >= list.top };
    }, name);
  for (const name of entries) {
    let point = await inSight(name);
    for (let turn = 0; !("x" in point); turn++) {
      assert.ok(turn < 40, `${name} never comes in sight`);
      const list = await page.locator('[data-testid="sidebar"] a.nav-item').first().locator("xpath=..").boundingBox();
      await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
      const before = await page.evaluate(() => document.querySelector('[data-testid="sidebar"] a.nav-item').parentElement.scrollTop);
      await page.mouse.wheel(0, point.below ? 120 : -120);
      await page.waitForFunction((b) => document.querySelector('[data-testid="sidebar"] a.nav-item').parentElement.scrollTop !== b, before, { timeout: 3000 })
        .catch(() => assert.fail(`${name} is out of sight and the wheel does not scroll the sidebar`));
      point = await inSight(name);
    }
    await page.mouse.click(point.x, point.y);
    await page.locator(`[data-testid="view-${name}"] h1`).first().waitFor();
    console.log(`opened ${name}`);
  }
  // Where the sidebar's collapse button is drawn, for a click in the program's own window.
  const toggle = await page.getByTestId("sidebar-toggle").boundingBox();
  console.log(`TOGGLE_AT=${Math.round(toggle.x + toggle.width / 2)} ${Math.round(toggle.y + toggle.height / 2)}`);
} finally {
  await context.close();
}

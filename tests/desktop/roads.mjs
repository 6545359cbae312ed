// The roads a user takes through the desktop program's own window
// (roads.sh starts it). An element is clicked in the window at the point
// where headless Chromium, at exactly the window's size and on the same
// page, draws it; text is typed into the window as keystrokes. What the
// program did is read through its bridge and from the stand-ins' records,
// each waited for as a condition.
//   node roads.mjs <road>
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { burstsWav } from "../e2e/bursts_wav.mjs";

const require = createRequire(path.join(process.env.QUIL_E2E_NODE_DIR, "package.json"));
const { chromium } = require("playwright-core");

const bridge = new URL(process.env.QUIL_BRIDGE_URL);
const origin = bridge.origin;
const key = bridge.hash.replace(/^#key=/, "");
const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
const tmp = process.env.QUIL_E2E_TMP;
const window = process.env.QUIL_DESKTOP_WINDOW;
const width = Number(process.env.QUIL_DESKTOP_WIDTH);
const height = Number(process.env.QUIL_DESKTOP_HEIGHT);

// ---- the program, the stand-ins ------------------------------------------------

async function invoke(cmd, args = {}) {
  const reply = await fetch(`${origin}/__quil/invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quil-Key": key },
    body: JSON.stringify({ cmd, args }),
  });
  return reply.json();
}
async function value(cmd, args) {
  const answer = await invoke(cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value;
}
const fake = async (where, init) => (await fetch(`${fakeUrl}${where}`, init)).json();

// Polls the condition ten times a second until it holds; fails saying what
// was awaited when the time runs out.
async function until(what, condition, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await condition();
    if (got) return got;
    if (Date.now() > deadline) assert.fail(`waited in vain for ${what}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// ---- the window ------------------------------------------------------------------

const xdotool = (...args) => execFileSync("xdotool", args.map(String), { encoding: "utf8" });

// The window as it is on the screen now: RGBA rows of its width.
function windowPixels() {
  const file = path.join(tmp, "window.rgba");
  execFileSync("gst-launch-1.0", ["-q", "ximagesrc", `xid=${window}`, "show-pointer=false", "num-buffers=1", "!", "videoconvert", "!",
    "video/x-raw,format=RGBA", "!", "filesink", `location=${file}`]);
  return fs.readFileSync(file);
}

// The window's picture settles once four captures in a row are the same
// (the text caret does not blink: roads.sh turns blinking off). An action
// on the window is done once its picture changed from what it was before
// the action (before) and settled; the page in Chromium, at the same size
// and in the same state, then shows where the next element is. box: the
// part that must settle (the next element's place; a recording's clock and
// level meter keep changing elsewhere).
let before = null;
function region(pixels, box) {
  if (!box) return pixels;
  const x = Math.max(0, Math.floor(box.x));
  const w = Math.min(width, Math.ceil(box.x + box.width)) - x;
  const rows = [];
  for (let y = Math.max(0, Math.floor(box.y)); y < Math.min(height, Math.ceil(box.y + box.height)); y++) {
    rows.push(pixels.subarray((y * width + x) * 4, (y * width + x + w) * 4));
  }
  return Buffer.concat(rows);
}
async function settled(changed, box = null) {
  let shown = windowPixels();
  let previous = region(shown, box);
  let same = 0;
  await until(changed ? "the window to show what was done" : "the window to settle", () => {
    shown = windowPixels();
    const now = region(shown, box);
    same = now.equals(previous) && !(changed && before && shown.equals(before)) ? same + 1 : 0;
    previous = now;
    return same >= 3;
  }, 30000);
  return shown;
}

// The mean difference of a colour channel (0 to 255) between what the
// window and the page in Chromium show in the box, and how many dark
// pixels (text, borders) each shows there. The two engines draw text a
// little differently, so the same drawing scores low but rarely 0; a box
// the window has not drawn yet (a page still loading) scores low too when
// the drawing is sparse, but lacks its dark pixels.
async function difference(page, box) {
  const clip = { x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width), height: Math.ceil(box.height) };
  const drawn = await page.screenshot({ clip });
  const theirs = region(windowPixels(), clip);
  return page.evaluate(async ([png, raw, w, h]) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const canvas = new OffscreenCanvas(w, h);
    const g = canvas.getContext("2d");
    g.drawImage(await createImageBitmap(new Blob([bytes], { type: "image/png" })), 0, 0);
    const mine = g.getImageData(0, 0, w, h).data;
    const other = Uint8Array.from(atob(raw), (c) => c.charCodeAt(0));
    let sum = 0;
    let inkMine = 0;
    let inkTheirs = 0;
    const dark = (px, i) => px[i] + px[i + 1] + px[i + 2] < 3 * 160;
    for (let i = 0; i < mine.length; i += 4) {
      sum += Math.abs(mine[i] - other[i]) + Math.abs(mine[i + 1] - other[i + 1]) + Math.abs(mine[i + 2] - other[i + 2]);
      if (dark(mine, i)) inkMine += 1;
      if (dark(other, i)) inkTheirs += 1;
    }
    return { mean: sum / ((mine.length / 4) * 3), inkMine, inkTheirs };
  }, [drawn.toString("base64"), theirs.toString("base64"), clip.width, clip.height]);
}

// Waits until the window draws the box as the page in Chromium does.
async function drawnAlike(page, locators) {
  const boxes = await Promise.all(locators.map((l) => l.boundingBox()));
  const x = Math.min(...boxes.map((b) => b.x));
  const y = Math.min(...boxes.map((b) => b.y));
  const box = { x, y, width: Math.max(...boxes.map((b) => b.x + b.width)) - x, height: Math.max(...boxes.map((b) => b.y + b.height)) - y };
  let last = null;
  // WebKit draws text thinner than Chromium (about 0.6 of its dark pixels);
  // a box not drawn yet has next to none.
  const alike = (d) => d.mean < 20 && d.inkTheirs >= 0.4 * d.inkMine;
  await until("the window to draw what the page draws", async () => alike((last = await difference(page, box))), 30000)
    .catch((e) => assert.fail(`${e.message} (difference ${last?.mean.toFixed(1)}, dark pixels ${last?.inkTheirs} in the window, ${last?.inkMine} in the page)`));
}

// Waits until no panel of the page in Chromium is still loading.
const loaded = (page) => page.waitForFunction(() => !document.querySelector("#view").innerText.includes("読み込み中"));

// Clicks the element in the program's window, at the centre of where the
// page in Chromium draws it (it must be in sight there), once the window
// shows the last action done. changes: whether the click changes what the
// window shows (false for one the next action waits on otherwise); settle:
// false for an element that keeps moving where it stands (the record
// button pulses while it records).
async function clickInWindow(locator, { changes = true, settle = true } = {}) {
  await locator.waitFor();
  const page = locator.page();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const box = await locator.boundingBox();
  assert.ok(box, "the element is drawn");
  const x = Math.round(box.x + box.width / 2);
  const y = Math.round(box.y + box.height / 2);
  assert.ok(x > 0 && y > 0 && x < width && y < height, `the element is in sight (${x}, ${y})`);
  const hit = await locator.evaluate((el, [px, py]) => el.contains(document.elementFromPoint(px, py)), [x, y]);
  assert.ok(hit, `nothing covers the element at (${x}, ${y})`);
  const shown = settle ? await settled(before !== null, box) : windowPixels();
  xdotool("mousemove", "--window", window, x, y, "click", 1);
  before = changes ? shown : null;
  clicks += 1;
  globalThis.shoot?.(`click-${clicks}`);
}
let clicks = 0;

// Waits for the window to show its first page drawn: settled, and more
// than a plain background.
async function windowShowsPage() {
  await until("the window's first page", async () => {
    const shown = await settled(false);
    const colours = new Set();
    for (let i = 0; i < shown.length && colours.size <= 64; i += 4 * 97) colours.add(shown.readUInt32LE(i));
    return colours.size > 64;
  }, 60000);
}
// Keystrokes into the window under the pointer (no window manager gives
// the focus): text into the element (locator) the last click focused.
async function typeInWindow(text, locator) {
  const shown = await settled(before !== null, await locator.boundingBox());
  xdotool("type", "--delay", 40, text);
  before = shown;
}
async function keyInWindow(...keys) {
  const shown = await settled(before !== null);
  xdotool("key", "--delay", 60, ...keys);
  before = shown;
}

// The program's open dialog, once it is shown: a path typed into its
// location field and chosen.
async function answerOpenDialog(file) {
  const dialog = await until("the open dialog", () => {
    try {
      return xdotool("search", "--onlyvisible", "--name", "取り込む CSV ファイルを選択").trim().split("\n")[0];
    } catch {
      return null;
    }
  }, 20000);
  const closed = () => {
    try {
      return !xdotool("search", "--onlyvisible", "--name", "取り込む CSV ファイルを選択").trim();
    } catch {
      return true;
    }
  };
  // A dialog that is shown may not take keys yet on a busy machine: the
  // path is typed again, as a person would, until the dialog takes it,
  // waiting longer each time, since a dialog that took it may still be
  // reading the folder; only the road's own time limit ends the trying.
  const giveUp = Date.now() + 180000;
  for (let attempt = 1; ; attempt++) {
    // Without a window manager the keys go to the window under the pointer.
    xdotool("mousemove", "--window", dialog, 20, 5);
    xdotool("key", "--delay", 60, "ctrl+l");
    xdotool("key", "--delay", 60, "ctrl+a");
    xdotool("type", "--delay", 40, file);
    // The first Return may only take the completion the entry offers.
    xdotool("key", "--delay", 300, "Return", "Return");
    const deadline = Math.min(giveUp, Date.now() + 10000 * attempt);
    while (!closed() && Date.now() < deadline) await new Promise((done) => setTimeout(done, 100));
    if (closed()) return;
    if (Date.now() >= giveUp) assert.fail(`waited in vain for the open dialog to close (${attempt} tries)`);
  }
}

// ---- the roads ---------------------------------------------------------------

const roads = {};

// Starts a recording with the window's record button and plays the bursts
// into the microphone: the recording's meeting, and the playing's end.
async function startRecordingBursts(page) {
  await value("set_api_key", { name: "elevenlabs_api_key", value: "xi-e2e-good" });
  await value("set_api_key", { name: "openai_api_key", value: "sk-e2e-good" });
  await page.goto(`${origin}/#key=${key}`);
  await page.getByTestId("meeting-row").first().waitFor();
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  await clickInWindow(page.getByTestId("record-button"));
  const recording = await until("the recording", async () => (await value("get_meetings")).find((m) => m.status === "recording"));
  const playing = new Promise((done, fail) =>
    execFile("paplay", ["--device=quil_e2e_mic", path.join(tmp, "bursts.wav")], (e) => (e ? fail(e) : done())));
  return { id: recording.id, playing };
}

// A memo typed on the meeting's page while it records is in the store once
// the notes have come (and the page was drawn again around it).
roads.memo = async (page) => {
  const { id, playing } = await startRecordingBursts(page);
  const row = page.locator(`[data-testid="meeting-row"][data-meeting-id="${id}"]`);
  await clickInWindow(row);
  await row.click();
  const memo = page.getByTestId("user-notes");
  await clickInWindow(memo);
  // Typed as plain keys: xdotool types other characters by remapping a
  // spare key for each one, which a busy X server may read before the map
  // changes, so they can arrive as other characters.
  const typed = "send the quote to Sato-san by Friday";
  await typeInWindow(typed, memo);
  await playing;
  await value("stop_recording");
  await until("the notes", async () => (await value("get_notes_for_meeting", { meetingId: id }))?.summary, 90000);
  let stored = null;
  try {
    await until("the memo in the store", async () => {
      stored = await value("get_user_notes", { meetingId: id });
      return stored === typed;
    });
  } catch (e) {
    assert.fail(`${e.message}: the store holds ${JSON.stringify(stored)}`);
  }
  console.log(`memo kept: ${typed}`);
};

// Connects Notion (to the database given) and Slack, with the action items
// sent on their own, and records a meeting from the window: its follow-ups
// run once its notes are stored. The meeting's id.
async function finishWithFollowUps(page, databaseId, databaseName) {
  await value("notion_connect", { token: "secret_e2e_notion" });
  await value("notion_save_database", { databaseId, databaseName });
  await value("notion_auto_post_action_items_set", { value: true });
  await value("slack_connect", { webhookUrl: `${fakeUrl}/slack/services/T0E2E/B0E2E/e2eHookSecret` });
  const slackBefore = (await fake("/slack/__messages")).length;
  const { id, playing } = await startRecordingBursts(page);
  await playing;
  await clickInWindow(page.getByTestId("record-button"), { settle: false });
  await until("the notes posted to Slack", async () => (await fake("/slack/__messages")).length === slackBefore + 1, 90000);
  return id;
}

// After a meeting's follow-ups posted its action items to Notion and its
// notes to Slack, approving every card of the dialog the window offers adds
// no row and no post twice.
roads.cards = async (page) => {
  const meetingId = await finishWithFollowUps(page, "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", "会議の記録");
  const tasks = (await value("get_notes_for_meeting", { meetingId })).action_items.map((a) => a.task);
  assert.ok(tasks.length > 0, "the notes have action items");
  const rowsOf = async (title) => (await fake("/__notion/pages")).filter((p) => p.title?.startsWith(title)).length;
  await until("the action items as Notion rows", async () => (await Promise.all(tasks.map(rowsOf))).every((n) => n === 1));
  const slackCount = (await fake("/slack/__messages")).length;
  const pagesCount = (await fake("/__notion/pages")).length;

  // The window offers the cards (so does the page in Chromium, which shows where).
  const dialog = page.getByTestId("workflow-dialog");
  const card = (kind) => dialog.locator(`[data-testid="workflow-card"][data-kind="${kind}"]`);
  await card("action_items").getByTestId("workflow-card-sent").waitFor({ timeout: 30000 });
  await card("slack_share").getByTestId("workflow-card-sent").waitFor();
  // The window opens its dialog on a timer of its own, from when it heard
  // the notes were ready: a click before it draws the cards as the page does
  // would land on the view beneath, or on a card in another place.
  await drawnAlike(page, [dialog.getByTestId("workflow-body"), dialog.getByTestId("workflow-run")]);
  // Every card that may still be approved is ticked, in both.
  for (const el of await dialog.getByTestId("workflow-card").all()) {
    const toggle = el.getByTestId("workflow-card-toggle");
    if ((await toggle.isDisabled()) || (await toggle.getAttribute("aria-pressed")) === "true") continue;
    await clickInWindow(toggle);
    await toggle.click();
  }
  const run = dialog.getByTestId("workflow-run");
  const approved = Number((await run.textContent()).match(/\((\d+) 件\)/)[1]);
  await clickInWindow(run);
  const decisions = (await value("get_notes_for_meeting", { meetingId })).decisions;
  assert.ok(decisions.length > 0, "the notes have decisions");
  // What ran made its rows once; what the follow-ups sent went no second time.
  // A card reads 「送信中」 from the moment its run claims the post until the
  // post has gone: the rows are counted once it says it was sent.
  await until("the decision card's run", async () => {
    const sent = (await value("workflow_get_cards_for_meeting", { meetingId })).find((c) => c.kind === "decision_log")?.sent;
    return typeof sent === "string" && sent !== "送信中";
  });
  for (const task of tasks) assert.equal(await rowsOf(task), 1, task);
  const added = (await fake("/__notion/pages")).length - pagesCount;
  assert.equal(added, decisions.length, "only the decisions were added to Notion");
  assert.equal((await fake("/slack/__messages")).length, slackCount, "no second Slack post");
  console.log(`approved ${approved} cards; Notion got ${added} new pages and rows; Slack none`);
  // A second approval, from anywhere, is refused.
  const again = await invoke("workflow_execute_action_items", { meetingId });
  assert.equal(again.ok, false);
  assert.equal((await fake("/slack/__messages")).length, slackCount);
};

// A Notion database whose columns are named in Japanese and that has no
// project column gets the finished meeting's page.
roads.notion_ja = async (page) => {
  await fake("/__notion/ja/share", { method: "POST", body: JSON.stringify({ on: true }) });
  const meetingId = await finishWithFollowUps(page, "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5c", "議事録データベース");
  const title = (await value("get_meeting", { meetingId })).title;
  const made = await until("the meeting's page", async () => (await fake("/__notion/ja/pages")).find((p) => p.title === title));
  assert.deepEqual(Object.keys(made.properties).sort(), ["名前", "参加者", "所要時間", "日付"].sort());
  console.log(`meeting page made in the Japanese database: ${title}`);
};

// A Gemini key typed into 設定 in the window after the start is kept in the
// Secret Service and serves the Sentinel and the cloud signals at once.
roads.gemini = async (page) => {
  await page.goto(`${origin}/#key=${key}`);
  await clickInWindow(page.getByTestId("key-guide-open"));
  await page.getByTestId("key-guide-open").click();
  await page.getByTestId("key-storage").filter({ hasText: "キーチェーン（Secret Service）に保存され" }).waitFor();
  await page.getByTestId("key-status-gemini_api_key").filter({ hasText: "未設定" }).waitFor();
  await loaded(page);
  // The row's place in the window, which draws the row the way the page does only there.
  const input = page.getByTestId("key-input-gemini_api_key");
  await drawnAlike(page, [input, page.getByTestId("key-save-gemini_api_key"), page.getByTestId("key-test-gemini_api_key")]);
  await clickInWindow(input);
  await typeInWindow("e2e-gemini-key", page.getByTestId("key-input-gemini_api_key"));
  await clickInWindow(page.getByTestId("key-save-gemini_api_key"));
  await until("the saved key", async () => (await value("get_api_key_status", { name: "gemini_api_key" })) === true);
  assert.equal((await value("get_api_key_storage")).store, "system", "kept in the Secret Service");

  const watch = await value("sentinel_add_watch", { userId: "local", vertical: "anime-ip", topic: "E2E Frieren" });
  assert.ok(watch.id, "the watch");
  const found = await value("sentinel_run_now", { userId: "local" });
  assert.ok(found > 0, `the crawl found signals: ${JSON.stringify(found)}`);

  await value("sign_in", { email: "e2e@example.com", password: "e2e-password" });
  const workspaceId = "ws-e2e-sales";
  await value("cloud_add_watch", { workspaceId, vertical: "anime-ip", topic: "薬屋のひとりごと", watchType: "topic" });
  await value("sentinel_cloud_sync", { workspaceId, topics: ["薬屋のひとりごと"] });
  const cached = await value("sentinel_cache_recent", { workspaceId, limit: 200 });
  assert.ok(cached.length >= 2, `the cloud's signals: ${JSON.stringify(cached)}`);
  console.log(`with the typed key: ${JSON.stringify(found)} Sentinel signals, ${cached.length} cloud signals`);
};

// Opens a sidebar entry from the keyboard (as the sidebar lets): the first
// entry clicked, the arrows down to the entry, Enter; done the same in
// Chromium, so both lists are scrolled alike.
async function openByKeyboard(page, name) {
  const entries = await page.locator('[data-testid="sidebar"] a.nav-item').evaluateAll((items) => items.map((a) => a.dataset.page));
  const steps = entries.indexOf(name);
  assert.ok(steps > 0, `${name} is in the sidebar`);
  await clickInWindow(page.getByTestId("nav-meetings"));
  await page.getByTestId("nav-meetings").click();
  const keys = [...Array(steps).fill("Down"), "Return"];
  await keyInWindow(...keys);
  for (const k of keys) await page.keyboard.press(k === "Down" ? "ArrowDown" : "Enter");
  await page.locator(`[data-testid="view-${name}"] h1`).first().waitFor();
}

// With no model key at all, a Sentinel watch is added and a benchmark CSV is
// imported through the program's open dialog, both in the window.
roads.no_key = async (page) => {
  for (const name of ["openai_api_key", "gemini_api_key", "anthropic_api_key"]) {
    assert.equal(await value("get_api_key_status", { name }), false, `${name} is not set`);
  }
  await page.goto(`${origin}/#key=${key}`);
  await page.getByTestId("meeting-row").first().waitFor();
  await openByKeyboard(page, "sentinel");
  await clickInWindow(page.getByTestId("sentinel-topic"));
  await typeInWindow("E2E no key watch", page.getByTestId("sentinel-topic"));
  await clickInWindow(page.getByTestId("sentinel-add"));
  await until("the watch", async () =>
    (await value("sentinel_list_watches", { userId: "local" })).some((w) => w.topic === "E2E no key watch"));

  const csv = path.join(tmp, "benchmark.csv");
  fs.writeFileSync(csv,
    "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,metric_value,metric_change,related_action_id\n" +
    "2024-03-01,frieren_s1,pv_release,action,E2E PV,d,US,en,https://e2e.example/1,1,,,,A1\n" +
    "2024-03-15,frieren_s1,views,metric,E2E views,d,US,en,https://e2e.example/2,0,views,120000,+20%,A1\n");
  const before = await value("benchmark_event_count");
  await clickInWindow(page.getByTestId("nav-benchmark"));
  await page.getByTestId("nav-benchmark").click();
  await page.getByTestId("view-benchmark").waitFor();
  await clickInWindow(page.getByTestId("bench-csv-choose"), { changes: false });
  await answerOpenDialog(csv);
  // The page in Chromium is shown the same file (through a dialog of its
  // own), so the import button is found where the window draws it.
  await page.getByTestId("bench-csv-choose").click();
  await answerOpenDialog(csv);
  await page.getByTestId("bench-csv-file").filter({ hasText: csv }).waitFor();
  assert.equal(await value("benchmark_event_count"), before, "choosing imports nothing");
  await clickInWindow(page.getByTestId("bench-import"));
  assert.equal(await until("the import", async () => {
    const now = await value("benchmark_event_count");
    return now !== before ? now : null;
  }), before + 2);
  console.log(`imported 2 events without a model key; watches: ${(await value("sentinel_list_watches", { userId: "local" })).length}`);
};

// ---- run -----------------------------------------------------------------------

const road = process.argv[2];
assert.ok(roads[road], `no road ${road}: ${Object.keys(roads).join(", ")}`);
fs.writeFileSync(path.join(tmp, "bursts.wav"), burstsWav(11));
const context = await chromium.launchPersistentContext(process.env.QUIL_E2E_PROFILE, {
  executablePath: process.env.QUIL_E2E_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  locale: "ja-JP",
  timezoneId: "Asia/Tokyo",
  viewport: { width, height },
});
context.setDefaultTimeout(30000);
let page;
function shoot(name) {
  const shots = process.env.QUIL_DESKTOP_SHOTS;
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  execFileSync("gst-launch-1.0", ["-q", "ximagesrc", `xid=${window}`, "num-buffers=1", "!", "videoconvert", "!", "pngenc", "!",
    "filesink", `location=${path.join(shots, `${name}.png`)}`]);
}
globalThis.shoot = shoot;
try {
  page = await context.newPage();
  await windowShowsPage();
  await roads[road](page);
  console.log(`road ${road}: ok`);
} catch (e) {
  // What the window and the page in Chromium showed, where the run keeps them.
  const shots = process.env.QUIL_DESKTOP_SHOTS;
  if (shots) {
    fs.mkdirSync(shots, { recursive: true });
    execFileSync("gst-launch-1.0", ["-q", "ximagesrc", `xid=${window}`, "num-buffers=1", "!", "videoconvert", "!", "pngenc", "!",
      "filesink", `location=${path.join(shots, `${road}-window.png`)}`]);
    await page?.screenshot({ path: path.join(shots, `${road}-page.png`) });
    execFileSync("gst-launch-1.0", ["-q", "ximagesrc", "num-buffers=1", "!", "videoconvert", "!", "pngenc", "!",
      "filesink", `location=${path.join(shots, `${road}-screen.png`)}`]);
  }
  throw e;
} finally {
  await context.close();
}

// The main page and the floating bar, driven in headless Chromium against
// `quil --headless` on the store seed_store.cpp wrote. Run by run.sh, which
// passes the bridge address (QUIL_BRIDGE_URL) and where playwright-core is.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test as nodeTest } from "node:test";
import { burstsWav } from "./bursts_wav.mjs";

const require = createRequire(path.join(process.env.QUIL_E2E_NODE_DIR, "package.json"));
const { chromium } = require("playwright-core");

// The file is cut into parts at its nextPart() marks, each a run of its
// own that CTest starts beside the others: QUIL_E2E_SHARD="k/n" runs part k
// of n (run.sh has checked the form), unset runs them all in order. Each
// part starts on fresh stores, so a test counts only on what the tests
// before it in its own part did. Every test but the last check belongs to
// exactly one part.
const shard = (() => {
  const asked = process.env.QUIL_E2E_SHARD ?? "";
  if (asked === "") return null;
  const m = /^([1-9][0-9]*)\/([1-9][0-9]*)$/.exec(asked);
  if (!m || Number(m[1]) > Number(m[2])) throw new Error(`QUIL_E2E_SHARD=${asked}: expected k/n with 1 <= k <= n, as 1/5`);
  return { asked, index: Number(m[1]), count: Number(m[2]) };
})();
let part = 1;
function test(name, fn) {
  if (!shard || shard.index === part) nodeTest(name, fn);
}
function nextPart() {
  part++;
}

const bridgeUrl = process.env.QUIL_BRIDGE_URL; // http://127.0.0.1:PORT/#key=SECRET
const origin = new URL(bridgeUrl).origin;
const key = new URL(bridgeUrl).hash; // "#key=..."

let context;
let page;
const pageErrors = [];

function watch(p) {
  p.on("pageerror", (e) => pageErrors.push(`${p.url()}: ${e.message}`));
  p.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to/.test(m.text())) pageErrors.push(`${p.url()}: ${m.text()}`);
  });
}

before(async () => {
  context = await chromium.launchPersistentContext(process.env.QUIL_E2E_PROFILE, {
    executablePath: process.env.QUIL_E2E_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // The two programs' pages share one browser as tabs, where each would be
    // a window of its own on a desktop: a tab left behind must not be
    // throttled as a background one (its frames and timers slowed to one a
    // second, so every click waited two seconds for the page to be stable).
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows"],
    locale: "ja-JP",
    timezoneId: "Asia/Tokyo",
    viewport: { width: 1200, height: 800 },
  });
  context.setDefaultTimeout(15000);
  context.on("page", pollTenTimesASecond);
  page = await context.newPage();
  watch(page);
  await dismissCardDialogs(page);
  await page.goto(bridgeUrl);
});

// A condition a test waits for is checked ten times a second, not at every
// frame: a frame-by-frame check keeps the browser drawing, and one that asks
// the program sends it sixty calls a second, for as long as the wait lasts.
function pollTenTimesASecond(p) {
  const waitForFunction = p.waitForFunction.bind(p);
  p.waitForFunction = (fn, arg, options = {}) => waitForFunction(fn, arg, { polling: 100, ...options });
}

// Five seconds after a meeting's notes are ready the main window offers its
// follow-up cards; a test that processed a meeting for something else
// closes that dialog as a user would when it stands in the way.
function dismissCardDialogs(p) {
  return p.addLocatorHandler(p.getByTestId("workflow-dialog"), async (dialog) => {
    await dialog.getByTestId("workflow-close").click();
  });
}

after(async () => {
  await context?.close();
});

const invokeFromPage = (cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.quil.invoke(c, a).then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      ),
    [cmd, args],
  );

// Shows a view of the main page. A page already showing the main page goes
// there the way its own back and forward buttons do (the address changes
// and the page draws the view it names), as a user moves from view to view,
// without loading every script again; the focus is let go first, as a page
// just loaded holds none. A test that needs the page just loaded (what it
// shows once at its start, a window opened again after a restart) asks for
// a fresh one.
async function openMain(query = "", { fresh = false } = {}) {
  await page.bringToFront();
  await showView(page, origin, query, fresh);
}

async function showView(p, at, query, fresh) {
  const current = new URL(p.url());
  if (fresh || current.origin !== at || !["/", "/index.html"].includes(current.pathname)) {
    await p.goto(`${at}/${query}`);
    return;
  }
  await p.evaluate((q) => {
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    history.pushState(null, "", `${location.pathname}${q}`);
    window.dispatchEvent(new PopStateEvent("popstate"));
  }, query);
}

test("the meeting list shows every seeded meeting", async () => {
  await openMain();
  const rows = page.getByTestId("meeting-row");
  await rows.first().waitFor();
  assert.equal(await rows.count(), 3);
  const titles = await page.getByTestId("meeting-title").allTextContents();
  assert.deepEqual(new Set(titles), new Set(["週次定例ミーティング", "顧客とのキックオフ", "採用面接"]));
  // Newest first.
  assert.equal(titles[0], "採用面接");
  assert.ok(!page.url().includes("key="), "the key stays out of the address");
});

test("a meeting shows its notes and transcript", async () => {
  await openMain();
  await page.locator('[data-testid="meeting-row"][data-meeting-id="e2e-weekly"]').click();
  const notes = page.getByTestId("notes");
  await notes.getByText("今週の予算と新規プロジェクトの進捗を確認した。").waitFor();
  const notesText = await notes.textContent();
  for (const part of ["予算案を承認する", "見積書を送付する", "佐藤", "3月7日", "採用計画の見直し"]) {
    assert.ok(notesText.includes(part), `notes show ${part}`);
  }
  const segments = page.getByTestId("segment");
  assert.equal(await segments.count(), 3);
  assert.match(await segments.nth(2).textContent(), /1:15.*田中.*次回の打ち合わせは金曜日にしましょう。/);
  assert.equal(await page.getByTestId("meeting-title-input").inputValue(), "週次定例ミーティング");
});

test("a meeting without notes says so", async () => {
  await openMain("?page=meeting&id=e2e-interview");
  await page.getByTestId("notes-empty").waitFor();
  assert.equal(await page.getByTestId("segment").count(), 1);
});

test("a meeting's recording plays, pauses, follows a clicked line and stops when the view is left", async () => {
  const audio = process.env.QUIL_E2E_AUDIO === "1";
  await openMain();
  await page.locator('[data-testid="meeting-row"][data-meeting-id="e2e-weekly"]').click();
  const time = page.getByTestId("player-time");
  await page.waitForFunction(() => document.querySelector('[data-testid="player-time"]')?.textContent === "0:00 / 1:30");
  const play = page.getByTestId("player-play");
  await play.click();
  await page.waitForFunction(() => document.querySelector('[data-testid="player-play"]').textContent.includes("一時停止"));
  // The time moves on while it plays.
  await page.waitForFunction(() => !document.querySelector('[data-testid="player-time"]').textContent.startsWith("0:00 "));
  if (audio) {
    // A line of the transcript plays from where it was said.
    await page.getByTestId("segment").nth(2).click();
    await page.waitForFunction(() => /^1:1[5-9] \/ 1:30$/.test(document.querySelector('[data-testid="player-time"]').textContent));
    await page.locator(".segment.playing").getByText("次回の打ち合わせは金曜日にしましょう。").waitFor();
    assert.equal((await invokeFromPage("playback_toggle", {})).value, false);
    assert.equal((await invokeFromPage("playback_toggle", {})).value, true);
  }
  await play.click();
  await page.waitForFunction(() => document.querySelector('[data-testid="player-play"]').textContent.includes("再生"));
  const paused = await time.textContent();
  await page.waitForTimeout(700);
  assert.equal(await time.textContent(), paused);
  // Only files of the recordings folders are played.
  assert.deepEqual(await invokeFromPage("playback_start", { path: "/etc/passwd" }), {
    error: "Cannot open WAV: outside the recordings folders",
  });
  if (audio) {
    await play.click();
    await page.waitForFunction(() => document.querySelector('[data-testid="player-play"]').textContent.includes("一時停止"));
  }
  await page.getByTestId("back").click();
  await page.getByTestId("meeting-row").first().waitFor();
  await page.waitForFunction(async () => (await window.quil.invoke("playback_position")) === 0);
});

test("a meeting's video says where it is kept", async () => {
  await openMain("?page=meeting&id=e2e-kickoff");
  const state = page.getByTestId("meeting-video-state");
  await state.waitFor();
  assert.equal(await state.getAttribute("data-state"), "local");
  assert.equal(await state.textContent(), "この PC のみに保存されています");
  assert.match(await page.getByTestId("meeting-video-player").getAttribute("src"), /^quil-rec:\/\/localhost\/.*e2e-kickoff\.mp4$/);
  // Nobody is signed in: asking for the upload leaves it on this computer.
  await page.getByTestId("meeting-video-upload").click();
  await page.getByTestId("notice").waitFor();
  await page.waitForFunction(async () => (await window.quil.invoke("get_video_state", { meetingId: "e2e-kickoff" })).state === "local");

  await openMain("?page=meeting&id=e2e-interview");
  await state.waitFor();
  assert.equal(await state.getAttribute("data-state"), "cloud");
  assert.equal(await state.textContent(), "クラウドに保存されています（クラウドから再生します）");
  await page.getByText(/^クラウドの保存期限: \d{4}\/\d{2}\/\d{2}$/).waitFor();
  // Signed out, there is no address to play the cloud copy from.
  assert.equal(await page.getByTestId("meeting-video-player").count(), 0);
  await page.getByTestId("meeting-video-unavailable").waitFor();
});

test("title and memo edits are kept", async () => {
  await openMain("?page=meeting&id=e2e-kickoff");
  const title = page.getByTestId("meeting-title-input");
  await title.fill("顧客とのキックオフ（第1回）");
  await title.press("Enter");
  await page.getByTestId("notice").waitFor();
  await page.getByTestId("user-notes").fill("次回は見積もりを持参する");
  await page.getByTestId("save-user-notes").click();
  await page.getByText("メモを保存しました").waitFor();

  await page.reload();
  await page.getByTestId("transcript").waitFor();
  assert.equal(await page.getByTestId("meeting-title-input").inputValue(), "顧客とのキックオフ（第1回）");
  assert.equal(await page.getByTestId("user-notes").inputValue(), "次回は見積もりを持参する");
});

// The meeting view is drawn again (as when its notes arrive) between two
// keys typed in the memo: the memo has the focus back before the next key
// is read, so every key reaches it and is stored. The page's next frame is
// held back meanwhile, as on a busy machine, so that nothing can count on a
// frame to give the focus back.
test("keys typed in the memo while the meeting view is drawn again between them all reach it", async () => {
  await openMain("?page=meeting&id=e2e-interview");
  const memo = page.getByTestId("user-notes");
  await memo.click();
  const keys = ["a", "b", "見", "c", "積"];
  for (const [i, typedKey] of keys.entries()) {
    if (i > 0) {
      await page.evaluate(() => {
        document.querySelector('[data-testid="user-notes"]').__drawnBefore = true;
        const held = [];
        const release = window.requestAnimationFrame;
        window.requestAnimationFrame = (callback) => held.push(callback);
        window.__releaseFrames = () => {
          window.requestAnimationFrame = release;
          for (const callback of held) release(callback);
        };
        window.dispatchEvent(new PopStateEvent("popstate"));
      });
      await page.waitForFunction(() => {
        const field = document.querySelector('[data-testid="user-notes"]');
        return field !== null && !field.__drawnBefore;
      });
    }
    await page.keyboard.type(typedKey);
    await page.evaluate(() => window.__releaseFrames?.());
  }
  assert.equal(await memo.inputValue(), keys.join(""));
  await storedMemo("e2e-interview", keys.join(""));
});

// Holds the page's calls of the named commands until release(); asked
// settles once the first of them is held. answer(cmd), when given, answers
// a released call itself (the bridge's JSON reply) instead of the program.
async function holdCommands(commands, answer = () => undefined) {
  let release;
  const gate = new Promise((done) => (release = done));
  let asked;
  const first = new Promise((done) => (asked = done));
  const hold = async (route) => {
    const cmd = route.request().postDataJSON()?.cmd;
    if (!commands.includes(cmd)) return route.fallback();
    asked();
    await gate;
    const json = answer(cmd);
    return json === undefined ? route.fallback() : route.fulfill({ json });
  };
  await page.route("**/__quil/invoke", hold);
  return {
    asked: first,
    release,
    async stop() {
      release();
      await page.unroute("**/__quil/invoke", hold);
    },
  };
}

// The meeting view is drawn again while its data is slow to come (a busy
// store): the memo in sight keeps taking the keys until the new view is
// there, and the new memo goes on from the same text and caret.
test("keys typed in the memo while the redrawn meeting view is still loading all reach it, at the caret", async () => {
  await openMain("?page=meeting&id=e2e-interview");
  const memo = page.getByTestId("user-notes");
  await memo.fill("末尾");
  await storedMemo("e2e-interview", "末尾");
  await memo.press("Control+Home");
  const meeting = await holdCommands(["get_meeting"]);
  try {
    await page.evaluate(() => {
      document.querySelector('[data-testid="user-notes"]').__drawnBefore = true;
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    await meeting.asked;
    await page.keyboard.type("前");
    await page.keyboard.type("置");
    meeting.release();
    await page.waitForFunction(() => {
      const field = document.querySelector('[data-testid="user-notes"]');
      return field !== null && !field.__drawnBefore;
    });
    await page.keyboard.type("き");
  } finally {
    await meeting.stop();
  }
  assert.equal(await memo.inputValue(), "前置き末尾");
  await storedMemo("e2e-interview", "前置き末尾");
});

test("renaming a speaker changes every line of that speaker and the notes", async () => {
  await openMain("?page=meeting&id=e2e-kickoff");
  const speakers = page.getByTestId("segment-speaker");
  await speakers.first().waitFor();
  assert.deepEqual(await speakers.allTextContents(), ["山田", "鈴木", "山田"]);

  await speakers.nth(2).click();
  const dialog = page.getByTestId("speaker-dialog");
  // Names used in other meetings are offered.
  await page.waitForFunction(() => [...document.querySelectorAll("#known-speaker-names option")].some((o) => o.value === "田中"));
  assert.equal(await dialog.getByTestId("speaker-scope-meeting").isChecked(), true);
  await dialog.getByTestId("speaker-name-input").fill("山田太郎");
  await dialog.getByTestId("speaker-rename-ok").click();
  await page.getByTestId("notice").filter({ hasText: "「山田」を「山田太郎」に変更しました（2件）" }).waitFor();
  await page.getByTestId("notes").getByText("（山田太郎）").waitFor();
  assert.deepEqual(await speakers.allTextContents(), ["山田太郎", "鈴木", "山田太郎"]);

  // One line alone.
  await speakers.nth(1).click();
  await dialog.getByTestId("speaker-scope-segment").check();
  await dialog.getByTestId("speaker-name-input").fill("鈴木花子");
  await dialog.getByTestId("speaker-name-input").press("Enter");
  await page.getByTestId("notice").filter({ hasText: "話者を「鈴木花子」に変更しました" }).waitFor();
  assert.equal(await dialog.count(), 0);

  await page.reload();
  await speakers.first().waitFor();
  assert.deepEqual(await speakers.allTextContents(), ["山田太郎", "鈴木花子", "山田太郎"]);
  assert.ok((await page.getByTestId("notes").textContent()).includes("（山田太郎）"));
});

test("search finds a word and leads to its meeting", async () => {
  await openMain();
  await page.getByTestId("nav-search").click();
  const cases = [
    ["ペンギン計画", "e2e-kickoff", "ペンギン計画"], // the full-text index
    ["予算", "e2e-weekly", "予算"], // two characters: the substring fallback
    ["q2", "e2e-kickoff", "Q2"], // the substring fallback ignores the case of ASCII letters
  ];
  for (const [query, meetingId, marked] of cases) {
    await page.getByTestId("search-input").fill(query);
    await page.getByTestId("search-submit").click();
    const hit = page.locator(`[data-testid="search-hit"][data-meeting-id="${meetingId}"]`);
    await hit.first().waitFor();
    assert.deepEqual(await hit.first().locator("mark").allTextContents(), [marked], `${query} is highlighted`);
  }
  await page.getByTestId("search-input").fill("ペンギン計画");
  await page.getByTestId("search-submit").click();
  await page.locator('[data-testid="search-hit"][data-meeting-id="e2e-kickoff"]').first().click();
  await page.getByTestId("view-meeting").waitFor();
  await page.locator(".segment.focused").getByText("ロードマップとペンギン計画の概要をご説明します。").waitFor();

  await openMain("?page=search&q=存在しない言葉");
  await page.getByTestId("search-empty").waitFor();
});

test("a changed setting persists after reload", async () => {
  await openMain("?page=settings");
  const toggle = page.getByTestId("pref-notify_notes_ready");
  assert.equal(await toggle.isChecked(), true);
  // Automatic team sharing is on until the user turns it off.
  assert.equal(await page.getByTestId("pref-auto_team_share_enabled").isChecked(), true);
  await toggle.click();
  await page.getByTestId("notice").waitFor();
  await page.getByTestId("pref-theme").selectOption({ label: "ダーク" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");

  await page.reload();
  await page.getByTestId("pref-notify_notes_ready").waitFor();
  assert.equal(await page.getByTestId("pref-notify_notes_ready").isChecked(), false);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  const prefs = await invokeFromPage("get_preferences", {});
  assert.equal(prefs.value.notify_notes_ready, false);
  assert.equal(prefs.value.theme, "dark");
});

test("meeting detection settings: the mode and the applications left alone are kept", async () => {
  await openMain("?page=settings");
  const mode = page.getByTestId("pref-meeting_detect_mode");
  await mode.waitFor();
  assert.equal(await mode.inputValue(), "ask");
  await mode.selectOption({ label: "自動で録音する" });
  await page.getByTestId("notice").waitFor();
  await page.getByTestId("detect-exclude-Firefox").check();
  await page.waitForFunction(async () => (await window.quil.invoke("meeting_detect_excluded_get")).includes("Firefox"));

  await page.reload();
  await page.getByTestId("detect-exclude-Firefox").waitFor();
  assert.equal(await page.getByTestId("pref-meeting_detect_mode").inputValue(), "auto_record");
  assert.equal(await page.getByTestId("detect-exclude-Firefox").isChecked(), true);
  assert.equal(await page.getByTestId("detect-exclude-Zoom").isChecked(), false);
  const prefs = await invokeFromPage("get_preferences", {});
  assert.equal(prefs.value.meeting_detect_mode, "auto_record");
  // The rest of the run keeps to the default.
  await invokeFromPage("update_preference", { key: "meeting_detect_mode", value: '"ask"' });
  await invokeFromPage("meeting_detect_excluded_set", { values: [] });
});

test("screen recording settings: filming, what is filmed and screen text are kept", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("screen-recording-settings");
  await panel.getByTestId("screen-video-storage").waitFor();
  assert.equal(await page.getByTestId("pref-screen_record_mode").inputValue(), "meeting_window");
  await page.getByTestId("pref-screen_record_mode").selectOption({ label: "画面全体" });
  await page.getByTestId("notice").waitFor();
  await page.getByTestId("pref-screen_text_capture_enabled").uncheck();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).screen_text_capture_enabled === false);

  await page.reload();
  await page.getByTestId("pref-screen_record_mode").waitFor();
  assert.equal(await page.getByTestId("pref-screen_record_mode").inputValue(), "full_screen");
  assert.equal(await page.getByTestId("pref-screen_text_capture_enabled").isChecked(), false);
  // The rest of the run keeps to the defaults.
  await invokeFromPage("update_preference", { key: "screen_record_mode", value: '"meeting_window"' });
  await invokeFromPage("update_preference", { key: "screen_text_capture_enabled", value: "true" });
});

test("voice typing settings: choices and switches reach the backend, come back after a restart, and the connection test reports", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("voice-typing-settings");
  const mode = panel.getByTestId("voice-voice_typing_mode");
  await page.waitForFunction(() => document.querySelector('[data-testid="voice-voice_typing_mode"]')?.disabled === false);
  assert.equal(await mode.inputValue(), "balance");
  await mode.selectOption({ label: "品質優先" });
  await page.getByTestId("notice").waitFor();
  assert.deepEqual(await invokeFromPage("get_voice_typing_mode"), { value: "quality" });
  await panel.getByTestId("voice-markdown_enabled").check();
  await page.waitForFunction(async () => (await window.quil.invoke("get_markdown_enabled")) === true);

  // The backend forgets them at exit (as after a restart); the page hands
  // them back when it starts.
  await invokeFromPage("set_voice_typing_mode", { mode: "balance" });
  await invokeFromPage("set_markdown_enabled", { enabled: false });
  await page.reload();
  await page.waitForFunction(() => document.querySelector('[data-testid="voice-markdown_enabled"]')?.disabled === false);
  assert.equal(await page.getByTestId("voice-voice_typing_mode").inputValue(), "quality");
  assert.equal(await page.getByTestId("voice-markdown_enabled").isChecked(), true);
  assert.deepEqual(await invokeFromPage("get_voice_typing_mode"), { value: "quality" });
  await page.getByTestId("voice-enrollment-status").filter({ hasText: "未登録" }).waitFor();

  // Noise cancelling is the stored switch the recording settings show too.
  await page.getByTestId("voice-nc_enabled").uncheck();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).noise_cancellation === false);
  assert.equal(await page.locator("#pref-noise_cancellation").isChecked(), false);
  assert.deepEqual(await invokeFromPage("get_nc_enabled"), { value: false });
  await page.getByTestId("voice-nc_enabled").check();
  await page.waitForFunction(async () => (await window.quil.invoke("get_nc_enabled")) === true);

  await page.getByTestId("voice-latency-test").click();
  await page.getByText(/5 回中 5 回成功/).waitFor();
  // The rest of the run keeps to the defaults.
  await page.evaluate(() => localStorage.removeItem("quil.voice-typing"));
  await invokeFromPage("set_voice_typing_mode", { mode: "balance" });
  await invokeFromPage("set_markdown_enabled", { enabled: false });
});

test("voice typing history and dictionary: a dictation is listed and deleted, a word is added and deleted", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("voice-typing-history");
  await panel.getByTestId("dictation-row").filter({ hasText: "明日の会議は十時からです" }).waitFor();
  assert.match(await panel.getByTestId("dictation-stats").textContent(), /合計 1 回（\d+ 語/);
  await panel.getByTestId("dictation-row").getByRole("button", { name: "削除" }).click();
  await panel.getByText("まだ音声入力の履歴はありません。").waitFor();
  assert.deepEqual(await invokeFromPage("get_dictation_history", {}), { value: [] });

  await panel.getByTestId("dictionary-reading").fill("くいる");
  await panel.getByTestId("dictionary-term").fill("Quil");
  await panel.getByTestId("dictionary-add").click();
  const row = panel.getByTestId("dictionary-row").filter({ hasText: "くいる → Quil" });
  await row.waitFor();
  assert.deepEqual(await invokeFromPage("format_voice_text", { text: "くいるで議事録" }), { value: "Quilで議事録" });
  await row.getByTestId("dictionary-delete").click();
  await row.waitFor({ state: "detached" });
});

test("cloud video settings: the retention and the local clean-up are kept; freeing the disk needs a sign-in", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("video-cloud-settings");
  await panel.waitFor();
  assert.equal(await page.getByTestId("pref-video_retention_days").inputValue(), "365");
  await page.getByTestId("pref-video_retention_days").selectOption({ label: "90日" });
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).video_retention_days === 90);
  await page.getByTestId("pref-video_delete_local_after_upload").check();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).video_delete_local_after_upload === true);
  await page.reload();
  await page.getByTestId("pref-video_retention_days").waitFor();
  assert.equal(await page.getByTestId("pref-video_retention_days").inputValue(), "90");
  assert.equal(await page.getByTestId("pref-video_delete_local_after_upload").isChecked(), true);
  await page.getByTestId("video-migrate").click();
  await page.getByText("クラウド移行にはサインインが必要です").waitFor();
  // The rest of the run keeps to the defaults.
  await invokeFromPage("update_preference", { key: "video_retention_days", value: "365" });
  await invokeFromPage("update_preference", { key: "video_delete_local_after_upload", value: "false" });
});

test("the recording retention takes whole days or keep forever, never 0", async () => {
  await openMain("?page=settings");
  const days = page.getByTestId("pref-audio_retention_days");
  const forever = page.getByTestId("pref-audio_retention_days-forever");
  assert.equal(await days.inputValue(), "30");
  assert.equal(await forever.isChecked(), false);
  assert.equal(await days.getAttribute("min"), "1");

  for (const wrong of ["0", "-1", "36501", "1.5"]) {
    await days.fill(wrong);
    await days.blur();
    const banner = page.getByTestId("error-banner");
    await banner.waitFor();
    assert.match(await banner.textContent(), /1〜36500 の整数を入力してください/);
    assert.equal(await days.inputValue(), "30", `${wrong} is put back`);
  }
  assert.equal((await invokeFromPage("get_preferences", {})).value.audio_retention_days, 30);
  // The command refuses it too, whoever sends it.
  assert.deepEqual(await invokeFromPage("update_preference", { key: "audio_retention_days", value: "0" }), {
    error: "invalid audio_retention_days value: 0. Allowed: -1 (keep forever) or 1 to 36500",
  });

  await days.fill("45");
  await days.blur();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).audio_retention_days === 45);
  await forever.check();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).audio_retention_days === -1);
  assert.equal(await days.isDisabled(), true);

  await page.reload();
  await forever.waitFor();
  assert.equal(await forever.isChecked(), true);
  assert.equal(await days.isDisabled(), true);
  await forever.uncheck();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).audio_retention_days === 30);
  assert.equal(await days.inputValue(), "30");
  assert.equal(await days.isDisabled(), false);
});

test("sync settings: the switches are kept, the waiting changes are shown, and a key is shown and taken back", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("sync-panel");
  await panel.waitFor();
  await page.getByTestId("sync-state").filter({ hasText: "未送信の変更:" }).waitFor();
  await page.getByTestId("sync-e2ee").check();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).sync_e2ee_enabled === true);
  // Turning encryption on made this computer's key, shown for pairing.
  await page.getByTestId("sync-key-show").click();
  await page.getByTestId("sync-key").waitFor({ state: "visible" });
  const key = await page.getByTestId("sync-key").inputValue();
  assert.equal(key.length, 44);
  // Nobody is signed in: a sync does nothing and says so in numbers.
  await page.getByTestId("sync-now").click();
  await page.getByTestId("notice").filter({ hasText: "送信 0 件・受信 0 件" }).waitFor();
  await page.getByTestId("sync-key-input").fill("not a key");
  await page.getByTestId("sync-key-import").click();
  await page.getByTestId("confirm-ok").click();
  await page.getByTestId("error-banner").filter({ hasText: "同期キーを読み込めませんでした" }).waitFor();
  assert.equal((await invokeFromPage("export_sync_key", {})).value, key, "a refused key changes nothing");
  await page.getByTestId("sync-e2ee").uncheck();
  await page.waitForFunction(async () => (await window.quil.invoke("get_preferences")).sync_e2ee_enabled === false);
});

test("calendar settings: how notes use events, the title pattern and opted-out events are saved", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("calendar-settings");
  await panel.waitFor();
  await page.getByTestId("calendar-behavior").selectOption({ label: "使わない" });
  await page.waitForFunction(async () => (await window.quil.invoke("calendar_default_behavior_get")) === "never");

  const pattern = page.getByTestId("calendar-sensitive");
  await pattern.fill("面談(");
  await pattern.blur();
  const banner = page.getByTestId("error-banner");
  await banner.waitFor();
  assert.match(await banner.textContent(), /invalid regex: missing \): 面談\(/);
  assert.equal(await pattern.inputValue(), "", "a refused pattern is put back");
  await pattern.fill("人事|評価");
  await pattern.blur();
  await page.waitForFunction(async () => (await window.quil.invoke("calendar_sensitive_regex_get")) === "人事|評価");

  await page.getByTestId("calendar-optout-id").fill("ev-private");
  await page.getByTestId("calendar-optout-reason").fill("私用");
  await page.getByTestId("calendar-optout-add").click();
  await page.getByTestId("calendar-optouts").getByText("ev-private").waitFor();
  assert.deepEqual((await invokeFromPage("calendar_optout_ids", { eventIds: ["ev-private", "ev-other"] })).value, ["ev-private"]);
  await page.getByTestId("calendar-optout-clear").click();
  await page.getByTestId("calendar-optouts").getByText("なし").waitFor();
  assert.deepEqual((await invokeFromPage("calendar_optout_ids", { eventIds: ["ev-private"] })).value, []);

  await page.reload();
  await page.getByTestId("calendar-settings").waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="calendar-sensitive"]').value === "人事|評価");
  assert.equal(await page.getByTestId("calendar-behavior").inputValue(), "never");
});

// The first-run guide's button shows the keys themselves: the panels above
// them that fill in after the page has scrolled (Notion's, held back here
// until then) do not push the keys out of sight.
test("the first-run guide's 「設定 > API キー を開く」 shows the keys at the top once the panels above them have loaded", async () => {
  const notion = await holdCommands(["notion_status"]);
  // The desktop's web view may not anchor the scroll position to what is in
  // sight while content above it grows: the page must not count on it.
  const unanchored = () => page.addStyleTag({ content: "main.content { overflow-anchor: none; }" });
  const keysTop = () => page.getByTestId("api-keys").evaluate((el) => el.getBoundingClientRect().top);
  try {
    await openMain();
    await unanchored();
    await page.getByTestId("key-guide-open").click();
    await page.getByTestId("api-keys").waitFor();
    await notion.asked;
    notion.release();
    await page.getByTestId("notion-body").filter({ hasNotText: "読み込み中" }).waitFor();
    await page.waitForFunction(() => !document.querySelector("#view").innerText.includes("読み込み中"));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const top = await keysTop();
    assert.ok(top >= -1 && top < 100, `the keys' section starts ${Math.round(top)}px from the top of the window`);
  } finally {
    await notion.stop();
  }
});

// Linear, HubSpot and Salesforce are drawn at their full height before
// their status arrives, so whether it says 未接続 or 接続済み nothing below
// them moves under the pointer; every field is named by a label in sight.
test("settings: the work tools keep their place when their status arrives, and every field has a label", async () => {
  const tools = ["linear", "hubspot", "salesforce"];
  for (const connected of [false, true]) {
    // The program's own answer says 未接続; a connected tool's is the bridge's answer to a connected status.
    const statuses = await holdCommands(tools.map((t) => `${t}_status`), () => (connected ? { ok: true, value: { connected: true } } : undefined));
    // Measured from the first tool's top: a panel above them whose own
    // answer comes late on a busy machine moves them all, which is not theirs.
    const places = () => page.evaluate((tools) => {
      const boxes = tools.map((t) => document.querySelector(`[data-testid="${t}"]`).getBoundingClientRect());
      const after = document.querySelector('[data-testid="slack-mail"]').getBoundingClientRect();
      const origin = boxes[0].top;
      return [...boxes.map((b) => [Math.round(b.top - origin), Math.round(b.height)]), Math.round(after.top - origin)];
    }, tools);
    try {
      await openMain("?page=settings");
      for (const t of tools) await page.getByTestId(`${t}-status-pending`).waitFor();
      const before = await places();
      statuses.release();
      for (const t of tools) await page.getByTestId(`${t}-status`).filter({ hasText: connected ? "接続済み" : "未接続" }).waitFor();
      assert.deepEqual(await places(), before, `connected: ${connected}`);
    } finally {
      await statuses.stop();
    }
  }
  const salesforce = page.getByTestId("salesforce");
  for (const [label, field] of [["インスタンス URL", "instanceUrl"], ["Consumer Key", "consumerKey"], ["Consumer Secret", "consumerSecret"]]) {
    const named = salesforce.locator("label", { hasText: label });
    assert.ok(await named.isVisible(), `${label} is shown`);
    assert.equal(await named.getByTestId(`salesforce-${field}`).count(), 1, `${label} names its field`);
  }
});

// Notion, Slack and the notes mail, Google Drive, Google accounts and the
// MCP entry are drawn at their full height before their answers arrive, so
// on a first start (nothing connected) nothing below them moves under the
// pointer when they do; a connected Notion or Slack keeps that height too.
test("settings: the integration panels keep their place when their status arrives", async () => {
  const held = ["notion_status", "notion_auto_post_action_items_get", "slack_status", "notes_email_enabled_get",
    "notes_email_recipients_get", "gdrive_status", "google_calendar_status", "get_mcp_connector_config"];
  const panels = ["mcp-connector", "google-accounts", "notion", "slack-mail", "gdrive"];
  for (const connected of [false, true]) {
    const answers = await holdCommands(held, (cmd) => {
      if (connected && cmd === "notion_status") return { ok: true, value: { connected: true, database_id: null } };
      if (connected && cmd === "slack_status") return { ok: true, value: { connected: true } };
      return undefined;
    });
    // Measured from the section's top: a panel above it whose own answer
    // comes late on a busy machine moves the whole section (the detected
    // applications' list is a fraction of a pixel taller than its
    // placeholder), which is not theirs. Layout places are whole 64ths of
    // a pixel, so these differences are exact before they are rounded.
    const places = () => page.evaluate((panels) => {
      const section = document.querySelector('[data-testid="integrations"]');
      const origin = section.getBoundingClientRect().top;
      const boxes = panels.map((t) => document.querySelector(`[data-testid="${t}"]`).getBoundingClientRect());
      const after = section.nextElementSibling.getBoundingClientRect();
      return [...boxes.map((b) => [Math.round(b.top - origin), Math.round(b.height)]), Math.round(after.top - origin)];
    }, panels);
    try {
      await openMain("?page=settings");
      for (const t of ["notion-status-pending", "slack-status-pending", "gdrive-status-pending", "google-accounts-pending", "mcp-config-pending"]) {
        await page.getByTestId(t).waitFor();
      }
      const before = await places();
      answers.release();
      await page.getByTestId("notion-status").filter({ hasText: connected ? "接続済み" : "未接続" }).waitFor();
      await page.getByTestId("slack-status").filter({ hasText: connected ? "接続済み" : "未接続" }).waitFor();
      await page.getByTestId("gdrive-status").waitFor();
      await page.getByTestId("google-no-account").waitFor();
      await page.getByTestId("mcp-config").waitFor();
      await page.waitForFunction(() => !document.querySelector('[data-testid="notes-email-recipients"]').disabled);
      assert.deepEqual(await places(), before, `connected: ${connected}`);
    } finally {
      await answers.stop();
    }
  }
});

test("Japanese text renders with a Japanese font", async () => {
  await openMain("?page=settings");
  const heading = page.locator("h1", { hasText: "設定" });
  await heading.waitFor();
  const cdp = await context.newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: ".view-header h1" });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  await cdp.detach();
  const families = fonts.map((f) => f.familyName);
  assert.ok(families.some((f) => /CJK|JP|Japanese|Gothic/i.test(f)), `the heading is drawn with ${families.join(", ")}`);
});

test("an API key is stored without being shown", async () => {
  await openMain("?page=settings");
  const status = page.getByTestId("key-status-openai_api_key");
  await status.filter({ hasText: "未設定" }).waitFor();
  await page.getByTestId("key-input-openai_api_key").fill("sk-e2e-secret");
  await page.getByTestId("key-save-openai_api_key").click();
  await status.filter({ hasText: "設定済み" }).waitFor();
  assert.equal(await page.getByTestId("key-input-openai_api_key").inputValue(), "");
  assert.ok(!(await page.content()).includes("sk-e2e-secret"));
});

test("encryption: the settings panel, and the banner when the key is missing", async () => {
  await openMain("?page=settings");
  const panel = page.getByTestId("encryption-panel");
  await panel.getByTestId("encryption-state").filter({ hasText: "無効" }).waitFor();
  // Without a Secret Service (as here) there is nowhere to keep the key:
  // turning encryption on fails with the store's error and changes nothing.
  await panel.getByTestId("encryption-enable").click();
  await page.getByTestId("confirm-ok").click();
  const error = page.getByTestId("error-banner");
  await error.waitFor();
  assert.match(await error.textContent(), /^暗号化を有効にできませんでした: 処理に失敗しました。/);
  assert.doesNotMatch(await error.textContent(), /keychain read failed/, "the store's English text is not shown");
  assert.deepEqual(await invokeFromPage("is_encryption_enabled", {}), { value: false });

  // A start that could not load the key (the program's answer is faked
  // here; tests/app checks that the program gives it): the main window says so.
  const keyMissing = { enabled: false, key_missing: true, encrypting: false, done: 0, total: 0 };
  await page.route("**/__quil/invoke", (route) =>
    route.request().postDataJSON()?.cmd === "get_encryption_status"
      ? route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: keyMissing }) })
      : route.continue(),
  );
  try {
    await openMain("", { fresh: true });
    const banner = page.getByTestId("encryption-key-missing");
    await banner.waitFor();
    assert.match(await banner.textContent(), /^暗号化の鍵を読み込めませんでした。/);
    // The way on when the key is lost for good: a new key, after a warning.
    await banner.getByTestId("encryption-new-key").click();
    const confirm = page.getByTestId("confirm-ok");
    await confirm.filter({ hasText: "新しい鍵で再開" }).waitFor();
    // The program itself holds no missing key: it refuses as not permitted,
    // and the page says why in its own words.
    await confirm.click();
    await page.getByTestId("error-banner")
      .filter({ hasText: "新しい鍵で再開できませんでした: 暗号化の鍵はすでに使われています。新しい鍵は必要ありません。" }).waitFor();
  } finally {
    await page.unroute("**/__quil/invoke");
  }
  await openMain("", { fresh: true });
  await page.getByTestId("meeting-row").first().waitFor();
  assert.equal(await page.getByTestId("encryption-key-missing").count(), 0);
});

test("a crash in an earlier run is told in the main window with where its log is", async () => {
  await openMain("", { fresh: true });
  const notice = page.getByTestId("crash-notice");
  await notice.waitFor();
  assert.match(await notice.textContent(), /^前回、Quil が予期せず終了しました（2026年12月1日.*）。詳細はクラッシュログに記録されています: /);
  assert.equal(await notice.getByTestId("crash-log-path").textContent(), process.env.QUIL_E2E_CRASH_LOG);
  await notice.getByTestId("crash-notice-close").click();
  assert.equal(await page.getByTestId("crash-notice").count(), 0);
});

test("the settings page says where keys are kept", async () => {
  await openMain("?page=settings");
  const storage = await invokeFromPage("get_api_key_storage", {});
  assert.ok(!("error" in storage), `get_api_key_storage: ${storage.error}`);
  const note = page.getByTestId("key-storage");
  if (storage.value.store === "file") {
    // No Secret Service in the test session: the file, by its path, not the secret store.
    await note.filter({ hasText: storage.value.path }).waitFor();
    assert.ok((await note.textContent()).includes("キーチェーン（Secret Service）を使えないため"));
  } else {
    assert.equal(storage.value.store, "system");
    await note.filter({ hasText: "キーチェーン（Secret Service）に保存され" }).waitFor();
  }
});

test("settings show the MCP connector entry and copy it", async () => {
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  await openMain("?page=settings");
  const config = page.getByTestId("mcp-config");
  await config.waitFor();
  const text = await config.textContent();
  const command = JSON.parse(text).mcpServers.quil.command;
  assert.match(command, /\/quil-mcp$/);
  assert.equal(await page.getByTestId("mcp-binary-path").textContent(), command);
  assert.equal(await page.getByTestId("pref-mcp_enabled").isChecked(), false);
  await page.getByTestId("mcp-copy").click();
  await page.getByTestId("notice").filter({ hasText: "設定をコピーしました" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
});

test("a shortcut is recorded by pressing it, and keys another slot has are refused", async () => {
  await openMain("?page=settings");
  await page.getByTestId("hotkey-type_mode").waitFor();
  await page.getByTestId("hotkey-change-type_mode").click();
  await page.keyboard.press("Control+Alt+KeyJ");
  await page.getByTestId("hotkey-type_mode").filter({ hasText: "Ctrl + Alt + J" }).waitFor();
  assert.equal((await invokeFromPage("get_hotkey_config", {})).value.type_mode, "Control+Alt+J");

  await page.getByTestId("hotkey-change-hands_free").click();
  await page.keyboard.press("Control+Alt+KeyJ");
  await page.getByTestId("hotkey-status-hands_free").filter({ hasText: "同じキーです" }).waitFor();
  assert.equal((await invokeFromPage("get_hotkey_config", {})).value.hands_free, "Control+Option+K");

  await page.getByTestId("cmd-hold-side").selectOption("left");
  await page.getByTestId("notice").waitFor();
  // A fresh store holds the right Super key for hands-free; now the left one does.
  assert.deepEqual((await invokeFromPage("get_cmd_hold_binding", {})).value, { action: "hands_free", side: "left" });
});

// The pages choose their sentence by the rejection's kind: an English text
// no page knows still reads right. The bridge's answers are replaced for
// the two commands, so any text can be given.
test("a shortcut another application holds and a refused translation are told by the error's kind", async () => {
  const answers = {
    update_hotkey: { ok: false, error: "grab refused by the display server", kind: "conflict" },
    translation_start_bidirectional: { ok: false, error: "upstream said no", kind: "rate_limited" },
  };
  const handler = async (route) => {
    const answer = answers[route.request().postDataJSON()?.cmd];
    if (answer) await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
    else await route.continue();
  };
  await page.route("**/__quil/invoke", handler);
  try {
    await openMain("?page=settings");
    await page.getByTestId("hotkey-change-voice_ask").click();
    await page.keyboard.press("Control+Alt+KeyM");
    await page.getByTestId("hotkey-status-voice_ask").filter({ hasText: "このキーは他のアプリが使っています" }).waitFor();

    await openMain("?page=translation");
    await page.getByTestId("translation-state").filter({ hasText: "停止中" }).waitFor();
    await page.getByTestId("translation-toggle").click();
    const error = page.getByTestId("translation-error");
    await error.filter({ hasText: "サービスの利用上限に達しました" }).waitFor();
    assert.doesNotMatch(await error.textContent(), /upstream said no/);
  } finally {
    await page.unroute("**/__quil/invoke", handler);
  }
});

test("settings offer to link a Google account and say why it cannot be linked yet", async () => {
  await openMain("?page=settings");
  const section = page.getByTestId("google-accounts");
  await section.getByTestId("google-no-account").waitFor();
  assert.ok((await section.textContent()).includes("Google アカウント"));
  // No OAuth client id in this session: the link is refused at once, before any browser opens.
  await section.getByTestId("google-connect").click();
  await page.getByTestId("error-banner").filter({ hasText: "GOOGLE_CLIENT_ID が設定されていません" }).waitFor();
  await section.getByTestId("google-connect").filter({ hasText: "Google アカウントを追加" }).waitFor();
});

test("trash: delete, list and restore", async () => {
  await openMain("?page=meeting&id=e2e-interview");
  await page.getByTestId("delete-meeting").click();
  await page.getByTestId("confirm-ok").click();
  await page.getByTestId("view-meetings").waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="meeting-row"]').length === 2);

  await page.getByTestId("nav-trash").click();
  const row = page.locator('[data-testid="trash-row"][data-meeting-id="e2e-interview"]');
  await row.getByTestId("trash-check").check();
  await page.getByTestId("restore-selected").click();
  await page.getByTestId("trash-empty").waitFor();

  await page.getByTestId("nav-meetings").click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="meeting-row"]').length === 3);
});

test("translation: the panel turns a run on and off", async () => {
  await openMain("?page=translation");
  const state = page.getByTestId("translation-state");
  await state.filter({ hasText: "停止中" }).waitFor();
  const toggle = page.getByTestId("translation-toggle");
  assert.equal(await toggle.textContent(), "翻訳を開始");
  await page.getByTestId("translation-counterpart-lang").selectOption("ko");
  await toggle.click();
  await state.filter({ hasText: "翻訳中です" }).waitFor();
  assert.equal(await toggle.textContent(), "翻訳を停止");
  assert.equal(await page.getByTestId("translation-counterpart-lang").isDisabled(), true);
  const status = await invokeFromPage("translation_bidirectional_status", {});
  assert.equal(status.value.active, true);
  await toggle.click();
  await state.filter({ hasText: "停止中" }).waitFor();
  assert.equal(await page.getByTestId("translation-counterpart-lang").inputValue(), "ko");
});

// The loopback service answers each direction's first speech with what was
// said and its translation, in pieces (fake_services.mjs, LIVE_TEXTS): the
// panel shows both sides live, and a new run starts with empty boxes.
test("translation: the panel shows what each side said and its translation live", async () => {
  await setKey("openai_api_key", "sk-e2e-secret");
  await openMain("?page=translation");
  const state = page.getByTestId("translation-state");
  await state.filter({ hasText: "停止中" }).waitFor();
  await page.getByTestId("translation-user-lang").selectOption("ja");
  await page.getByTestId("translation-counterpart-lang").selectOption("ko");
  const toggle = page.getByTestId("translation-toggle");
  const expected = {
    "translation-speaker-source": "よろしくお願いします。",
    "translation-speaker-target": "잘 부탁드립니다.",
    "translation-listener-source": "Nice to meet you.",
    "translation-listener-target": "はじめまして。",
  };
  for (let run = 0; run < 2; run++) {
    await toggle.click();
    await state.filter({ hasText: "翻訳中です" }).waitFor();
    for (const [testid, text] of Object.entries(expected)) {
      await page.getByTestId(testid).filter({ hasText: text }).waitFor();
      assert.equal(await page.getByTestId(testid).textContent(), text, testid);
    }
    await toggle.click();
    await state.filter({ hasText: "停止中" }).waitFor();
  }
});

// The service turns the key away (401 on the socket's upgrade) or is over
// its rate limit (429): the panel says which where its state is shown,
// never 「翻訳中」, and no run is left behind.
test("translation: a start the service refuses shows why and stays stopped", async () => {
  try {
    for (const [key, sentence] of [
      ["sk-e2e-refused", "API キーが正しくありません"],
      ["sk-e2e-limited", "サービスの利用上限に達しました"],
    ]) {
      await setKey("openai_api_key", key);
      await openMain("?page=translation");
      const state = page.getByTestId("translation-state");
      await state.filter({ hasText: "停止中" }).waitFor();
      const toggle = page.getByTestId("translation-toggle");
      await toggle.click();
      const error = page.getByTestId("translation-error");
      await error.filter({ hasText: sentence }).waitFor();
      assert.match(await error.textContent(), /^翻訳を開始できませんでした: /);
      assert.doesNotMatch(await error.textContent(), /HTTP|Unauthorized|Too Many/);
      await page.waitForFunction(() => !document.querySelector('[data-testid="translation-toggle"]').disabled);
      assert.equal(await state.textContent(), "停止中");
      assert.equal(await toggle.textContent(), "翻訳を開始");
      assert.equal((await invokeFromPage("translation_bidirectional_status", {})).value.active, false);
    }
  } finally {
    await setKey("openai_api_key", "sk-e2e-secret");
  }
});

// The subtitles mode against the stand-in recogniser (fake_services.mjs,
// SUBTITLE_TEXTS, SUBTITLE_ENDS): what was heard and the finished
// translation appear, the unfinished one never does; a reload finds the
// session running with its languages; a session the service ends says so.
test("translation: the subtitles mode shows what was said and its translation live", async () => {
  await setKey("soniox_api_key", "soniox-e2e-key");
  try {
    await openMain("?page=translation");
    const section = page.getByTestId("subtitles");
    const state = section.getByTestId("subtitles-state");
    const toggle = section.getByTestId("subtitles-toggle");
    const sourceLang = section.getByTestId("subtitles-source-lang");
    const targetLang = section.getByTestId("subtitles-target-lang");
    await state.filter({ hasText: "停止中" }).waitFor();
    assert.equal(await toggle.textContent(), "字幕を開始");
    await sourceLang.selectOption("en");
    await targetLang.selectOption("ja");
    await toggle.click();
    await state.filter({ hasText: "字幕を表示中です" }).waitFor();
    await section.getByTestId("subtitles-target").filter({ hasText: "おはようございます。" }).waitFor();
    assert.equal(await section.getByTestId("subtitles-target").textContent(), "おはようございます。");
    assert.equal(await section.getByTestId("subtitles-source").textContent(), "Good morning.");

    await page.reload();
    await state.filter({ hasText: "字幕を表示中です" }).waitFor();
    assert.equal(await toggle.textContent(), "字幕を停止");
    assert.equal(await sourceLang.inputValue(), "en");
    assert.equal(await targetLang.inputValue(), "ja");
    assert.equal(await targetLang.isDisabled(), true);
    await toggle.click();
    await state.filter({ hasText: "停止中" }).waitFor();
    assert.equal((await invokeFromPage("rt_translate_status", {})).value.active, false);

    await targetLang.selectOption("de");
    await toggle.click();
    await section.getByTestId("subtitles-error").filter({ hasText: "翻訳サービスとの接続が切れたため、字幕を停止しました。" }).waitFor();
    await state.filter({ hasText: "停止中" }).waitFor();
    assert.equal(await toggle.textContent(), "字幕を開始");
  } finally {
    await invokeFromPage("rt_translate_stop", {});
    await invokeFromPage("delete_api_key", { name: "soniox_api_key" });
  }
});

// Every page drawn at 1200×800 and at 1920×1080 keeps its words, buttons,
// fields and labels apart: no two of them drawn over each other, and no
// check box label squeezed into a column of single characters. With
// QUIL_E2E_SHOTS set, each page's screenshots are kept in that folder.
function layoutFaults(p) {
  return p.evaluate(() => {
    const scroller = document.querySelector("main.content");
    // The part of a box that is drawn: clipped by every scrolled or clipped
    // ancestor but the main column, whose whole length is checked.
    const clip = (el, r) => {
      let [l, t, rt, b] = [r.left, r.top, r.right, r.bottom];
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        if (a === scroller) continue;
        const style = getComputedStyle(a);
        if (style.overflowX === "visible" && style.overflowY === "visible") continue;
        const c = a.getBoundingClientRect();
        if (style.overflowX !== "visible") [l, rt] = [Math.max(l, c.left), Math.min(rt, c.right)];
        if (style.overflowY !== "visible") [t, b] = [Math.max(t, c.top), Math.min(b, c.bottom)];
      }
      return rt - l > 1 && b - t > 1 ? { l, t, r: rt, b } : null;
    };
    const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && !el.closest(".message, [hidden]");
    const name = (el) => {
      const id = el.closest("[data-testid]")?.dataset.testid;
      return `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""}${id ? ` in ${id}` : ""} "${(el.innerText || el.value || el.placeholder || "").trim().slice(0, 24)}"`;
    };
    const boxes = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!node.textContent.trim() || !el || !shown(el) || el.closest("button, select, option, textarea, script, style")) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        const box = clip(el, r);
        if (box) boxes.push({ el, box });
      }
    }
    for (const el of document.querySelectorAll("button, input:not([type=hidden]), select, textarea")) {
      if (!shown(el)) continue;
      const box = clip(el, el.getBoundingClientRect());
      if (box) boxes.push({ el, box });
    }
    const faults = [];
    for (let i = 0; i < boxes.length && faults.length < 10; i++) {
      for (let j = i + 1; j < boxes.length && faults.length < 10; j++) {
        const [a, b] = [boxes[i], boxes[j]];
        if (a.el === b.el || a.el.contains(b.el) || b.el.contains(a.el)) continue;
        const w = Math.min(a.box.r, b.box.r) - Math.max(a.box.l, b.box.l);
        const h = Math.min(a.box.b, b.box.b) - Math.max(a.box.t, b.box.t);
        if (w > 2 && h > 2) faults.push(`${name(a.el)} overlaps ${name(b.el)}`);
      }
    }
    for (const label of document.querySelectorAll("label")) {
      if (!shown(label) || !label.querySelector('input[type="checkbox"], input[type="radio"]')) continue;
      const lineHeight = parseFloat(getComputedStyle(label).lineHeight) || 22;
      // The words may run out of a box too narrow for them: measured where they are drawn.
      const words = document.createRange();
      words.selectNodeContents(label);
      const height = Math.max(label.getBoundingClientRect().height, words.getBoundingClientRect().height);
      if (height > 2.5 * lineHeight) faults.push(`${name(label)} is ${Math.round(height)}px tall`);
    }
    return faults;
  });
}

// What a page shows once it has loaded: its heading, and no part still reading.
async function settled(p, name) {
  await p.locator(`[data-testid="view-${name}"] h1`).first().waitFor();
  await p.waitForFunction(() => !document.querySelector("#view").innerText.includes("読み込み中"));
  await p.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

test("every page keeps its texts, controls and labels apart at 1200×800 and 1920×1080", async () => {
  const shots = process.env.QUIL_E2E_SHOTS;
  if (shots) fs.mkdirSync(shots, { recursive: true });
  const found = [];
  try {
    for (const [width, height] of [[1200, 800], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await openMain();
      const entries = await page.locator('[data-testid="sidebar"] a.nav-item').evaluateAll((items) => items.map((a) => a.dataset.page));
      assert.equal(entries.length, 21);
      for (const name of entries) {
        await openMain(`?page=${name}`);
        await settled(page, name);
        // The one-pager's preview is drawn under the title choices once made.
        if (name === "ip") {
          await page.getByTestId("ip-export-make").click();
          await page.getByTestId("ip-export-preview").filter({ hasText: "#" }).waitFor();
        }
        for (const fault of await layoutFaults(page)) found.push(`${name} at ${width}×${height}: ${fault}`);
        if (shots) {
          // The main column scrolls: one picture per screen of it.
          const { scrollHeight, clientHeight } = await page.locator("main.content").evaluate((c) => ({ scrollHeight: c.scrollHeight, clientHeight: c.clientHeight }));
          for (let at = 0, n = 0; at < scrollHeight && n < 12; at += clientHeight, n++) {
            await page.locator("main.content").evaluate((c, y) => c.scrollTo(0, y), at);
            await page.screenshot({ path: path.join(shots, `${name}-${width}x${height}-${n}.png`) });
          }
        }
      }
    }
  } finally {
    await page.setViewportSize({ width: 1200, height: 800 });
  }
  assert.deepEqual(found, []);
});

test("tags: a chip added on a meeting filters the list, and comes off again", async () => {
  await openMain("?page=meeting&id=e2e-weekly");
  const chips = page.getByTestId("tag-chips");
  await chips.getByTestId("tag-add").waitFor();
  await chips.getByTestId("tag-add").selectOption({ label: "定例" });
  await chips.getByTestId("tag-chip").filter({ hasText: "定例" }).waitFor();

  await page.getByTestId("nav-meetings").click();
  await page.getByTestId("tag-filter").locator("option", { hasText: "定例" }).waitFor({ state: "attached" });
  await page.getByTestId("tag-filter").selectOption("定例");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="meeting-row"]').length === 1);
  assert.equal(await page.getByTestId("meeting-title").textContent(), "週次定例ミーティング");
  await page.getByTestId("tag-filter").selectOption("");
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="meeting-row"]').length === 3);

  await openMain("?page=meeting&id=e2e-weekly");
  const chip = page.getByTestId("tag-chip").filter({ hasText: "定例" });
  await chip.getByRole("button").click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="tag-chip"]').length === 0);
});

test("export: the menu's texts come from the meeting, and no file is written where no dialog pointed", async () => {
  await openMain("?page=meeting&id=e2e-weekly");
  await page.getByTestId("export-menu").locator("summary").click();
  for (const id of ["export-markdown", "export-json", "export-copy", "export-email", "export-link"]) {
    await page.getByTestId(id).waitFor();
  }
  const markdown = await invokeFromPage("export_meeting_markdown", { meetingId: "e2e-weekly" });
  assert.match(markdown.value, /^# 週次定例ミーティング\n\n2025年3月3日 \d{2}:00 · 30分\n\n## 要約\n\n/);
  const refused = await invokeFromPage("export_meeting_to_file", { meetingId: "e2e-weekly", format: "markdown", destPath: "/tmp/quil-e2e-export.md" });
  assert.match(refused.error, /^Export path refused/);
  const mail = await invokeFromPage("share_meeting_email", { meetingId: "e2e-weekly", to: "a@example.com?bcc=b@example.com" });
  assert.ok(mail.value.startsWith("mailto:a@example.com%3Fbcc%3Db@example.com?subject="), mail.value);
});

test("export: a meeting without notes and a mistyped address are told in Japanese by the refusal's kind", async () => {
  await openMain("?page=meeting&id=e2e-interview");
  await page.getByTestId("export-menu").locator("summary").click();
  await page.getByTestId("export-copy").click();
  await page.getByTestId("error-banner").filter({ hasText: "コピーできませんでした: このミーティングにはまだ議事録がありません。" }).waitFor();

  await openMain("?page=meeting&id=e2e-weekly");
  page.once("dialog", (dialog) => dialog.accept("tanaka@"));
  await page.getByTestId("export-menu").locator("summary").click();
  await page.getByTestId("export-email").click();
  const banner = page.getByTestId("error-banner").filter({ hasText: "メールを作成できませんでした: メールアドレスが正しくありません。" });
  await banner.waitFor();
  assert.doesNotMatch(await banner.textContent(), /invalid email/);
});

test("import: pasted minutes that are too short are refused in Japanese in the dialog", async () => {
  await openMain();
  await page.getByTestId("open-import").click();
  const dialog = page.getByTestId("import-dialog");
  await dialog.getByTestId("paste-text").fill("短いメモ");
  await dialog.getByTestId("import-paste").click();
  await dialog.getByTestId("import-result").filter({ hasText: "貼り付けたテキストが短すぎます" }).waitFor();
  await dialog.getByTestId("import-close").click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="meeting-row"]').length === 3);
});

test("an unknown meeting shows the command's error", async () => {
  await openMain("?page=meeting&id=no-such-meeting");
  const banner = page.getByTestId("error-banner");
  await banner.waitFor();
  assert.match(await banner.textContent(), /^ミーティングを読み込めませんでした: このミーティングは見つかりませんでした。/);
  assert.doesNotMatch(await banner.textContent(), /Meeting not found/, "the command's English text is not shown");
});

test("commands reject with their error text", async () => {
  await openMain();
  await page.getByTestId("meeting-row").first().waitFor();
  const cases = [
    ["get_meeting", {}, "invalid args `meetingId` for command `get_meeting`: command get_meeting missing required key meetingId"],
    ["no_such_command", {}, "Command no_such_command not found"],
    // The login item belongs to the application, not to its pages.
    ["plugin:autostart|enable", {}, "Command plugin:autostart|enable not allowed"],
  ];
  for (const [cmd, args, error] of cases) {
    assert.deepEqual(await invokeFromPage(cmd, args), { error });
  }
  // A command this build lacks is told by its kind (the small windows hide
  // what it would serve), not by its text.
  assert.equal(await page.evaluate(() => window.quil.invoke("no_such_command", {}).catch((e) => e.kind)), "unknown_command");
  const meeting = await invokeFromPage("get_meeting", { meetingId: "e2e-weekly" });
  assert.equal(meeting.value.title, "週次定例ミーティング");
});

// Every sidebar entry opens its page at every window size: by a pointer
// that can only click what is in sight (the list scrolled by the wheel
// where the entry is below or above it), and by the keyboard alone.
// Playwright's own click would scroll a clipped list by script, so the
// clicks here go to screen points, and only after the entry is seen there.
async function sidebarEntries(p) {
  return p.locator('[data-testid="sidebar"] a.nav-item').evaluateAll((items) => items.map((a) => a.dataset.page));
}


// Where the entry can be clicked: its centre, once it lies wholly inside
// the list's box and the window and is the topmost element there; null
// when it does not.
function clickablePoint(p, name) {
  return p.evaluate((name) => {
    const item = document.querySelector(`[data-testid="sidebar"] a.nav-item[data-page="${name}"]`);
    const list = item.parentElement.getBoundingClientRect();
    const box = item.getBoundingClientRect();
    const inside = box.height > 0 && box.top >= list.top - 0.5 && box.bottom <= list.bottom + 0.5 && box.bottom <= window.innerHeight + 0.5 && box.right <= window.innerWidth;
    if (!inside) return { inside, below: box.top >= list.top };
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    return item.contains(document.elementFromPoint(x, y)) ? { inside, x, y } : { inside: false, below: box.top >= list.top };
  }, name);
}

async function wheelTo(p, name) {
  for (let turn = 0; turn < 40; turn++) {
    const point = await clickablePoint(p, name);
    if (point.inside) return point;
    const entries = p.locator('[data-testid="sidebar"] a.nav-item').first().locator("xpath=..");
    const list = await entries.boundingBox();
    await p.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
    const before = await entries.evaluate((l) => l.scrollTop);
    await p.mouse.wheel(0, point.below ? 120 : -120);
    // The wheel has to move the list; a list that cannot scroll leaves the entry out of reach.
    // (The entries' box is the element that holds them: the sidebar, or a list in it.)
    await p.waitForFunction((b) => document.querySelector('[data-testid="sidebar"] a.nav-item').parentElement.scrollTop !== b, before, { timeout: 3000 })
      .catch(() => assert.fail(`the sidebar entry ${name} is out of sight and the wheel does not bring it in`));
  }
  assert.fail(`the sidebar entry ${name} never came in sight`);
}

async function seesPage(p, name) {
  await p.locator(`[data-testid="view-${name}"] h1`).first().waitFor();
  const current = await clickablePoint(p, name);
  assert.ok(current.inside, `the current page's entry ${name} stays in sight`);
  assert.match(await p.locator(`[data-testid="sidebar"] a.nav-item[data-page="${name}"]`).getAttribute("class"), /\bactive\b/);
}

test("every sidebar entry opens its page by pointer and wheel at 1200×800 and 1024×600, collapsed too, and by keyboard", async () => {
  try {
    for (const [width, height, collapsed] of [[1200, 800, false], [1024, 600, false], [1024, 600, true]]) {
      await page.setViewportSize({ width, height });
      await openMain();
      await page.getByTestId("view-meetings").waitFor();
      if (collapsed) {
        await page.getByTestId("sidebar-toggle").click();
        await page.locator("#app.collapsed").waitFor();
      }
      const entries = await sidebarEntries(page);
      assert.equal(entries.length, 21);
      // Down the list and back up, so that the wheel has to scroll both ways.
      for (const name of [...entries, ...entries.slice(0, -1).reverse().filter((_, i) => i % 5 === 0)]) {
        const { x, y } = await wheelTo(page, name);
        await page.mouse.click(x, y);
        await seesPage(page, name);
      }
      if (collapsed) {
        await page.getByTestId("sidebar-toggle").click();
        await page.locator("#app:not(.collapsed)").waitFor();
      }
    }

    // The keyboard: Tab into the list, the arrows to an entry, Enter to open it.
    // A page that puts the focus in its own field is left with Shift+Tab.
    await page.setViewportSize({ width: 1024, height: 600 });
    await openMain();
    await page.getByTestId("view-meetings").waitFor();
    const entries = await sidebarEntries(page);
    const focused = () => page.evaluate(() => document.activeElement?.closest?.('[data-testid="sidebar"] a.nav-item')?.dataset.page ?? null);
    for (let i = 0; i < 20 && (await focused()) === null; i++) await page.keyboard.press("Tab");
    assert.equal(await focused(), "meetings", "Tab reaches the first entry");
    for (const name of entries) {
      for (let i = 0; i < 60 && (await focused()) === null; i++) await page.keyboard.press("Shift+Tab");
      for (let i = 0; i < entries.length && (await focused()) !== name; i++) {
        await page.keyboard.press(entries.indexOf(await focused()) < entries.indexOf(name) ? "ArrowDown" : "ArrowUp");
      }
      assert.equal(await focused(), name);
      assert.ok((await clickablePoint(page, name)).inside, `the focused entry ${name} is in sight`);
      await page.keyboard.press("Enter");
      await seesPage(page, name);
    }
  } finally {
    await page.setViewportSize({ width: 1200, height: 800 });
  }
});

test("the navigate event switches the main page", async () => {
  await openMain();
  await page.getByTestId("view-meetings").waitFor();
  // Events reach a page only once its stream is subscribed; listen()
  // resolves then, and the page's own subscription shares that stream.
  await page.evaluate(() => window.quil.listen("navigate", () => {}));
  // open_settings emits `navigate` with "settings" to every window.
  const opened = await invokeFromPage("open_settings", {});
  assert.ok(!("error" in opened), `open_settings: ${opened.error}`);
  await page.getByTestId("view-settings").waitFor();
});

// A part of the program this one was started without reads the same on
// every page, by the refusal's code: here the tray's menu in a program that
// says no tray shows its icon.
test("the settings say in Japanese that the tray's menu is not in this environment, by the refusal's code", async () => {
  const answers = {
    get_tray_status: { ok: true, value: { shown: false } },
    get_tray_menu: { ok: false, error: "tray not available", kind: "not_configured", code: "unavailable" },
  };
  const answer = (route) => {
    const json = answers[route.request().postDataJSON()?.cmd];
    return json ? route.fulfill({ json }) : route.fallback();
  };
  await page.route("**/__quil/invoke", answer);
  try {
    await openMain("?page=settings", { fresh: true });
    const banner = page.getByTestId("error-banner").filter({ hasText: "トレイのメニューを読めませんでした: この環境ではこの機能を使えません。" });
    await banner.waitFor();
    assert.doesNotMatch(await banner.textContent(), /API キー|tray not available/);
  } finally {
    await page.unroute("**/__quil/invoke", answer);
  }
});

test("the tray's calendar entry opens the settings at the calendar section", async () => {
  await openMain();
  await page.getByTestId("view-meetings").waitFor();
  await page.evaluate(() => window.quil.listen("navigate", () => {}));
  const chosen = await invokeFromPage("tray_menu_action", { id: "connect-calendar" });
  assert.ok(!("error" in chosen), `tray_menu_action: ${chosen.error}`);
  await page.getByTestId("view-settings").waitFor();
  const section = page.getByTestId("calendar-settings");
  await section.waitFor();
  assert.equal(new URL(page.url()).searchParams.get("section"), "calendar");
  await page.waitForFunction(() => {
    const box = document.getElementById("calendar")?.getBoundingClientRect();
    return box && box.top >= -1 && box.top < window.innerHeight / 2;
  });
});

test("a new-window link to an outside address does not open in the app", async () => {
  await openMain();
  await page.getByTestId("meeting-row").first().waitFor();
  const popups = [];
  const onPage = (p) => popups.push(p);
  context.on("page", onPage);
  await page.evaluate(() => {
    const a = Object.assign(document.createElement("a"), { href: "https://example.invalid/", target: "_blank", textContent: "outside" });
    a.dataset.testid = "outside-link";
    document.body.append(a);
    // Bubbles last, after the page's own handler decided about the click.
    window.__outsideClickPrevented = null;
    window.addEventListener("click", (e) => (window.__outsideClickPrevented = e.defaultPrevented), { once: true });
  });
  const handedOut = page.waitForResponse(
    (r) => r.url() === `${origin}/__quil/invoke` && r.request().postDataJSON()?.cmd === "plugin:shell|open",
  );
  const before = page.url();
  await page.getByTestId("outside-link").click();
  const response = await handedOut;
  assert.deepEqual(response.request().postDataJSON().args, { path: "https://example.invalid/" });
  assert.deepEqual(await response.json(), { ok: true, value: null });
  assert.equal(await page.evaluate(() => window.__outsideClickPrevented), true, "the browser does not follow the link");
  context.off("page", onPage);
  assert.equal(page.url(), before);
  assert.equal(popups.length, 0);
});

test("the floating bar takes its mode from the address, then from storage", async () => {
  const bar = await context.newPage();
  watch(bar);
  await bar.goto(`${origin}/floating.html?mode=subtitle${key}`);
  await bar.getByTestId("floating-subtitle-view").waitFor();
  assert.equal(await bar.getByTestId("floating-bar-view").isHidden(), true);

  await bar.evaluate(() => localStorage.setItem("quil_floating_mode", "subtitle"));
  await bar.goto(`${origin}/floating.html`);
  await bar.getByTestId("floating-subtitle-view").waitFor();

  await bar.evaluate(() => localStorage.setItem("quil_floating_mode", "Subtitle"));
  await bar.goto(`${origin}/floating.html`);
  await bar.getByTestId("floating-bar-view").waitFor();
  await bar.close();
});

test("the tray's request starts a dictation from the floating bar, and a click on the bar ends it", async () => {
  const bar = await context.newPage();
  watch(bar);
  await bar.goto(`${origin}/floating.html?mode=bar${key}`);
  await bar.getByTestId("floating-bar-view").waitFor();
  await bar.evaluate(() => window.quil.listen("type-mode://started", () => {}));
  assert.deepEqual(await invokeFromPage("set_asr_mode", { mode: "cloud" }), { value: null });
  try {
    // Cloud without a key: the bar says why in Japanese instead of listening.
    await invokeFromPage("delete_api_key", { name: "elevenlabs_api_key" });
    assert.deepEqual(await invokeFromPage("start_voice_typing"), { value: null });
    await bar.waitForFunction(() => document.getElementById("bar").dataset.state === "error");
    assert.match(await bar.locator("#bar-text").textContent(), /API キーが設定されていない/);
    assert.deepEqual(await invokeFromPage("type_mode_status"), { value: false }, "nothing records");

    // With a key the recording runs and the stop has nothing to paste.
    assert.deepEqual(await invokeFromPage("set_api_key", { name: "elevenlabs_api_key", value: "xi-e2e-key" }), {
      value: null,
    });
    assert.deepEqual(await invokeFromPage("start_voice_typing"), { value: null });
    await bar.waitForFunction(() => document.getElementById("bar").dataset.state === "listening");
    assert.deepEqual(await invokeFromPage("type_mode_status"), { value: true }, "a session really listens");
    await bar.getByTestId("floating-bar-view").click();
    await bar.waitForFunction(() => document.getElementById("bar").dataset.state !== "listening");
    for (let i = 0; i < 50 && (await invokeFromPage("type_mode_status")).value !== false; i++) await bar.waitForTimeout(100);
    assert.deepEqual(await invokeFromPage("type_mode_status"), { value: false }, "the click ended the session");
  } finally {
    await invokeFromPage("type_mode_cancel");
    await invokeFromPage("delete_api_key", { name: "elevenlabs_api_key" });
    await invokeFromPage("set_asr_mode", { mode: "auto" });
    await bar.close();
  }
});

// From here the pages record: they play into the microphone and wait for
// the pipeline in real time, so they make a part of their own.
nextPart();

test("a ten-second recording from the main page appears in the meeting list", async () => {
  const panel = await context.newPage();
  watch(panel);
  await panel.goto(`${origin}/recording-panel.html${key}`);
  await openMain();
  await page.getByTestId("meeting-row").first().waitFor();
  const before = await page.getByTestId("meeting-row").count();
  const mic = page.getByTestId("mic-status");
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  assert.match(await mic.textContent(), /接続中/, "the test daemon's microphone is there");

  // Only the (silent) microphone: the computer's sound, which earlier tests
  // play into, is switched off for this recording.
  await invokeFromPage("set_system_audio_enabled", { enabled: false });
  const button = page.getByTestId("record-button");
  assert.equal((await button.textContent()).trim(), "録音を開始");
  await button.click();
  await page.getByText("録音を停止").waitFor();
  await panel.getByTestId("recording-panel").waitFor(); // the panel shows the recording too
  const state = await invokeFromPage("get_capture_state", {});
  assert.equal(state.value.state, "Recording");
  // Ten seconds and a little more, as the page counts them.
  await page.waitForFunction(
    () => {
      const [m, s] = (document.querySelector('[data-testid="record-elapsed"]')?.textContent || "0:00").split(":").map(Number);
      return m * 60 + s >= 11;
    },
    null,
    { timeout: 30000 },
  );
  await button.click();
  await page.getByText("録音を開始").waitFor();
  assert.equal(await page.getByTestId("record-elapsed").isHidden(), true);
  await panel.getByTestId("recording-panel").waitFor({ state: "hidden" });

  const rows = page.getByTestId("meeting-row");
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="meeting-row"]').length === n, before + 1);
  const meetings = (await invokeFromPage("get_meetings", {})).value;
  const recorded = meetings.find((m) => m.id === state.value.meeting_id) || meetings.find((m) => !m.id.startsWith("e2e-"));
  assert.ok(recorded, JSON.stringify(meetings));
  // Most of the eleven seconds: a loaded machine may open the device late.
  assert.ok(recorded.duration_sec >= 6, `recorded ${recorded.duration_sec} s`);
  // The recording goes to the pipeline, which has no speech service here:
  // the meeting ends in error, and its row says so once the event arrives.
  assert.ok(["processing", "error"].includes(recorded.status), recorded.status);
  const row = page.locator(`[data-testid="meeting-row"][data-meeting-id="${recorded.id}"]`);
  await page.waitForFunction(
    async (id) => (await window.quil.invoke("get_meetings", {})).find((m) => m.id === id)?.status === "error",
    recorded.id,
  );
  await page.waitForFunction(
    (id) => /エラー/.test(document.querySelector(`[data-testid="meeting-row"][data-meeting-id="${id}"]`)?.textContent || ""),
    recorded.id,
  );
  assert.equal(await rows.count(), before + 1);
  await panel.close();

  // Its page says what went wrong as an error, with advice that fits Linux.
  await row.click();
  const failure = page.getByTestId("meeting-failure");
  await failure.waitFor();
  assert.match(await failure.textContent(), /処理に失敗しました/);
  assert.match(await page.getByTestId("failure-message").textContent(), /録音された音声がありません.*マイク/);
  assert.doesNotMatch(await failure.textContent(), /権限/);
  assert.equal(await page.getByTestId("retry-processing").isDisabled(), false);
  await invokeFromPage("set_system_audio_enabled", { enabled: true });
});

// Runs one of the audio server's tools; resolves when it succeeded.
function pulseTool(program, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: "ignore" });
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`${program} exited with ${code}`))));
  });
}

// Plays a file into the test daemon's microphone; resolves when it ends.
const playIntoMicrophone = (file) => pulseTool("paplay", ["--device=quil_e2e_mic", file]);

async function setKey(name, value) {
  const answer = await invokeFromPage("set_api_key", { name, value });
  assert.ok(!("error" in answer), `set_api_key ${name}: ${answer.error}`);
}

test("the first start names the keys it needs; a saved key can be removed and tested", async () => {
  await openMain("?page=settings");
  const row = (name) => page.getByTestId(`key-status-${name}`);
  // Whatever earlier tests saved goes, through the page's own button.
  for (const name of ["elevenlabs_api_key", "openai_api_key", "gemini_api_key"]) {
    await row(name).filter({ hasText: /設定済み|未設定/ }).waitFor();
    if ((await row(name).textContent()) === "設定済み") {
      await page.getByTestId(`key-delete-${name}`).click();
      await page.getByTestId("confirm-ok").click();
      await row(name).filter({ hasText: "未設定" }).waitFor();
    }
  }
  assert.equal(await page.getByTestId("key-delete-openai_api_key").isHidden(), true, "nothing to remove");
  // Only switches of built features are offered.
  for (const unbuilt of ["auto_record_calendar", "device_sync_enabled", "notes_email_enabled", "default_asr_mode"]) {
    assert.equal(await page.getByTestId(`pref-${unbuilt}`).count(), 0, unbuilt);
  }
  await page.getByTestId("pref-system_audio_enabled").waitFor();

  await page.getByTestId("nav-meetings").click();
  const guide = page.getByTestId("key-guide");
  await guide.waitFor();
  assert.match(await page.getByTestId("key-guide-speech").textContent(), /ElevenLabs.*未設定/);
  assert.match(await page.getByTestId("key-guide-notes").textContent(), /OpenAI.*未設定.*Gemini/);
  // Each key's line says which features use it, and what needs none.
  assert.match(await page.getByTestId("key-guide-gemini").textContent(), /Gemini.*未設定.*議事録の意味検索/);
  assert.match(await page.getByTestId("key-guide-anthropic").textContent(), /Anthropic.*Notion のマッピング/);
  assert.match(await page.getByTestId("key-guide-no-key").textContent(), /Sentinel.*キーなしで使えます/);
  assert.match(await guide.textContent(), /設定 > API キー/);
  await page.getByTestId("key-guide-open").click();
  await page.getByTestId("api-keys").waitFor();

  // 「接続テスト」 asks the (loopback) service: a wrong key is refused, a good one accepted.
  const check = page.getByTestId("key-check-openai_api_key");
  await page.getByTestId("key-input-openai_api_key").fill("sk-e2e-wrong");
  await page.getByTestId("key-save-openai_api_key").click();
  await row("openai_api_key").filter({ hasText: "設定済み" }).waitFor();
  await page.getByTestId("key-test-openai_api_key").click();
  await check.filter({ hasText: "キーを受け付けませんでした" }).waitFor();
  await page.getByTestId("key-input-openai_api_key").fill("sk-e2e-good");
  await page.getByTestId("key-save-openai_api_key").click();
  await page.getByTestId("key-test-openai_api_key").click();
  await check.filter({ hasText: "キーは有効です" }).waitFor();
  await page.getByTestId("key-input-elevenlabs_api_key").fill("xi-e2e-good");
  await page.getByTestId("key-save-elevenlabs_api_key").click();
  await row("elevenlabs_api_key").filter({ hasText: "設定済み" }).waitFor();

  await page.getByTestId("nav-meetings").click();
  await page.getByTestId("meeting-row").first().waitFor();
  await page.waitForTimeout(500); // the guide would have come by now
  assert.equal(await page.getByTestId("key-guide").count(), 0, "both keys are there");
});

test("a recording shows its stages, its failed notes say why in Japanese, and 「ノートを再生成」 writes them", async () => {
  await setKey("elevenlabs_api_key", "xi-e2e-good");
  await setKey("openai_api_key", "sk-e2e-wrong");
  const wav = path.join(process.env.QUIL_E2E_TMP, "bursts.wav");
  fs.writeFileSync(wav, burstsWav(11));

  await openMain();
  await page.getByTestId("meeting-row").first().waitFor();
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  await page.getByTestId("record-button").click();
  await page.getByText("録音を停止").waitFor();
  const state = await invokeFromPage("get_capture_state", {});
  assert.equal(state.value.state, "Recording");
  const id = (await invokeFromPage("get_meetings", {})).value.find((m) => m.status === "recording")?.id;
  assert.ok(id, "the recording's meeting");
  await playIntoMicrophone(wav);
  await page.getByTestId("record-button").click();
  await page.getByText("録音を開始").waitFor();

  // The list shows the stage the pipeline announced.
  const badge = page.locator(`[data-testid="meeting-row"][data-meeting-id="${id}"] [data-testid="meeting-status"]`);
  await badge.filter({ hasText: "文字起こし中" }).waitFor({ timeout: 30000 });
  // The meeting's page while it runs: the stage, and no second run offered.
  await page.locator(`[data-testid="meeting-row"][data-meeting-id="${id}"]`).click();
  const status = page.getByTestId("view-meeting").getByTestId("meeting-status");
  await status.filter({ hasText: /文字起こし中|ノート作成中/ }).waitFor();
  assert.equal(await page.getByTestId("retry-processing").isDisabled(), true, "「再処理」 while a run is in flight");

  // Every notes engine fails (the notes key is wrong): the meeting is
  // done, and says why instead of a bare "no notes yet".
  const failure = page.getByTestId("meeting-failure");
  await failure.waitFor({ timeout: 30000 });
  await status.filter({ hasText: "完了" }).waitFor();
  assert.match(await failure.textContent(), /ノートを作成できませんでした/);
  assert.match(await page.getByTestId("failure-message").textContent(), /API キー/);
  assert.doesNotMatch(await failure.textContent(), /[0-9a-f]{8}-[0-9a-f]{4}/, "no raw id");
  assert.equal(await page.getByTestId("notes-empty").count(), 0);
  assert.ok((await page.getByTestId("segment").count()) > 0, "the transcript stands");
  const stored = (await invokeFromPage("get_meeting", { meetingId: id })).value;
  assert.equal(stored.status, "ready", "the status was written before the last event");

  // With the right key, 「ノートを再生成」 writes the notes.
  await setKey("openai_api_key", "sk-e2e-good");
  await page.getByTestId("regenerate-notes").click();
  await status.filter({ hasText: "ノート作成中" }).waitFor();
  const summary = page.getByTestId("notes-summary");
  await summary.waitFor({ timeout: 30000 });
  assert.match(await summary.textContent(), /来期の予算/);
  assert.equal(await page.getByTestId("meeting-failure").count(), 0);
  await status.filter({ hasText: "完了" }).waitFor();
  assert.equal((await invokeFromPage("get_notes_for_meeting", { meetingId: id })).value?.summary?.length > 0, true);
});

// Records the eleven bursts through the microphone from the main page and
// stops: the recording's meeting id.
async function recordBursts() {
  const wav = path.join(process.env.QUIL_E2E_TMP, "bursts.wav");
  if (!fs.existsSync(wav)) fs.writeFileSync(wav, burstsWav(11));
  await openMain();
  await page.getByTestId("meeting-row").first().waitFor();
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  await page.getByTestId("record-button").click();
  await page.getByText("録音を停止").waitFor();
  const id = (await invokeFromPage("get_meetings", {})).value.find((m) => m.status === "recording")?.id;
  assert.ok(id, "the recording's meeting");
  await playIntoMicrophone(wav);
  await page.getByTestId("record-button").click();
  await page.getByText("録音を開始").waitFor();
  return id;
}

// A memo typed while the meeting is being processed is saved as it is typed:
// the notes arriving redraw the page without losing it, and so does leaving
// the page before the save would have come by itself.
async function storedMemo(meetingId, expected) {
  await page.waitForFunction(
    ([id, want]) => {
      window.__memoSeen ??= {};
      window.quil.invoke("get_user_notes", { meetingId: id }).then((v) => (window.__memoSeen[id] = v), () => {});
      return window.__memoSeen[id] === want;
    },
    [meetingId, expected],
  );
}

test("a memo typed while a recording is processed is kept when the notes arrive and after leaving the page", async () => {
  await setKey("elevenlabs_api_key", "xi-e2e-good");
  await setKey("openai_api_key", "sk-e2e-good");
  const id = await recordBursts();

  const row = page.locator(`[data-testid="meeting-row"][data-meeting-id="${id}"]`);
  await row.getByTestId("meeting-status").filter({ hasText: "文字起こし中" }).waitFor({ timeout: 30000 });
  await row.click();
  await page.getByTestId("view-meeting").getByTestId("meeting-status").filter({ hasText: /文字起こし中|ノート作成中/ }).waitFor();
  const memo = page.getByTestId("user-notes");
  await memo.fill("佐藤さんに見積もりを送る");

  // The notes arrive and the page is drawn again: the memo stays, stored.
  await page.getByTestId("notes-summary").waitFor({ timeout: 30000 });
  assert.equal(await memo.inputValue(), "佐藤さんに見積もりを送る");
  await storedMemo(id, "佐藤さんに見積もりを送る");

  // Typed and left at once: saved on the way out, there on the way back.
  await memo.fill("佐藤さんに見積もりを送る（金曜まで）");
  await page.getByTestId("nav-meetings").click();
  await row.click();
  await page.getByTestId("notes-summary").waitFor();
  assert.equal(await memo.inputValue(), "佐藤さんに見積もりを送る（金曜まで）");
  await storedMemo(id, "佐藤さんに見積もりを送る（金曜まで）");
  assert.equal(await page.getByTestId("save-user-notes").count(), 1, "「メモを保存」 still saves at once");
});

test("a failed transcription shows no line that nobody said, and says why in Japanese", async () => {
  await setKey("elevenlabs_api_key", "xi-e2e-wrong");
  await setKey("openai_api_key", "sk-e2e-good");
  const id = await recordBursts();

  // The list follows the run to its end without a reload.
  const row = page.locator(`[data-testid="meeting-row"][data-meeting-id="${id}"]`);
  await row.getByTestId("meeting-status").filter({ hasText: "エラー" }).waitFor({ timeout: 30000 });
  await row.click();
  const failure = page.getByTestId("meeting-failure");
  await failure.waitFor();
  assert.match(await page.getByTestId("failure-message").textContent(), /ElevenLabs API キーが無効です.*設定 > API キー/);
  assert.doesNotMatch(await failure.textContent(), /[0-9a-f]{8}-[0-9a-f]{4}/, "no raw id");
  assert.equal(await page.getByTestId("segment").count(), 0, "no line stands for speech nobody said");
  assert.match(await page.getByTestId("transcript-empty").textContent(), /文字起こしに失敗/);
  await setKey("elevenlabs_api_key", "xi-e2e-good");
});

// The record button's tooltip says what a click does now, also when the
// recording was started and stopped elsewhere (the tray, a shortcut).
test("the record button's tooltip says a click starts or stops, following a recording started and stopped elsewhere", async () => {
  await openMain();
  const button = page.getByTestId("record-button");
  await button.filter({ hasText: "録音を開始" }).waitFor();
  assert.equal(await button.getAttribute("title"), "クリックで録音を開始");
  await page.evaluate(() => window.quil.listen("recording://started", () => {}));
  const started = await invokeFromPage("start_recording", {});
  assert.ok(!("error" in started), `start_recording: ${started.error}`);
  try {
    await page.locator('[data-testid="record-button"][title="クリックで録音を停止"]').waitFor();
  } finally {
    await invokeFromPage("stop_recording", {});
  }
  await page.locator('[data-testid="record-button"][title="クリックで録音を開始"]').waitFor();
});

test("account: a wrong password is refused in Japanese; a sign-in lasts across a reload until sign-out", async () => {
  await openMain("?page=settings");
  const account = page.getByTestId("account");
  await page.getByTestId("account-sign-in").waitFor();
  await page.getByTestId("account-email").fill("e2e@example.com");
  await page.getByTestId("account-password").fill("wrong-password");
  await page.getByTestId("account-sign-in-submit").click();
  const error = page.getByTestId("account-sign-in-error");
  await error.filter({ hasText: "メールアドレスまたはパスワードが正しくありません。" }).waitFor();

  await page.getByTestId("account-password").fill("e2e-password");
  await page.getByTestId("account-sign-in-submit").click();
  await account.getByTestId("account-signed-in").waitFor();
  assert.equal(await page.getByTestId("account-user").textContent(), "e2e@example.com");
  assert.equal(await page.evaluate(() => localStorage.getItem("quil_user_id")), "e2e-user");

  // A new page (as after a restart of the window) restores the stored session.
  await openMain("?page=settings", { fresh: true });
  await account.getByTestId("account-signed-in").waitFor();
  const held = await invokeFromPage("get_session", {});
  assert.equal(held.value?.email, "e2e@example.com");

  await page.getByTestId("account-sign-out").click();
  await page.getByTestId("account-sign-in").waitFor();
  assert.equal((await invokeFromPage("load_session_durable", {})).value, null);
  assert.equal((await invokeFromPage("get_session", {})).value, null);
  await openMain("?page=settings", { fresh: true });
  await page.getByTestId("account-sign-in").waitFor();
});

// Recordings that are processed to the end, then (in the part after them)
// the pages that read the store: each about as long as the first two parts.
nextPart();

test("a processed meeting's action items reach the task list, and finishing one raises the companion's experience", async () => {
  await setKey("elevenlabs_api_key", "xi-e2e-good");
  await setKey("openai_api_key", "sk-e2e-good");
  const wav = path.join(process.env.QUIL_E2E_TMP, "bursts.wav");
  if (!fs.existsSync(wav)) fs.writeFileSync(wav, burstsWav(11));

  await openMain("?page=rewards");
  const xpBefore = Number((await page.getByTestId("companion-xp").textContent()).match(/\d+/)[0]);

  await openMain();
  await page.getByTestId("meeting-row").first().waitFor();
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  await page.getByTestId("record-button").click();
  await page.getByText("録音を停止").waitFor();
  const id = (await invokeFromPage("get_meetings", {})).value.find((m) => m.status === "recording")?.id;
  assert.ok(id, "the recording's meeting");
  await playIntoMicrophone(wav);
  await page.getByTestId("record-button").click();
  await page.getByText("録音を開始").waitFor();
  // The pipeline fakes write notes whose one action item is Sato's.
  let items = [];
  for (const deadline = Date.now() + 45000; items.length === 0 && Date.now() < deadline; await page.waitForTimeout(500)) {
    items = (await invokeFromPage("get_meeting_action_items", { meetingId: id })).value ?? [];
  }
  assert.equal(items.length, 1, "the processed meeting's one action item");
  const [item] = items;
  assert.equal(item.task, "募集要項を用意して共有する");
  assert.equal(item.assignee, "佐藤");

  // Today's list holds it among the open items.
  await page.getByTestId("nav-today").click();
  await page.locator(`[data-testid="today-list"] [data-task-id="${item.id}"]`).waitFor();

  await page.getByTestId("nav-tasks").click();
  const row = page.locator(`[data-testid="task-row"][data-task-id="${item.id}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), /担当: 佐藤/);
  await page.getByTestId("filter-assignee").selectOption("佐藤");
  await row.waitFor();
  await row.getByTestId("task-done").click();
  await page.getByTestId("notice").filter({ hasText: "経験値 +10" }).waitFor();
  await row.waitFor({ state: "detached" }); // the open list no longer holds it

  await page.getByTestId("nav-rewards").click();
  await page.getByTestId("companion-xp").filter({ hasText: `経験値 ${xpBefore + 10}` }).waitFor();
  assert.match(await page.getByTestId("pilgrimage-counts").textContent(), /清めたタスク [1-9]/);
  // Finishing it again earns nothing more.
  const again = (await invokeFromPage("award_task_completion", { actionItemId: item.id })).value;
  assert.equal(again.awarded, false);
});

test("an insight rule made on the page runs when a meeting is processed, and its line links to the transcript", async () => {
  await setKey("elevenlabs_api_key", "xi-e2e-good");
  await setKey("openai_api_key", "sk-e2e-good");
  await setKey("anthropic_api_key", "sk-ant-e2e-good");
  const wav = path.join(process.env.QUIL_E2E_TMP, "bursts.wav");
  if (!fs.existsSync(wav)) fs.writeFileSync(wav, burstsWav(11));

  await openMain("?page=insights");
  await page.getByTestId("rule-add").click();
  await page.getByTestId("rule-name").fill("予算の言及");
  await page.getByTestId("rule-prompt").fill("顧客は予算に触れたか？");
  await page.getByTestId("rule-fields").fill("amount:金額");
  await page.getByTestId("rule-save").click();
  await page.getByTestId("notice").filter({ hasText: "予算の言及" }).waitFor();
  const rule = (await invokeFromPage("get_automation_rules", {})).value.find((r) => r.name === "予算の言及");
  assert.ok(rule, "the rule made on the page");
  assert.equal(rule.enabled, true);
  assert.deepEqual(JSON.parse(rule.action_config).fields, [{ key: "amount", label: "金額", type: "text" }]);

  await openMain();
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  await page.getByTestId("record-button").click();
  await page.getByText("録音を停止").waitFor();
  const id = (await invokeFromPage("get_meetings", {})).value.find((m) => m.status === "recording")?.id;
  assert.ok(id, "the recording's meeting");
  await playIntoMicrophone(wav);
  await page.getByTestId("record-button").click();
  await page.getByText("録音を開始").waitFor();
  let group;
  for (const deadline = Date.now() + 60000; !group && Date.now() < deadline; await page.waitForTimeout(500)) {
    const groups = (await invokeFromPage("get_insight_results", {})).value ?? [];
    group = groups.find((g) => g.rule_id === rule.id && g.items.some((line) => line.meeting_id === id));
  }
  assert.ok(group, "the rule's result for the processed meeting");
  const line = group.items.find((l) => l.meeting_id === id);
  assert.equal(line.text, "金額: 前年より一割増");
  assert.equal(typeof line.source_seek_sec, "number");

  await page.getByTestId("nav-insights").click();
  const shown = page.locator(`[data-testid="insight-group"][data-rule-id="${rule.id}"] [data-testid="insight-line"]`).first();
  await shown.waitFor();
  assert.match(await shown.textContent(), /金額: 前年より一割増/);
  await shown.getByTestId("insight-evidence").click();
  const focused = page.locator('[data-testid="segment"].focused');
  await focused.waitFor();
  assert.match(await focused.textContent(), /予算/);
  const removed = await invokeFromPage("delete_api_key", { name: "anthropic_api_key" });
  assert.ok(!("error" in removed), String(removed.error));
});

// Last but one: the monitor's request to stop after the application is
// gone must find no later test's recording running.
test("a noticed meeting application is offered for recording, and 「録音する」 records it", async () => {
  await openMain();
  await page.getByTestId("view-meetings").waitFor();
  await page.evaluate(() => window.quil.listen("recording://confirm-requested", () => {}));
  // "zoom": the audio tool under the client's name, holding the microphone.
  const zoom = path.join(process.env.HOME, "zoom");
  fs.copyFileSync("/usr/bin/pacat", zoom);
  fs.chmodSync(zoom, 0o755);
  const app = spawn(zoom, ["--record", "--device=quil_e2e_mic_in"], { stdio: "ignore" });
  try {
    const prompt = page.getByTestId("meeting-prompt");
    await prompt.waitFor({ state: "visible" });
    assert.match(await page.getByTestId("meeting-prompt-message").textContent(), /「Zoom」で会議が始まったようです/);
    assert.match(await page.getByTestId("meeting-prompt-reason").textContent(), /カレンダーに該当する予定がありません/);
    await page.getByTestId("meeting-prompt-record").click();
    await prompt.waitFor({ state: "hidden" });
    const capture = await invokeFromPage("get_capture_state", {});
    assert.equal(capture.value.state, "Recording");
    assert.equal(capture.value.target_app, "Zoom");
    const stopped = await invokeFromPage("stop_recording", {});
    assert.ok(!("error" in stopped), `stop_recording: ${stopped.error}`);
  } finally {
    app.kill("SIGTERM");
  }
  // The grace passes and the monitor forgets the application.
  await new Promise((resolve) => setTimeout(resolve, 4000));
});

nextPart();

test("people and companies: the notes' names are listed, take an alias and merge", async () => {
  await openMain("?page=people");
  const rows = page.getByTestId("entity-row");
  await rows.filter({ hasText: "ペンギン商事" }).waitFor();
  await page.getByTestId("entity-kind-company").click();
  await rows.first().waitFor();
  assert.deepEqual(await rows.getByTestId("entity-name").allTextContents(), ["ペンギン商事"]);
  await rows.first().click();
  await page.getByTestId("entity-title").filter({ hasText: "ペンギン商事" }).waitFor();
  await page.getByTestId("alias-input").fill("\u3000ペンギン\u3000");
  await page.getByTestId("alias-add").click();
  await page.getByTestId("alias-list").filter({ hasText: "ペンギン" }).waitFor();
  assert.equal(await page.getByTestId("entity-meeting").count(), 1);

  await openMain("?page=people");
  await rows.filter({ hasText: "山田" }).click();
  await page.getByTestId("entity-title").filter({ hasText: "山田" }).waitFor();
  const suzuki = await page.getByTestId("merge-select").locator("option", { hasText: "鈴木" }).getAttribute("value");
  await page.getByTestId("merge-select").selectOption(suzuki);
  await page.getByTestId("merge-submit").click();
  await page.getByTestId("confirm-ok").click();
  await page.getByTestId("alias-list").filter({ hasText: "鈴木" }).waitFor();
  const names = await invokeFromPage("cmd_get_top_entities", {});
  assert.equal(names.value.filter((e) => e.name === "鈴木").length, 0);
});

test("the minutes search says in Japanese why it cannot search without an embedding key", async () => {
  await openMain("?page=minutes&q=" + encodeURIComponent("予算"));
  await page.locator("#message").filter({ hasText: "議事録を検索できませんでした" }).waitFor();
});

test("ask: a question is kept in a named conversation, and without a Gemini key the page says why it got no answer", async () => {
  await openMain("?page=ask");
  await page.getByTestId("ask-empty").waitFor();
  const question = "予算は\"承認\"されましたか?　来期の見通しについても教えてください。";
  await page.getByTestId("ask-input").fill(question);
  await page.getByTestId("ask-send").click();
  await page.getByTestId("ask-failed").filter({ hasText: "GEMINI_API_KEY が未設定です" }).waitFor();
  // The conversation is named after the question's first 28 units.
  const listed = page.getByTestId("ask-session");
  await listed.first().waitFor();
  assert.equal(await listed.first().textContent(), question.slice(0, 28) + "…×");
  // Reopened, it holds the question and not the failed answer.
  await openMain("?page=ask");
  await page.getByTestId("ask-question").filter({ hasText: "来期の見通し" }).waitFor();
  assert.equal(await page.getByTestId("ask-answer").count(), 0);
  await page.getByTestId("ask-session-delete").first().click();
  await page.getByTestId("confirm-ok").click();
  await page.getByTestId("ask-empty").waitFor();
  assert.deepEqual((await invokeFromPage("chat_list_sessions", {})).value, []);
});

test("knowledge base: a Japanese document added on the page is found by a two-character word", async () => {
  await openMain("?page=knowledge");
  await page.getByTestId("kb-filename").fill("価格表.md");
  await page.getByTestId("kb-content").fill("来期の価格改定と予算配分についての覚え書き");
  await page.getByTestId("kb-upload").click();
  await page.locator("#message").filter({ hasText: "価格表.md" }).waitFor();
  await page.getByTestId("kb-query").fill("予算");
  await page.getByTestId("kb-search").click();
  await page.getByTestId("kb-entry-title").filter({ hasText: "価格表.md" }).waitFor();
  await page.getByTestId("kb-ask").click();
  await page.getByTestId("kb-context").filter({ hasText: "【ナレッジベースからの関連情報】" }).waitFor();
  await page.getByTestId("kb-query").fill("人事");
  await page.getByTestId("kb-search").click();
  await page.getByTestId("kb-empty").waitFor();
});

test("dashboard: the cards show the store's figures", async () => {
  const report = await invokeFromPage("get_analytics_report", {});
  assert.ok(report.value, report.error);
  await openMain("?page=dashboard");
  await page.getByTestId("dash-total").filter({ hasText: `${report.value.total_meetings} 件` }).waitFor();
  await page.getByTestId("dash-days-90").click();
  await page.getByTestId("dash-completion").filter({ hasText: "%" }).waitFor();
});

// ---- questions answered by the (loopback) answer model ----------------------
// These run on the second quil, whose environment holds a Gemini key.
const keyedUrl = process.env.QUIL_KEYED_BRIDGE_URL;
let keyed;
async function openKeyed(query = "") {
  if (!keyed) {
    keyed = await context.newPage();
    watch(keyed);
    await dismissCardDialogs(keyed);
    await keyed.goto(keyedUrl);
  }
  await keyed.bringToFront();
  await showView(keyed, new URL(keyedUrl).origin, query, false);
}
const invokeKeyed = (cmd, args) =>
  keyed.evaluate(
    ([c, a]) =>
      window.quil.invoke(c, a).then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      ),
    [cmd, args],
  );

test("a question on a meeting page is answered from its notes as it is written, and kept with that meeting", async () => {
  await openKeyed("?page=meeting&id=e2e-weekly");
  const panel = keyed.getByTestId("meeting-ask");
  await panel.getByTestId("ask-empty").waitFor();
  const question = "この会議で決まったことは?";
  await panel.getByTestId("ask-input").fill(question);
  await panel.getByTestId("ask-send").click();
  // The first words show before the rest is written.
  const pending = panel.getByTestId("ask-pending");
  await pending.filter({ hasText: "この会議では、" }).waitFor();
  assert.equal(await pending.textContent(), "この会議では、");
  await panel.getByTestId("ask-answer").filter({ hasText: "この会議では、「予算案を承認する」が決まりました。" }).waitFor();
  assert.equal(await panel.getByTestId("ask-citation").count(), 0, "the meeting does not cite itself");
  // Kept as this meeting's conversation, apart from the library's.
  const sessions = (await invokeKeyed("chat_list_sessions", { meetingId: "e2e-weekly" })).value;
  assert.deepEqual(sessions.map((s) => [s.meetingId, s.title]), [["e2e-weekly", question]]);
  assert.deepEqual((await invokeKeyed("chat_list_sessions", {})).value, []);
  const saved = (await invokeKeyed("chat_get_messages", { sessionId: sessions[0].id })).value;
  assert.deepEqual(saved.map((m) => m.role), ["user", "assistant"]);
  assert.equal(saved[1].citations[0].meeting_id, "e2e-weekly");
  // The meeting page reopens it.
  await openKeyed("?page=meeting&id=e2e-weekly");
  await panel.getByTestId("ask-answer").filter({ hasText: "予算案を承認する" }).waitFor();
  assert.equal(await panel.getByTestId("ask-session").count(), 1);
  await openKeyed("?page=meeting&id=e2e-kickoff");
  await keyed.getByTestId("meeting-ask").getByTestId("ask-empty").waitFor();
});

test("ask: team mode answers from a workspace's shared meetings and links only the meetings kept here", async () => {
  await openKeyed("?page=ask");
  await keyed.getByTestId("ask-empty").waitFor();
  await keyed.getByTestId("ask-scope").selectOption("team");
  await keyed.getByTestId("ask-workspace-note").filter({ hasText: "サインインしてください" }).waitFor();
  const signedIn = await invokeKeyed("sign_in", { email: "e2e@example.com", password: "e2e-password" });
  assert.equal(signedIn.error, undefined);
  await keyed.getByTestId("ask-scope").selectOption("mine");
  await keyed.getByTestId("ask-scope").selectOption("team");
  await keyed.getByTestId("ask-workspace").locator("option", { hasText: "営業チーム" }).waitFor({ state: "attached" });
  assert.equal(await keyed.getByTestId("ask-workspace").inputValue(), "ws-e2e-sales");

  await keyed.getByTestId("ask-input").fill("予算はどうなりましたか？");
  await keyed.getByTestId("ask-send").click();
  await keyed.getByTestId("ask-pending").filter({ hasText: "共有された会議によると、" }).waitFor();
  const answer = keyed.getByTestId("ask-answer").filter({ hasText: "「予算案は承認されました。」とのことです。" });
  await answer.waitFor();
  // A colleague's meeting is not on this computer: its title and date only.
  const remote = answer.locator('[data-testid="ask-citation-remote"][data-meeting-id="colleague-m1"]');
  await remote.filter({ hasText: "他部署の予算会議" }).waitFor();
  const local = answer.locator('[data-testid="ask-citation"][data-meeting-id="e2e-weekly"]');
  await local.waitFor();
  assert.equal(await answer.locator('[data-testid="ask-citation"][data-meeting-id="colleague-m1"]').count(), 0);
  await local.click();
  await keyed.getByTestId("meeting-title-input").waitFor();
  assert.equal(await keyed.getByTestId("meeting-title-input").inputValue(), "週次定例ミーティング");
});

test("ask: a session the team backend refuses says to sign in again, chosen by the error's kind", async () => {
  // A saved session the backend no longer honours: it answers 401 "JWT expired".
  const session = {
    access_token: "at-stale",
    refresh_token: "rt-stale",
    user_id: "e2e-user",
    email: "e2e@example.com",
    expires_at: Math.floor(Date.now() / 1000) + 3600,
  };
  assert.equal((await invokeKeyed("set_session", { session })).error, undefined);
  const listed = await keyed.evaluate(() =>
    window.quil.invoke("cloud_list_workspaces").then(
      () => ({}),
      (error) => ({ error: String(error), kind: window.quil.errorKind(error) }),
    ),
  );
  assert.equal(listed.kind, "key_refused", listed.error);
  assert.doesNotMatch(listed.error, /not authenticated/);
  await openKeyed("?page=ask");
  await keyed.getByTestId("ask-scope").selectOption("team");
  await keyed.getByTestId("ask-workspace-note").filter({ hasText: "サインインし直してください" }).waitFor();
  // The tests after this one work signed in.
  const signedIn = await invokeKeyed("sign_in", { email: "e2e@example.com", password: "e2e-password" });
  assert.equal(signedIn.error, undefined);
});

test("team: a colleague's shared meeting opens with its notes and transcript, and a comment on one moment is resolved in its thread", async () => {
  // Signed in since the test before.
  await openKeyed("?page=team");
  const row = keyed.locator('[data-testid="team-row"][data-shared-id="colleague-m1"]');
  await row.waitFor();
  assert.match(await row.textContent(), /他部署の予算会議/);
  assert.equal(await row.getByTestId("team-unshare").count(), 0, "only its sharer withdraws it");
  // A member sees the settings but cannot change them.
  assert.equal(await keyed.getByTestId("team-hold-days").textContent(), "30 日");
  assert.equal(await keyed.getByTestId("team-retention").isDisabled(), true);
  await row.click();

  await keyed.getByTestId("shared-title").filter({ hasText: "他部署の予算会議" }).waitFor();
  assert.match(await keyed.getByTestId("shared-summary").textContent(), /広告費は据え置きです。/);
  const segments = keyed.getByTestId("shared-segment");
  assert.equal(await segments.count(), 2);
  // The colleague's comment is counted at its segment.
  const first = keyed.locator('[data-testid="comment-button"][data-anchor="segment:0"]');
  assert.equal(await first.textContent(), "💬 1");
  await first.click();
  const thread = keyed.getByTestId("comment-thread");
  const theirs = thread.locator('[data-testid="comment"][data-comment-id="cmt-colleague"]');
  await theirs.waitFor();
  assert.equal(await theirs.getByTestId("comment-author").textContent(), "suzuki@example.com");
  // The line has changed since it was written; it is not this user's to resolve.
  await theirs.getByTestId("comment-stale").filter({ hasText: "元のテキストが更新されています" }).waitFor();
  assert.equal(await theirs.getByTestId("comment-resolve").count(), 0);

  // A moment without comments: write one.
  await keyed.locator('[data-testid="comment-button"][data-anchor="segment:1"]').click();
  await thread.getByTestId("thread-empty").filter({ hasText: "まだコメントはありません" }).waitFor();
  const send = thread.getByTestId("comment-send");
  assert.equal(await thread.getByTestId("comment-input").getAttribute("placeholder"), "コメントを入力…");
  assert.equal(await send.textContent(), "コメントする");
  assert.equal(await send.isDisabled(), true, "nothing to send yet");
  await thread.getByTestId("comment-input").fill("   ");
  assert.equal(await send.isDisabled(), true, "white space is nothing");
  await thread.getByTestId("comment-input").fill("  見直しの日程を決めましょう  ");
  await send.click();
  const mine = thread.getByTestId("comment").filter({ hasText: "見直しの日程を決めましょう" });
  await mine.waitFor();
  assert.equal(await mine.getByTestId("comment-author").textContent(), "e2e@example.com");
  assert.equal(await mine.getByTestId("comment-body").textContent(), "見直しの日程を決めましょう");
  assert.equal(await keyed.locator('[data-testid="comment-button"][data-anchor="segment:1"]').textContent(), "💬 1");
  await mine.getByTestId("comment-resolve").filter({ hasText: "解決にする" }).click();
  await thread.getByTestId("comment-resolved").filter({ hasText: "解決済み" }).waitFor();
  await thread.getByTestId("comment-resolve").filter({ hasText: "未解決に戻す" }).waitFor();
  // The backend holds it resolved, as the session's user wrote it.
  const listed = (await invokeKeyed("team_comment_list", { sharedMeetingId: "colleague-m1" })).value;
  const stored = listed.find((c) => c.body === "見直しの日程を決めましょう");
  assert.equal(stored.author_user_id, "e2e-user");
  assert.ok(stored.resolved_at, JSON.stringify(stored));
  // Someone else's comment cannot be deleted: the backend changes nothing and the page is told so.
  const refused = await invokeKeyed("team_comment_delete", { commentId: "cmt-colleague" });
  assert.equal(refused.error, "コメントの削除に失敗しました（対象が見つからないか、変更する権限がありません）");
});

test("local workspaces: the creator owns a new workspace, renames it, invites a colleague and keeps an IP allow-list in canonical form", async () => {
  // Signed in since the tests before.
  await openKeyed("?page=team");
  await keyed.getByTestId("team-local-admin").click();
  await keyed.getByTestId("view-workspaces").waitFor();
  await keyed.getByTestId("ws-new-name").fill("開発部");
  await keyed.getByTestId("ws-create").click();
  await keyed.getByTestId("ws-picker").locator("option", { hasText: "開発部（オーナー）" }).waitFor({ state: "attached" });
  const owner = keyed.locator('[data-testid="ws-member"]');
  await owner.first().waitFor();
  assert.equal(await owner.count(), 1);
  assert.equal(await owner.first().getByTestId("ws-member-role").inputValue(), "owner");
  assert.equal(await owner.first().getByTestId("ws-member-role").isDisabled(), true, "the owner's role is not changed here");

  await keyed.getByTestId("ws-name").fill("開発部（東京）");
  await keyed.getByTestId("ws-rename").click();
  await keyed.getByTestId("ws-picker").locator("option", { hasText: "開発部（東京）（オーナー）" }).waitFor({ state: "attached" });

  await keyed.getByTestId("ws-invite-email").fill("tanaka@example.co.jp");
  await keyed.getByTestId("ws-invite-role").selectOption("admin");
  await keyed.getByTestId("ws-invite").click();
  await keyed.getByTestId("notice").filter({ hasText: "招待を作成しました" }).waitFor();

  await keyed.getByTestId("ws-ip-cidr").fill("  2001:0DB8:0000:0000::1  ");
  await keyed.getByTestId("ws-ip-label").fill("本社");
  await keyed.getByTestId("ws-ip-add").click();
  await keyed.getByTestId("ws-ip-entry").filter({ hasText: "2001:db8::1/128" }).filter({ hasText: "本社" }).waitFor();
  await keyed.getByTestId("ws-ip-cidr").fill("fe80::1%eth0");
  await keyed.getByTestId("ws-ip-add").click();
  await keyed.getByTestId("error-banner").filter({ hasText: "アドレス範囲の形式が正しくありません。" }).waitFor();
  assert.equal(await keyed.getByTestId("ws-ip-entry").count(), 1);
  assert.deepEqual(await houseStyleFaults(keyed.getByTestId("view-workspaces")), []);

  await keyed.getByTestId("ws-ip-remove").click();
  await keyed.getByTestId("ws-ip-empty").waitFor();
});

// Team page: the search field, the back-fill of past meetings, the library's paging after an unshare, a thread longer than the backend's page.
test("team: the search field finds shared passages, past meetings are back-filled with a count, paging after an unshare shows every meeting once, and a long thread is read whole", async () => {
  // Signed in since the tests before.
  await openKeyed("?page=team");
  await keyed.getByTestId("team-row").first().waitFor();
  await keyed.getByTestId("team-search-run").click();
  await keyed.getByTestId("team-search-error").filter({ hasText: "検索する言葉を入力してください。" }).waitFor();
  await keyed.getByTestId("team-search-input").fill("予算");
  await keyed.getByTestId("team-search-run").click();
  const hits = keyed.getByTestId("team-search-hit");
  await hits.nth(1).waitFor();
  assert.deepEqual(await hits.evaluateAll((els) => els.map((e) => e.dataset.meetingId)), ["e2e-weekly", "colleague-m1"]);
  assert.match(await hits.first().textContent(), /予算案は承認されました。/);

  // Every ready meeting of this computer goes into the chosen workspace; a second run finds nothing left.
  const progress = keyed.getByTestId("team-backfill-progress");
  await keyed.getByTestId("team-backfill-run").click();
  await progress.filter({ hasText: "過去の会議を共有しました" }).waitFor();
  const counted = /共有 (\d+) 件・失敗 0 件（全 (\d+) 件）/.exec(await progress.textContent());
  assert.ok(counted && counted[1] === counted[2] && Number(counted[1]) >= 3, await progress.textContent());
  await keyed.locator('[data-testid="team-row"][data-shared-id="e2e-weekly"]').waitFor();
  await keyed.getByTestId("team-backfill-run").click();
  await progress.filter({ hasText: "共有する過去の会議はありません（すべて共有済みです）。" }).waitFor();

  // More than a page of shares: one withdrawn from the first page, the next page still brings every other one, once.
  await openKeyed("?page=team");
  const rows = keyed.getByTestId("team-row");
  await rows.nth(49).waitFor();
  assert.equal(await rows.count(), 50);
  const withdrawn = keyed.locator('[data-testid="team-row"][data-shared-id="e2e-old-02"]');
  await withdrawn.getByTestId("team-unshare").click();
  await keyed.getByTestId("confirm-ok").click();
  await withdrawn.waitFor({ state: "detached" });
  await keyed.getByTestId("team-more").click();
  await keyed.getByTestId("team-more").waitFor({ state: "hidden" });
  const all = (await invokeKeyed("team_list_shared", { workspaceId: "ws-e2e-sales", limit: 200, offset: 0 })).value.map((r) => r.id);
  assert.ok(all.length > 50 && !all.includes("e2e-old-02"), String(all.length));
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.sharedId)), all);

  // A thread of 60 comments from a backend that answers 50 a page is counted whole.
  await keyed.locator('[data-testid="team-row"][data-shared-id="e2e-old-01"]').click();
  const counter = keyed.locator('[data-testid="comment-button"][data-anchor="segment:1"]');
  await counter.filter({ hasText: "💬" }).waitFor();
  assert.equal(await counter.textContent(), "💬 60");
});

test("public links: revoking a link of the first page leaves the next page whole, every other link once", async () => {
  for (let i = 0; i < 21; i++) assert.equal((await invokeKeyed("share_link_publish", { meetingId: "e2e-weekly" })).error, undefined);
  await openKeyed("?page=meeting&id=e2e-weekly");
  await keyed.getByTestId("export-menu").locator("summary").click();
  await keyed.getByTestId("share-public-link").click();
  const links = keyed.getByTestId("share-link");
  await links.nth(19).waitFor();
  assert.equal(await links.count(), 20);
  const token = await links.nth(3).getAttribute("data-token");
  await links.nth(3).getByTestId("share-link-revoke").click();
  await keyed.getByTestId("confirm-ok").click();
  await keyed.locator(`[data-testid="share-link"][data-token="${token}"]`).waitFor({ state: "detached" });
  await keyed.getByTestId("share-links-more").click();
  await keyed.getByTestId("share-links-more").waitFor({ state: "hidden" });
  const all = (await invokeKeyed("share_link_list", { meetingId: "e2e-weekly", limit: 200 })).value.map((l) => l.token);
  assert.ok(all.length === 20 && !all.includes(token), String(all.length));
  assert.deepEqual(await links.evaluateAll((els) => els.map((e) => e.dataset.token)), all);
  await keyed.getByTestId("share-links-dialog").getByRole("button", { name: "閉じる" }).click();
  await keyed.getByTestId("share-links-dialog").waitFor({ state: "detached" });
});

test("team rules: the automation page mirrors the workspace's rules, locks the enforced one on, and a rule that sends meetings out waits for approval with a secret", async () => {
  // Signed in since the tests before; the workspace publishes two rules.
  // Nothing is mirrored yet: the page's own pull brings the rules, marked at once.
  await openKeyed("?page=automation");
  const enforced = keyed.locator('[data-testid="auto-rule"]', { has: keyed.getByTestId("auto-rule-enforced") });
  await enforced.waitFor();
  assert.match(await enforced.textContent(), /営業システムへ送信/);
  assert.equal(await enforced.getByTestId("auto-rule-enabled").isDisabled(), true);
  assert.equal(await enforced.getByTestId("auto-rule-enabled").isChecked(), true);
  const shared = keyed.locator('[data-testid="auto-rule"]', { has: keyed.getByTestId("auto-rule-team") });
  assert.match(await shared.textContent(), /チームの Slack 通知/);
  assert.equal(await shared.getByTestId("auto-rule-enabled").isChecked(), false, "a shared rule arrives off");
  assert.equal(await shared.getByTestId("auto-rule-enabled").isDisabled(), false);
  assert.equal(await enforced.getByTestId("auto-rule-waiting").count(), 1);

  // Both send meetings out, so both wait for this user's approval.
  assert.equal(await keyed.getByTestId("auto-approval").count(), 2);
  const approval = keyed.getByTestId("auto-approval").filter({ hasText: "営業システムへ送信" });
  assert.match(await approval.getByTestId("auto-approval-actions").textContent(), /webhook \(https:\/\/hooks\.example\.com\/sales\)/);
  await approval.getByTestId("auto-approve").click();
  await keyed.getByTestId("error-banner").filter({ hasText: "Webhook の署名シークレットを入力してください" }).waitFor();
  await approval.getByTestId("auto-approval-secret").fill("whsec-e2e-member");
  await approval.getByTestId("auto-approve").click();
  await keyed.getByTestId("notice").filter({ hasText: "「営業システムへ送信」を承認しました" }).waitFor();
  await keyed.getByTestId("auto-approval").filter({ hasText: "営業システムへ送信" }).waitFor({ state: "detached" });
  assert.equal(await keyed.getByTestId("auto-approval").count(), 1);
  assert.equal(await enforced.getByTestId("auto-rule-waiting").count(), 0);
  assert.deepEqual(await houseStyleFaults(keyed.getByTestId("view-automation")), []);
  const pending = await invokeKeyed("automation_pending_approvals", {});
  assert.deepEqual(pending.value.map((p) => p.name), ["チームの Slack 通知"]);
  const rules = (await invokeKeyed("get_automation_rules", {})).value;
  assert.doesNotMatch(JSON.stringify(rules), /whsec-e2e-member/, "the secret lives in the secret store only");
  // Nothing after this test processes a meeting here; the rule is left off all the same.
  const mirror = rules.find((r) => r.name === "営業システムへ送信");
  assert.equal((await invokeKeyed("toggle_automation_rule", { id: mirror.id, enabled: false })).error, undefined);
});

test("cloud workspace: a shared watch is added, its signals pulled from the cloud and read from the local cache", async () => {
  await openKeyed();
  const signedIn = await invokeKeyed("sign_in", { email: "e2e@example.com", password: "e2e-password" });
  assert.equal(signedIn.error, undefined);
  await openKeyed("?page=cloud");
  await keyed.getByTestId("cloud-role").filter({ hasText: "あなたの役割: メンバー" }).waitFor();
  await keyed.getByTestId("cloud-member").filter({ hasText: "e2e@example.com" }).waitFor();
  // A member is offered no invitations.
  assert.equal(await keyed.getByTestId("cloud-invite").count(), 0);
  await keyed.getByTestId("cloud-signals").filter({ hasText: "取り込んだシグナルはまだありません" }).waitFor();

  await keyed.getByTestId("cloud-watch-topic").fill("  薬屋のひとりごと ");
  await keyed.getByTestId("cloud-watch-add").click();
  await keyed.getByTestId("cloud-watch").filter({ hasText: "薬屋のひとりごと" }).waitFor();
  // The new watch's signals are pulled at once; the newest post comes first.
  await keyed.getByTestId("cloud-pull-result").filter({ hasText: "新しいシグナル 2 件" }).waitFor();
  const signals = keyed.getByTestId("cloud-signal");
  assert.equal(await signals.count(), 2);
  assert.match(await signals.first().textContent(), /薬屋のひとりごと の感想 2/);
  // Pulling again finds nothing new, and the cache still shows both.
  await keyed.getByTestId("cloud-pull").click();
  await keyed.getByTestId("cloud-pull-result").filter({ hasText: "新しいシグナル 0 件" }).waitFor();
  assert.equal(await signals.count(), 2);
});

// The second quil's store holds a meeting whose transcription failed and a
// recording its last exit cut short (seed_store.cpp --unfinished).
test("a failed meeting keeps its title, with the failure and 「再処理」 beside it; a cut-short one says 中断", async () => {
  await openKeyed("?page=meeting&id=e2e-failed");
  const failure = keyed.getByTestId("meeting-failure");
  await failure.waitFor();
  assert.equal(await keyed.getByTestId("meeting-title-input").inputValue(), "予算レビュー");
  assert.equal(
    await failure.getByTestId("failure-advice").textContent(),
    "文字起こしに失敗しました。API キーを確認して 再処理 してください",
  );
  assert.match(await failure.getByTestId("failure-message").textContent(), /ElevenLabs API キーが無効です/);
  assert.equal(await failure.getByTestId("retry-processing").textContent(), "再処理");
  assert.equal(await failure.getByTestId("retry-processing").isDisabled(), false);
  await openKeyed();
  const row = keyed.locator('[data-testid="meeting-row"][data-meeting-id="e2e-failed"]');
  assert.equal(await row.getByTestId("meeting-title").textContent(), "予算レビュー");

  const cutShort = "5f0c6a3e-8a2b-4c1d-9e7f-0a1b2c3d4e5f";
  await openKeyed(`?page=meeting&id=${cutShort}`);
  const notice = keyed.getByTestId("meeting-interrupted");
  await notice.waitFor();
  assert.match(await notice.textContent(), /録音が中断されました/);
  assert.equal(await keyed.getByTestId("view-meeting").getByTestId("meeting-status").textContent(), "中断");
  assert.equal(await keyed.getByTestId("meeting-title-input").inputValue(), "営業定例");
  assert.equal(await keyed.getByTestId("meeting-failure").count(), 0);

  // Processed again while the speech service refuses the key: the failure
  // takes the notice's place and the title stays. The run fails within
  // milliseconds, so its events can reach the page before the command's
  // reply does; the reply is held here until the page has shown the
  // failure, so the page always meets that order.
  assert.deepEqual(await invokeKeyed("set_api_key", { name: "elevenlabs_api_key", value: "xi-e2e-wrong" }), { value: null });
  const holdReply = async (route) => {
    if (!route.request().postData()?.includes('"retry_meeting_processing"')) return route.continue();
    const response = await route.fetch();
    await keyed.getByTestId("meeting-failure").waitFor({ timeout: 30000 }).catch(() => {});
    await route.fulfill({ response });
  };
  await keyed.route("**/__quil/invoke", holdReply);
  try {
    await notice.getByTestId("retry-processing").click();
    await keyed.getByTestId("notice").filter({ hasText: "再処理を開始しました" }).waitFor();
    // The late reply leaves nothing marked as running: the view drawn again
    // still shows the failure and offers 「再処理」.
    await keyed.evaluate(() => { window.sameDocument = true; });
    await keyed.getByTestId("nav-meetings").click();
    await keyed.getByTestId("meeting-row").first().waitFor();
    await keyed.goBack();
    const failed = keyed.getByTestId("meeting-failure");
    await failed.waitFor({ timeout: 30000 });
    assert.equal(await keyed.evaluate(() => window.sameDocument), true, "drawn again in the same page, not reloaded");
    assert.equal(await failed.getByTestId("retry-processing").isDisabled(), false);
    assert.match(await failed.getByTestId("failure-advice").textContent(), /API キーを確認して 再処理 してください/);
    assert.equal(await keyed.getByTestId("meeting-title-input").inputValue(), "営業定例");
    const stored = (await invokeKeyed("get_meeting", { meetingId: cutShort })).value;
    assert.equal(stored.status, "error");
    assert.equal(stored.title, "営業定例");
  } finally {
    await keyed.unroute("**/__quil/invoke", holdReply);
    await invokeKeyed("delete_api_key", { name: "elevenlabs_api_key" });
  }
});

// The second quil's store holds a ready meeting whose Notion page and Slack
// message failed once it was finished (seed_store.cpp --unfinished).
test("a finished meeting whose Notion page and Slack message failed says so in Japanese, in the steps' order", async () => {
  await openKeyed("?page=meeting&id=e2e-follow-ups");
  const notice = keyed.getByTestId("follow-up-failures");
  await notice.waitFor();
  assert.match(await notice.textContent(), /一部の連携ができませんでした/);
  const lines = await notice.getByTestId("follow-up-failure").allTextContents();
  assert.deepEqual(lines, [
    "Notion へのページ作成に失敗しました（接続先に拒否されました。設定 >「連携」で接続を確認してください）",
    "Slack への投稿に失敗しました（接続先から応答がありませんでした）",
  ]);
  assert.equal(await keyed.getByTestId("meeting-failure").count(), 0, "the meeting itself did not fail");
  assert.equal(await keyed.getByTestId("view-meeting").getByTestId("meeting-status").textContent(), "完了");
  assert.equal(await keyed.getByTestId("retry-processing").count(), 0, "nothing is offered to run again");
});

// English words in a sentence shown to a person, beyond the names of
// services.
const NAMES = new Set(["HubSpot", "Notion", "Slack", "API", "Google", "Linear", "Salesforce", "URL"]);
const englishWords = (sentence) => (sentence.match(/[A-Za-z]{3,}/g) ?? []).filter((w) => !NAMES.has(w));

// Stored failures whose own text is English read from their kind alone: a
// transcription that found no service and a notes e-mail the backend failed.
test("a stored processing failure and a failed notes e-mail read in Japanese by their kind at 1200×800", async () => {
  await openKeyed("?page=meeting&id=e2e-unreachable");
  await keyed.setViewportSize({ width: 1200, height: 800 });
  const failure = keyed.getByTestId("meeting-failure");
  await failure.waitFor();
  assert.equal(await failure.getByTestId("failure-message").textContent(),
    "サービスに接続できませんでした。ネットワーク接続を確認してください。");
  for (const line of [await failure.getByTestId("failure-advice").textContent(), await failure.getByTestId("failure-message").textContent()]) {
    assert.deepEqual(englishWords(line), [], line);
  }
  assert.ok(await failure.isVisible());

  await openKeyed("?page=meeting&id=e2e-unmailed");
  const item = keyed.getByTestId("follow-up-failure");
  await item.waitFor();
  assert.equal(await item.getAttribute("data-kind"), "service_down");
  assert.equal(await item.textContent(), "議事録メールの送信に失敗しました（接続先のサービスが一時的に利用できませんでした）");
  assert.deepEqual(englishWords(await keyed.getByTestId("follow-up-failures").textContent()), []);
});

// A follow-up step's failure is kept with its kind: the page opened afresh
// says why from the kind, not from the stored English text.
test("a follow-up failure kept with its kind reads in Japanese after the page is opened again", async () => {
  const read = async () => {
    const items = keyed.getByTestId("follow-up-failure");
    await items.nth(1).waitFor();
    assert.deepEqual(await items.evaluateAll((els) => els.map((el) => [el.dataset.step, el.dataset.kind])),
      [["notion_page", "key_refused"], ["slack_message", "network"]]);
    for (const line of await items.allTextContents()) assert.deepEqual(englishWords(line), [], line);
  };
  await openKeyed("?page=meeting&id=e2e-follow-ups");
  await read();
  await keyed.reload();
  await read();
});

test("notes edit in place: the summary, a decision, an action item and its done mark outlast a reload and reach the store", async () => {
  await openMain("?page=meeting&id=e2e-weekly");
  const notes = page.getByTestId("notes");
  await notes.getByTestId("notes-summary").waitFor();

  // The summary, written with list lines, is saved on Enter and drawn as a list.
  await notes.getByTestId("summary-edit-area").locator(".editable-view").click();
  const summaryField = notes.getByTestId("summary-edit-area-input");
  await summaryField.fill("予算を確認した。\n- 見積書を今週中に送る\n- 採用は来月に再検討");
  await summaryField.press("Enter");
  await page.getByTestId("notice").filter({ hasText: "ノートを保存しました" }).waitFor();
  await notes.locator('[data-testid="notes-summary"] li').first().waitFor();

  // A decision: Escape puts the text back; a blur saves.
  const decision = notes.getByTestId("decision").first();
  await decision.locator(".editable-view").click();
  await notes.getByTestId("decision-input").fill("取り消される編集");
  await notes.getByTestId("decision-input").press("Escape");
  assert.equal(await decision.locator(".editable-view").textContent(), "予算案を承認する");
  await decision.locator(".editable-view").click();
  await notes.getByTestId("decision-input").fill("予算案を修正して承認する");
  await notes.getByTestId("decision-input").blur();
  await notes.getByTestId("decision").getByText("予算案を修正して承認する").waitFor();

  // An action item's text through its edit button, then its done mark.
  await notes.getByTestId("action-task-edit").first().click();
  await notes.getByTestId("action-task-input").fill("見積書を金曜日までに送付する");
  await notes.getByTestId("action-task-input").press("Enter");
  await notes.getByTestId("action-task").getByText("見積書を金曜日までに送付する").waitFor();
  const box = notes.getByTestId("action-done").first();
  const wasDone = await box.isChecked();
  await box.click();
  await page.getByTestId("notice").filter({ hasText: wasDone ? "未完了に戻しました" : "完了にしました" }).waitFor();

  await page.reload();
  await notes.getByTestId("notes-summary").waitFor();
  const summary = notes.getByTestId("notes-summary");
  assert.deepEqual(await summary.locator("li").allTextContents(), ["見積書を今週中に送る", "採用は来月に再検討"]);
  assert.equal(await summary.locator("p").first().textContent(), "予算を確認した。");
  assert.ok(!(await summary.textContent()).includes("- "), "no literal list marker is shown");
  assert.equal(await notes.getByTestId("decision").first().locator(".editable-view").textContent(), "予算案を修正して承認する");
  assert.equal(await notes.getByTestId("action-task").first().locator(".editable-view").textContent(), "見積書を金曜日までに送付する");
  assert.equal(await notes.getByTestId("action-done").first().isChecked(), !wasDone);
  // The owner and deadline stay with the item.
  const action = await notes.getByTestId("action-item").first().textContent();
  assert.ok(action.includes("（佐藤）") && action.includes("期限: 3月7日"), action);

  const stored = (await invokeFromPage("get_notes_for_meeting", { meetingId: "e2e-weekly" })).value;
  assert.deepEqual(stored.decisions, ["予算案を修正して承認する"]);
  assert.equal(stored.action_items[0].task, "見積書を金曜日までに送付する");
  assert.ok(stored.summary.join("\n").includes("- 見積書を今週中に送る"));
  const tracked = (await invokeFromPage("get_meeting_action_items", { meetingId: "e2e-weekly" })).value;
  assert.equal(tracked.length, 1);
  assert.equal(tracked[0].task, "見積書を金曜日までに送付する");
  assert.equal(tracked[0].done, !wasDone);
});

test("a transcript line edits in place, and a recogniser's speaker reads 「話者 2」", async () => {
  const before = (await invokeFromPage("get_segments_for_meeting", { meetingId: "e2e-weekly" })).value;
  assert.equal((await invokeFromPage("update_segment_speaker", { segmentId: before[1].id, newName: "Speaker 2" })).value, null);
  await openMain("?page=meeting&id=e2e-weekly");
  const line = page.getByTestId("segment").nth(1);
  await line.waitFor();
  assert.equal(await line.getByTestId("segment-speaker").textContent(), "話者 2");

  // Escape leaves the line as it was; Enter saves.
  await line.getByTestId("segment-text-edit").click();
  await line.getByTestId("segment-text-input").fill("言い直し");
  await line.getByTestId("segment-text-input").press("Escape");
  assert.equal(await line.getByTestId("segment-text").locator(".editable-view").textContent(), "新しいプロジェクトの進捗は順調です。");
  await line.getByTestId("segment-text-edit").click();
  await line.getByTestId("segment-text-input").fill("新しいプロジェクトの進捗は予定より早いです。");
  await line.getByTestId("segment-text-input").press("Enter");
  await page.getByTestId("notice").filter({ hasText: "発言を保存しました" }).waitFor();

  await page.reload();
  await line.waitFor();
  assert.equal(await line.getByTestId("segment-text").locator(".editable-view").textContent(), "新しいプロジェクトの進捗は予定より早いです。");
  assert.equal(await line.getByTestId("segment-speaker").textContent(), "話者 2");
  const after = (await invokeFromPage("get_segments_for_meeting", { meetingId: "e2e-weekly" })).value;
  assert.equal(after[1].text, "新しいプロジェクトの進捗は予定より早いです。");
  assert.equal(after[1].speaker, "Speaker 2");
  assert.equal(after[0].text, before[0].text);
});

test("only a deadline whose day is over is shown in red", async () => {
  const [item] = (await invokeFromPage("get_meeting_action_items", { meetingId: "e2e-kickoff" })).value;
  for (const [deadline, overdue] of [["2099-12-31", false], ["2025-03-01", true], ["来週", false]]) {
    const set = await invokeFromPage("update_action_item", {
      id: item.id, task: item.task, assignee: item.assignee, deadline, priority: item.priority, project: item.project,
    });
    assert.equal(set.error, undefined);
    await openMain("?page=meeting&id=e2e-kickoff");
    const due = page.getByTestId("notes").getByTestId("action-due");
    await due.filter({ hasText: deadline }).waitFor();
    // The page's danger colour, whichever colour scheme is on.
    const [color, red] = await due.evaluate((el) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--danger)";
      el.parentElement.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      return [getComputedStyle(el).color, danger];
    });
    assert.equal(await due.evaluate((el) => el.classList.contains("overdue")), overdue, deadline);
    assert.equal(color === red, overdue, `${deadline}: ${color} (danger ${red})`);
  }
});

// Runs one of the audio server's tools; resolves with what it printed.
function pulseOutput(program, args) {
  return new Promise((resolve, reject) => {
    execFile(program, args, (error, stdout) => (error ? reject(error) : resolve(String(stdout).trim())));
  });
}

test("an unplugged microphone is told gone on the main page, which then shows the new default", async () => {
  await openMain();
  const mic = page.getByTestId("mic-status");
  await page.waitForFunction(() => /接続中/.test(document.querySelector('[data-testid="mic-status"]')?.textContent || ""));
  // A USB microphone is plugged in and chosen while the page stays open.
  const sink = await pulseOutput("pactl", ["load-module", "module-null-sink", "sink_name=quil_e2e_usb", "rate=48000"]);
  try {
    await pulseTool("pactl", ["load-module", "module-remap-source", "master=quil_e2e_usb.monitor", "source_name=quil_e2e_usb_in",
      "source_properties=device.description=USB-Mic"]);
    await pulseTool("pactl", ["set-default-source", "quil_e2e_usb_in"]);
    await mic.filter({ hasText: "USB-Mic: 接続中" }).waitFor();
    // Unplugged: its source goes with it.
    await pulseTool("pactl", ["unload-module", sink]);
    await page.getByTestId("mic-gone").filter({ hasText: "「USB-Mic」は取り外されました" }).waitFor();
    await page.getByTestId("notice").filter({ hasText: "マイク「USB-Mic」が取り外されました" }).waitFor();
    // The line now names the server's new default, never the gone one.
    const fallback = (await invokeFromPage("list_audio_devices", {})).value.input.find((d) => d.is_default);
    assert.ok(fallback, "the server chose another microphone");
    await mic.filter({ hasText: `${fallback.name}: 接続中` }).waitFor();
    assert.doesNotMatch(await mic.textContent(), /USB-Mic/);
  } finally {
    await pulseTool("pactl", ["unload-module", sink]).catch(() => {});
    await pulseTool("pactl", ["set-default-source", "quil_e2e_mic_in"]);
  }
});

test("API keys: a save in one row never moves the rows, and a key goes to the service of the row it was typed in", async () => {
  await openMain("?page=settings");
  const rows = ["gemini_api_key", "anthropic_api_key", "soniox_api_key"];
  for (const name of rows) {
    await page.getByTestId(`key-status-${name}`).filter({ hasText: "未設定" }).waitFor();
  }
  const openaiBefore = (await invokeFromPage("get_api_key_status", { name: "openai_api_key" })).value;
  await page.getByTestId("key-save-soniox_api_key").scrollIntoViewIfNeeded();
  const order = () => page.locator('[data-testid^="key-input-"]').evaluateAll((all) => all.map((r) => r.dataset.testid));
  // Where each row sits in the page (the desktop's web view keeps the
  // scroll offset when something above grows, so that is where it moves on
  // screen).
  const places = () =>
    page.evaluate(() => {
      const content = document.querySelector(".content");
      return [...document.querySelectorAll(".key-row")].map((r) => Math.round(r.getBoundingClientRect().top + content.scrollTop));
    });
  const orderBefore = await order();
  const placesBefore = await places();
  // The pointer rests on Gemini's 保存 while the Soniox key is saved and a Gemini key is typed.
  const aim = await page.getByTestId("key-save-gemini_api_key").boundingBox();
  await page.getByTestId("key-input-soniox_api_key").fill("soniox-e2e-key");
  await page.getByTestId("key-save-soniox_api_key").click();
  await page.getByTestId("key-input-gemini_api_key").fill("gemini-e2e-key");
  try {
    await page.getByTestId("key-status-soniox_api_key").filter({ hasText: "設定済み" }).waitFor();
    await page.getByTestId("notice").filter({ hasText: "Soniox のキーを保存しました" }).waitFor();
    assert.deepEqual(await order(), orderBefore);
    assert.deepEqual(await places(), placesBefore);
    await page.mouse.click(aim.x + aim.width / 2, aim.y + aim.height / 2);
    await page.getByTestId("key-status-gemini_api_key").filter({ hasText: "設定済み" }).waitFor();
    assert.deepEqual(await order(), orderBefore);
    assert.deepEqual(await places(), placesBefore);
    assert.equal((await invokeFromPage("get_api_key_status", { name: "gemini_api_key" })).value, true);
    assert.equal((await invokeFromPage("get_api_key_status", { name: "anthropic_api_key" })).value, false);
    assert.equal((await invokeFromPage("get_api_key_status", { name: "openai_api_key" })).value, openaiBefore);
    assert.equal(await page.getByTestId("key-input-gemini_api_key").inputValue(), "");
  } finally {
    // Later tests expect no Gemini key here.
    for (const name of ["gemini_api_key", "soniox_api_key"]) await invokeFromPage("delete_api_key", { name });
  }
});

test("a tag is created from the meeting page in the page's own dialog and put on the meeting", async () => {
  const prompts = [];
  const onDialog = (d) => {
    prompts.push(d.type());
    d.dismiss().catch(() => {});
  };
  page.on("dialog", onDialog);
  const name = "顧客対応E2E";
  try {
    await openMain("?page=meeting&id=e2e-kickoff");
    const picker = page.getByTestId("tag-chips").getByTestId("tag-add");
    await picker.waitFor();
    const dialog = page.getByTestId("new-tag-dialog");
    const tagsBefore = (await invokeFromPage("get_tags", {})).value.length;

    // Escape leaves everything as it was.
    await picker.selectOption({ label: "新しいタグを作成…" });
    await dialog.getByTestId("new-tag-name").fill("取り消すタグ");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal((await invokeFromPage("get_tags", {})).value.length, tagsBefore);
    assert.equal(await picker.inputValue(), "");

    // Refusals are told inside the dialog, which stays open.
    await picker.selectOption({ label: "新しいタグを作成…" });
    const input = dialog.getByTestId("new-tag-name");
    for (const [typed, said] of [["  ", "タグ名が空です"], ["定例", "タグ「定例」はすでに存在します"]]) {
      await input.fill(typed);
      await input.press("Enter");
      await dialog.getByTestId("new-tag-error").filter({ hasText: said }).waitFor();
    }
    await input.fill(name);
    await input.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("tag-chip").filter({ hasText: name }).waitFor();

    await page.reload();
    await page.getByTestId("tag-chip").filter({ hasText: name }).waitFor();
    await page.getByTestId("nav-meetings").click();
    await page.getByTestId("tag-filter").locator("option", { hasText: name }).waitFor({ state: "attached" });
    assert.deepEqual(prompts, [], "no browser prompt");
  } finally {
    page.off("dialog", onDialog);
    const tag = (await invokeFromPage("get_tags", {})).value.find((t) => t.name === name);
    if (tag) await invokeFromPage("delete_tag", { tagId: tag.id });
  }
});

// What in the subtree of root departs from the shared look: a class no
// stylesheet styles, an inline style, a button without the shared button
// class, a heading outside the places headings have, a field the shared
// field style does not reach, a checkbox that is not a switch.
function houseStyleFaults(root) {
  return root.evaluate((el) => {
    const known = new Set();
    const collect = (rule) => {
      for (const inner of rule.cssRules || []) collect(inner);
      for (const m of (rule.selectorText || "").matchAll(/\.([\w-]+)/g)) known.add(m[1]);
    };
    for (const sheet of document.styleSheets) for (const rule of sheet.cssRules) collect(rule);
    const faults = [];
    for (const node of el.querySelectorAll("*")) {
      const tag = node.tagName.toLowerCase();
      const what = `<${tag}> ${(node.textContent || "").trim().slice(0, 20)}`;
      if (node.hasAttribute("style")) faults.push(`inline style: ${what}`);
      for (const c of node.classList) if (!known.has(c)) faults.push(`unstyled class ${c}: ${what}`);
      if (tag === "button" && !node.classList.contains("btn") && !node.classList.contains("link-btn")) faults.push(`plain button: ${what}`);
      if (tag === "h1" && !node.closest(".view-header, .meeting-heading")) faults.push(`stray heading: ${what}`);
      if (tag === "h2" && !node.parentElement.classList.contains("panel") && !node.classList.contains("dialog-title")) faults.push(`stray heading: ${what}`);
      if (tag === "h3" && !node.closest(".panel, .dialog")) faults.push(`stray heading: ${what}`);
      if (tag === "input" && !node.getAttribute("type")) faults.push(`field without a type: ${what}`);
      if (tag === "input" && node.type === "checkbox" && !node.classList.contains("switch")) faults.push(`plain checkbox: ${what}`);
      if (["ul", "ol", "hr"].includes(tag) && !node.className) faults.push(`bare ${tag}: ${what}`);
    }
    return faults;
  });
}

test("the import dialog, people and companies, and the sync settings use the shared look", async () => {
  await openMain();
  await page.getByTestId("open-import").click();
  const dialog = page.getByTestId("import-dialog");
  await dialog.getByTestId("paste-text").waitFor();
  assert.deepEqual(await houseStyleFaults(dialog), []);
  await dialog.getByTestId("import-close").click();

  await openMain("?page=people");
  await page.getByTestId("entity-row").first().waitFor();
  assert.deepEqual(await houseStyleFaults(page.getByTestId("view-people")), []);
  await page.getByTestId("entity-row").filter({ hasText: "ペンギン商事" }).click();
  await page.getByTestId("entity-merge").waitFor();
  assert.deepEqual(await houseStyleFaults(page.getByTestId("view-people")), []);

  await openMain("?page=settings");
  const sync = page.getByTestId("sync-panel");
  await page.getByTestId("sync-state").filter({ hasText: "未送信の変更:" }).waitFor();
  assert.deepEqual(await houseStyleFaults(sync), []);
  // Its switches read as the other settings' switches do: label, then switch.
  const row = sync.locator(".setting-row").filter({ has: page.getByTestId("sync-enabled") });
  assert.equal(await row.locator("label").textContent(), "同期する");
});

// The automation page: rules with condition trees and action chains.
const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
// Polls check() until it holds, for up to a minute on a loaded machine.
async function waitUntil(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting until ${what}`);
}
const ruleNamed = async (name) => ((await invokeFromPage("get_automation_rules", {})).value ?? []).find((r) => r.name === name);

test("automation rules: a nested condition tree and an action chain are stored in their stored form and come back when reopened", async () => {
  await openMain("?page=automation");
  await page.getByTestId("automation-rules").waitFor();
  await page.getByTestId("auto-rule-add").click();
  const form = page.getByTestId("auto-rule-form");
  await form.getByTestId("auto-rule-name").fill("商談の通知");
  const root = form.locator(".cond-tree > .cond-group");
  const rootControls = root.locator(":scope > .button-row");
  await root.locator(":scope > .cond-group-head").getByTestId("cond-op").selectOption("or");
  await rootControls.getByTestId("cond-add-leaf").click();
  await root.getByTestId("cond-leaf").first().getByTestId("cond-value").fill("商談");
  await rootControls.getByTestId("cond-add-group").click();

  // An empty inner group and a leaf without its value are refused, in Japanese.
  const refusals = [
    ["空のグループがあります", async () => {}],
    ["条件「タイトルに含む」の値を入力してください", async () => {
      const inner = root.locator(".cond-children .cond-group");
      await inner.locator(":scope > .button-row").getByTestId("cond-add-leaf").click();
      await inner.locator(":scope > .button-row").getByTestId("cond-add-leaf").click();
      await inner.getByTestId("cond-field").nth(0).selectOption("external_meeting");
      await inner.getByTestId("cond-field").nth(1).selectOption("title_contains");
    }],
  ];
  for (const [text, change] of refusals) {
    await change();
    await form.getByTestId("auto-rule-save").click();
    await page.getByTestId("error-banner").filter({ hasText: text }).waitFor();
    assert.equal(await ruleNamed("商談の通知"), undefined, text);
  }
  const inner = root.locator(".cond-children .cond-group");
  assert.equal(await inner.getByTestId("cond-value").nth(0).isHidden(), true, "社外の参加者 takes no value");
  await inner.getByTestId("cond-value").nth(1).fill(" 定例 ");

  // The chain: the webhook first, then a Slack post with a prefix.
  const chain = form.getByTestId("action-chain");
  await chain.getByTestId("action").first().getByTestId("action-url").fill("https://hooks.example.com/quil");
  await chain.getByTestId("action").first().getByTestId("action-secret").fill("s3cret");
  await chain.getByTestId("action-kind").selectOption("slack_post");
  await chain.getByTestId("action-add").click();
  await chain.getByTestId("action").nth(1).getByTestId("action-prefix").fill("【自動】");
  await form.getByTestId("auto-rule-save").click();
  await page.getByTestId("notice").filter({ hasText: "ルール「商談の通知」を保存しました" }).waitFor();

  const tree = '{"op":"or","conditions":[{"field":"tag","value":"商談"},{"op":"and","conditions":[{"field":"external_meeting"},{"field":"title_contains","value":"定例"}]}]}';
  let secretRef;
  const expectStored = (rule) => {
    assert.equal(rule.conditions_json, tree);
    assert.equal(rule.action_type, "webhook");
    // The secret went to the secret store, named by a reference of its own;
    // the saved one stays when the editor leaves it empty.
    const config = JSON.parse(rule.action_config);
    assert.deepEqual(Object.keys(config).sort(), ["secret_ref", "url"]);
    assert.equal(config.url, "https://hooks.example.com/quil");
    assert.match(config.secret_ref, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    secretRef ??= config.secret_ref;
    assert.equal(config.secret_ref, secretRef, "a save that leaves the secret empty keeps its reference");
    const rest = JSON.parse(rule.actions_json);
    assert.deepEqual(rest.map((a) => a.action_type), ["slack_post"]);
    assert.equal(typeof rest[0].action_config, "string", "each further configuration is a JSON string");
    assert.deepEqual(JSON.parse(rest[0].action_config), { prefix: "【自動】" });
  };
  const saved = await ruleNamed("商談の通知");
  expectStored(saved);

  // Reopened after a reload, the editor shows the same tree and saves it unchanged.
  await page.reload();
  const row = page.locator(`[data-testid="auto-rule"][data-rule-id="${saved.id}"]`);
  await row.getByTestId("auto-rule-edit").click();
  const again = row.getByTestId("auto-rule-form");
  assert.deepEqual(await again.getByTestId("cond-op").evaluateAll((els) => els.map((e) => e.value)), ["or", "and"]);
  assert.deepEqual(await again.getByTestId("cond-field").evaluateAll((els) => els.map((e) => e.value)),
    ["tag", "external_meeting", "title_contains"]);
  assert.equal(await again.getByTestId("action-prefix").inputValue(), "【自動】");
  assert.equal(await again.getByTestId("action-secret").inputValue(), "", "the secret is never shown back");
  assert.equal(await again.getByTestId("action-secret").getAttribute("placeholder"), "保存済み（変えるときだけ入力）");
  await again.getByTestId("auto-rule-save").click();
  await page.getByTestId("notice").filter({ hasText: "ルール「商談の通知」を保存しました" }).waitFor();
  expectStored(await ruleNamed("商談の通知"));
  assert.deepEqual(await houseStyleFaults(page.getByTestId("view-automation")), []);

  // It is an automation rule, not an insight rule; its switch turns it off.
  await openMain("?page=insights");
  await page.getByTestId("insight-rules").waitFor();
  assert.equal(await page.locator(`[data-testid="rule"][data-rule-id="${saved.id}"]`).count(), 0);
  await openMain("?page=automation");
  await page.locator(`[data-testid="auto-rule"][data-rule-id="${saved.id}"]`).getByTestId("auto-rule-enabled").uncheck();
  await waitUntil(async () => (await ruleNamed("商談の通知")).enabled === false, "the rule is switched off");
});

// Webhook help: a receiver is told what to de-duplicate a resent delivery on.
test("automation rules: the webhook help says to de-duplicate on the meeting id and generated_at", async () => {
  await openMain("?page=automation");
  await page.getByTestId("auto-rule-add").click();
  const help = page.getByTestId("auto-rule-form").getByTestId("action").first().getByTestId("webhook-help");
  await help.filter({ hasText: "meeting.id と generated_at の組で重複を除いてください" }).waitFor();
  assert.ok(await help.isVisible());
  const box = await help.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 1200, `the help fits the window: ${JSON.stringify(box)}`);
});

// Signed out (as here), the page's question for the team's workspaces is
// refused; its answer, late on a busy machine, leaves the list as drawn and
// a rule form opened meanwhile open.
test("automation rules: a rule form opened before the team's workspaces are refused stays open", async () => {
  assert.match((await invokeFromPage("cloud_list_workspaces", {})).error ?? "", /./, "signed out");
  const team = await holdCommands(["cloud_list_workspaces"]);
  try {
    await openMain("?page=automation");
    await team.asked;
    await page.getByTestId("auto-rule-add").click();
    await page.getByTestId("auto-rule-name").fill("開いたまま");
    const refused = page.waitForResponse((r) => r.url().endsWith("/__quil/invoke") && r.request().postDataJSON()?.cmd === "cloud_list_workspaces");
    team.release();
    await (await refused).finished();
  } finally {
    await team.stop();
  }
  // A second drawing would ask for the rules again; this question comes
  // after it, so its answer comes after that drawing.
  await invokeFromPage("get_automation_rules", {});
  assert.equal(await page.getByTestId("auto-rule-form").count(), 1, "the form is still open");
  assert.equal(await page.getByTestId("auto-rule-name").inputValue(), "開いたまま");
});

test("automation rules: the webhook test sends a signed sample to the receiver and shows a refusal", async () => {
  await openMain("?page=automation");
  await page.getByTestId("auto-rule-add").click();
  const action = page.getByTestId("auto-rule-form").getByTestId("action").first();
  await action.getByTestId("webhook-generate-secret").click();
  await waitUntil(async () => (await action.getByTestId("action-secret").inputValue()) !== "", "a secret is generated");
  const secret = await action.getByTestId("action-secret").inputValue();
  const cases = [
    [`${fakeUrl}/hooks/ok`, "テスト送信に成功しました"],
    [`${fakeUrl}/hooks/refuse`, "テスト送信に失敗しました"],
    ["http://10.0.0.1/hook", "テスト送信に失敗しました"],
  ];
  for (const [url, text] of cases) {
    await action.getByTestId("action-url").fill(url);
    await action.getByTestId("webhook-test").click();
    await action.getByTestId("webhook-test-result").filter({ hasText: text }).waitFor();
  }
  const last = await (await fetch(`${fakeUrl}/hooks/last`)).json();
  const { createHmac } = await import("node:crypto");
  assert.equal(last.signature, createHmac("sha256", secret).update(last.body).digest("hex"));
});

test("automation: a rule run over chosen past meetings reports each meeting, and the run log lists the runs", async () => {
  const stamp = Date.now();
  const make = async (name, hook) => {
    const rule = { id: "", name, prompt: "", meeting_type_filter: "", enabled: true, action_type: "webhook",
      action_config: JSON.stringify({ url: `${fakeUrl}/hooks/${hook}`, secret: "k" }),
      conditions_json: '{"op":"and","conditions":[{"field":"title_contains","value":"週次"}]}', actions_json: "" };
    const saved = await invokeFromPage("upsert_automation_rule", { rule });
    assert.equal(saved.error, undefined);
    return saved.value;
  };
  const good = await make(`週次の通知 ${stamp}`, "ok");
  const bad = await make(`週次の失敗 ${stamp}`, "refuse");
  try {
    await openMain("?page=automation");
    const run = async (ruleId, ids, search = "") => {
      const row = page.locator(`[data-testid="auto-rule"][data-rule-id="${ruleId}"]`);
      await row.getByTestId("auto-rule-retro").click();
      const panel = row.getByTestId("retro-panel");
      await panel.getByTestId("retro-meeting").first().waitFor();
      for (const id of ids) {
        await panel.getByTestId("retro-search").fill(search);
        await panel.locator(`[data-testid="retro-meeting"][data-meeting-id="${id}"] input`).check();
      }
      await panel.getByTestId("retro-run").click();
      await panel.getByTestId("retro-summary").waitFor();
      return panel;
    };
    // The search narrows the list.
    let panel = await run(good, ["e2e-weekly"], "週次");
    assert.equal(await panel.getByTestId("retro-summary").textContent(), "適用 1件 ・ スキップ 0件 ・ エラー 0件");
    assert.deepEqual(await panel.getByTestId("retro-meeting").evaluateAll((els) => els.map((e) => e.dataset.meetingId)), ["e2e-weekly"]);
    await openMain("?page=automation");
    panel = await run(good, ["e2e-weekly", "e2e-kickoff", "e2e-interview"]);
    const outcomes = async () => panel.getByTestId("retro-result").evaluateAll((els) => els.map((e) => [e.dataset.meetingId, e.dataset.status, e.textContent]));
    const shown = await outcomes();
    assert.deepEqual(shown.map((o) => o.slice(0, 2)), [
      ["e2e-weekly", "skipped_duplicate"], ["e2e-kickoff", "skipped_no_match"], ["e2e-interview", "skipped_no_notes"]]);
    assert.match(shown[0][2], /週次定例ミーティング: 実行済みのためスキップ/);
    assert.match(shown[1][2], /条件に一致しないためスキップ/);
    assert.match(shown[2][2], /議事録がないためスキップ/);
    assert.equal(await panel.getByTestId("retro-summary").textContent(), "適用 0件 ・ スキップ 3件 ・ エラー 0件");

    await openMain("?page=automation");
    panel = await run(bad, ["e2e-weekly"]);
    assert.equal(await panel.getByTestId("retro-summary").textContent(), "適用 0件 ・ スキップ 0件 ・ エラー 1件");
    const [failed] = await outcomes();
    assert.equal(failed[1], "error");
    assert.match(failed[2], /エラー（webhook: .+）/);

    // The run log, newest first: the failed run, then the applied one.
    await openMain("?page=automation");
    const runs = page.getByTestId("automation-run");
    await runs.filter({ hasText: `週次の失敗 ${stamp}` }).waitFor();
    const lines = await runs.evaluateAll((els) => els.map((e) => [...e.cells].map((c) => c.textContent)));
    const mine = lines.filter((l) => l[0].endsWith(String(stamp)));
    assert.deepEqual(mine.map((l) => [l[0], l[1], l[3]]), [
      [`週次の失敗 ${stamp}`, "週次定例ミーティング", "失敗"],
      [`週次の通知 ${stamp}`, "週次定例ミーティング", "成功"],
    ]);
    assert.match(mine[0][2], /^\d{4}年\d{1,2}月\d{1,2}日/, "the time is shown as a local date");
    // The failed run keeps its kind (the receiver answered 500) and says why by it.
    const failedCell = runs.filter({ hasText: `週次の失敗 ${stamp}` }).locator("td.run-failed");
    assert.equal(await failedCell.getAttribute("data-kind"), "service_down");
    assert.equal(await failedCell.getAttribute("title"), "サービスが一時的に利用できません。時間をおいて再試行してください。");
  } finally {
    for (const id of [good, bad]) await invokeFromPage("toggle_automation_rule", { id, enabled: false });
  }
});

test("Notion: a pasted token connects, a database is chosen, and a meeting goes there as a page and rows", async () => {
  const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
  const notionPages = async () => (await fetch(`${fakeUrl}/__notion/pages`)).json();
  await openMain("?page=settings");
  const panel = page.getByTestId("notion");
  await panel.getByTestId("notion-status").filter({ hasText: "未接続" }).waitFor();
  assert.equal(await panel.getByTestId("notion-auto-post").isChecked(), false);

  // Connecting with no token asks for one, in Japanese.
  await panel.getByTestId("notion-connect").click();
  const banner = page.getByTestId("error-banner");
  await banner.filter({ hasText: "トークンを入力してください。" }).waitFor();

  // A token Notion does not know is refused in Japanese; nothing is stored.
  await panel.getByTestId("notion-token").fill("secret_not_this_one");
  await panel.getByTestId("notion-connect").click();
  await banner.filter({ hasText: "Notion がこのトークンを受け付けませんでした" }).waitFor();
  assert.ok(!(await banner.textContent()).includes("secret_not_this_one"));
  assert.equal((await invokeFromPage("notion_status", {})).value.connected, false);

  // The real token, pasted with a trailing newline, lists the shared database.
  await panel.getByTestId("notion-token").fill("secret_e2e_notion\n");
  await panel.getByTestId("notion-connect").click();
  await panel.getByTestId("notion-status").filter({ hasText: "データベースが選ばれていません" }).waitFor();
  const choice = panel.getByTestId("notion-database");
  assert.deepEqual(await choice.locator("option").allTextContents(), ["会議の記録"]);
  await panel.getByTestId("notion-save-database").click();
  await panel.getByTestId("notion-status").filter({ hasText: "接続済み（データベース: 会議の記録）" }).waitFor();
  assert.deepEqual((await invokeFromPage("notion_status", {})).value,
    { connected: true, database_name: "会議の記録", database_id: "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b" });

  await panel.getByTestId("notion-test").click();
  await page.getByTestId("notice").filter({ hasText: "Notion に接続できました" }).waitFor();
  await panel.getByTestId("notion-auto-post").check();
  await page.getByTestId("notice").filter({ hasText: "保存しました" }).waitFor();
  assert.equal((await invokeFromPage("notion_auto_post_action_items_get", {})).value, true);

  // The meeting on demand: its page, then its tracked action items as rows.
  const exported = await invokeFromPage("notion_export_meeting", { meetingId: "e2e-kickoff" });
  assert.equal(exported.error, undefined);
  assert.match(exported.value, /^https:\/\/www\.notion\.so\/[0-9a-f]{32}$/);
  const tracked = (await invokeFromPage("get_meeting_action_items", { meetingId: "e2e-kickoff" })).value;
  assert.ok(tracked.length > 0);
  const posted = await invokeFromPage("notion_post_action_items", { meetingId: "e2e-kickoff" });
  assert.deepEqual(posted.value, { posted: tracked.length, failed: [] });
  const stored = await notionPages();
  // Earlier tests may have renamed the meeting: the page carries its current title.
  const title = (await invokeFromPage("get_meeting", { meetingId: "e2e-kickoff" })).value.title;
  assert.ok(title.startsWith("顧客とのキックオフ"), title);
  assert.equal(stored[0].title, title);
  const texts = stored[0].blocks.map((b) => b[b.type].rich_text.map((t) => t.text.content).join(""));
  assert.ok(texts.includes("ロードマップを共有し、導入の進め方を合意した。"), texts.join(" | "));
  // Earlier tests may have named the speakers: the line is there whatever the label.
  assert.ok(texts.some((t) => t.includes("：ロードマップとペンギン計画の概要をご説明します。")), texts.join(" | "));
  // A deadline no date property can hold ("来週") stays with the task.
  const rows = stored.slice(1).map((p) => p.title);
  assert.equal(rows.length, tracked.length);
  tracked.forEach((item, i) => assert.ok(rows[i].startsWith(item.task), `${rows[i]} / ${item.task}`));
  assert.equal(stored[1].properties.Meeting.rich_text[0].text.content, title);

  // Disconnecting forgets the token and the database, not the switch.
  await panel.getByTestId("notion-disconnect").click();
  await page.getByTestId("confirm-ok").click();
  await panel.getByTestId("notion-status").filter({ hasText: "未接続" }).waitFor();
  assert.deepEqual((await invokeFromPage("notion_status", {})).value, { connected: false, database_name: null, database_id: null });
  assert.equal(await panel.getByTestId("notion-auto-post").isChecked(), true);
  assert.equal((await invokeFromPage("notion_export_meeting", { meetingId: "e2e-kickoff" })).error,
    "Notion is not configured. Please connect in Settings.");
});

// A meeting page in a Japanese database without a project column: made from
// the meeting's エクスポート menu; a refusal is told on the open page in
// Japanese with 再試行, which makes the page once Notion takes it again.
test("Notion: エクスポート makes the meeting's page in a Japanese database, and a refused page offers 再試行 in Japanese", async () => {
  const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
  const control = (what, body) => fetch(`${fakeUrl}/__notion/ja/${what}`, { method: "POST", body: JSON.stringify(body) });
  const jaPages = async () => (await fetch(`${fakeUrl}/__notion/ja/pages`)).json();
  await control("share", { on: true });
  try {
    await page.setViewportSize({ width: 1200, height: 800 });
    await openMain("?page=settings");
    const panel = page.getByTestId("notion");
    await panel.getByTestId("notion-token").fill("secret_e2e_notion");
    await panel.getByTestId("notion-connect").click();
    await panel.getByTestId("notion-status").filter({ hasText: "データベースが選ばれていません" }).waitFor();
    await panel.getByTestId("notion-database").selectOption({ label: "議事録データベース" });
    await panel.getByTestId("notion-save-database").click();
    await panel.getByTestId("notion-status").filter({ hasText: "接続済み（データベース: 議事録データベース）" }).waitFor();

    await openMain("?page=meeting&id=e2e-kickoff");
    const view = page.getByTestId("view-meeting");
    const exportNotion = async () => {
      await view.getByTestId("export-menu").locator("summary").click();
      await view.getByTestId("export-notion").click();
    };
    await exportNotion();
    await page.getByTestId("notice").filter({ hasText: "Notion にページを作成しました" }).waitFor();
    const title = (await invokeFromPage("get_meeting", { meetingId: "e2e-kickoff" })).value.title;
    let stored = await jaPages();
    assert.equal(stored.length, 1);
    assert.deepEqual(Object.keys(stored[0].properties).sort(), ["名前", "参加者", "所要時間", "日付"].sort());
    assert.equal(stored[0].title, title);
    assert.equal(stored[0].properties["日付"].date.start, "2025-03-04T05:30:00+00:00");

    // Notion refuses the page with its JSON error: the page says why in
    // Japanese, at once, and offers 再試行.
    await control("fail", { status: 400, body: { object: "error", status: 400, code: "validation_error", message: "名前 is not a property that exists." } });
    await exportNotion();
    const box = view.getByTestId("follow-up-failures");
    const line = box.locator('[data-testid="follow-up-failure"][data-step="notion_page"]');
    await line.waitFor();
    const said = await line.textContent();
    assert.match(said, /^Notion へのページ作成に失敗しました（Notion のデータベースがページを受け付けませんでした/);
    assert.ok(!said.includes("{") && !said.includes("validation_error"), said);
    const retry = box.getByTestId("notion-export-retry");
    assert.equal(await retry.textContent(), "再試行");
    assert.ok(await retry.isVisible(), "再試行 is on screen at 1200×800");
    assert.equal((await jaPages()).length, 1);

    // Notion takes pages again: 再試行 makes exactly one, and the box goes.
    await control("fail", { status: 0 });
    await retry.click();
    await page.getByTestId("notice").filter({ hasText: "Notion にページを作成しました" }).waitFor();
    await box.waitFor({ state: "detached" });
    stored = await jaPages();
    assert.equal(stored.length, 2);
    assert.equal(stored[1].title, title);

    // The tracked action items go from beside them, one row each.
    const tracked = (await invokeFromPage("get_meeting_action_items", { meetingId: "e2e-kickoff" })).value;
    await view.getByTestId("notion-post-action-items").click();
    await page.getByTestId("notice").filter({ hasText: `アクションアイテム ${tracked.length} 件を Notion に登録しました` }).waitFor();
    const rows = (await jaPages()).slice(2).map((p) => p.title);
    assert.equal(rows.length, tracked.length);
    tracked.forEach((item, i) => assert.ok(rows[i].startsWith(item.task), `${rows[i]} / ${item.task}`));
  } finally {
    await control("share", { on: false });
    await invokeFromPage("notion_disconnect", {});
  }
});

test("Notion living documents: a page is found and registered, its headings read, a Japanese instruction saved as mapping, and lines appended under a heading in a toggle", async () => {
  const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
  const document = async () => (await fetch(`${fakeUrl}/__notion/document`)).json();
  const text = (b) => (b[b.type]?.rich_text ?? []).map((t) => t.plain_text).join("");
  assert.equal((await invokeFromPage("notion_connect", { token: "secret_e2e_notion" })).error, undefined);
  assert.equal((await invokeFromPage("notion_save_database", { databaseId: "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", databaseName: "会議の記録" })).error, undefined);
  await setKey("anthropic_api_key", "sk-ant-e2e-good");
  try {
    await openMain("?page=settings");
    const panel = page.getByTestId("notion-documents");
    await panel.getByTestId("notion-docs-none").waitFor();

    await panel.getByTestId("notion-docs-query").fill("プロジェクト");
    await panel.getByTestId("notion-docs-search").click();
    const hit = panel.getByTestId("notion-docs-hit");
    await hit.filter({ hasText: "📒 プロジェクトログ（ページ）" }).waitFor();
    await hit.getByTestId("notion-docs-register").click();
    await page.getByTestId("notice").filter({ hasText: "「プロジェクトログ」を登録しました" }).waitFor();
    // Registering it twice is refused in Japanese.
    await hit.getByTestId("notion-docs-register").click();
    await page.getByTestId("error-banner").filter({ hasText: "このドキュメントはすでに登録されています。" }).waitFor();

    const card = panel.getByTestId("notion-doc");
    await card.getByTestId("notion-doc-scan").click();
    await page.getByTestId("notice").filter({ hasText: "見出しを 3 件読み取りました" }).waitFor();
    const sections = card.getByTestId("notion-section");
    await sections.first().waitFor();
    assert.deepEqual(await sections.locator(".title").allTextContents(), ["プロジェクトログ", "決定ログ", "課題"]);
    assert.equal(await sections.nth(1).locator(".category").textContent(), "決定事項");
    assert.equal(await sections.nth(1).locator(".preview").textContent(), "6/1 予算を確定");

    await card.getByTestId("notion-mapping-instruction").fill("会議の決定事項は「決定ログ」の下に追記してください");
    await card.getByTestId("notion-mapping-parse").click();
    await card.getByTestId("notion-mapping-proposals").getByTestId("notion-rule").filter({ hasText: "決定事項 → 見出し「決定ログ」" }).waitFor();
    await card.getByTestId("notion-mapping-save").click();
    await page.getByTestId("notice").filter({ hasText: "マッピングを保存しました" }).waitFor();
    await card.getByTestId("notion-rules").getByTestId("notion-rule").filter({ hasText: "決定事項 → 見出し「決定ログ」" }).waitFor();

    await card.getByTestId("notion-append-section").selectOption({ label: "決定ログ" });
    await card.getByTestId("notion-append-items").fill("予算は据え置き\n\n広告費を一割減らす");
    await card.getByTestId("notion-append").click();
    await page.getByTestId("notice").filter({ hasText: "2 件を Notion に追記しました" }).waitFor();
    const month = (await document()).children.find((b) => text(b) === "2025年6月");
    assert.deepEqual(month.children.map(text), ["決定ログ", "予算は据え置き", "広告費を一割減らす", "6/1 予算を確定"]);
    assert.equal(month.children[1].type, "bulleted_list_item");

    await card.getByTestId("notion-doc-unregister").click();
    await page.getByTestId("confirm-ok").click();
    await panel.getByTestId("notion-docs-none").waitFor();
  } finally {
    await invokeFromPage("delete_api_key", { name: "anthropic_api_key" });
    await invokeFromPage("notion_disconnect", {});
  }
});

// The card dialog after the follow-ups already sent the action items and the notes
test("the card dialog at 1200×800 shows what the follow-ups sent as sent and unticked, runs only the rest, copies the invitation through the program and reads in Japanese", async () => {
  const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
  const notionPages = async () => (await fetch(`${fakeUrl}/__notion/pages`)).json();
  const slackTexts = async () => (await fetch(`${fakeUrl}/slack/__messages`)).json();
  const clipboardFile = path.join(process.env.QUIL_E2E_TMP, "clipboard.txt");
  // seed_store.cpp: the kick-off's follow-ups posted its action items to Notion and its notes to Slack.
  const meetingId = "e2e-kickoff";
  const dialog = page.getByTestId("workflow-dialog");
  const card = (kind) => dialog.locator(`[data-testid="workflow-card"][data-kind="${kind}"]`);
  await page.removeLocatorHandler(page.getByTestId("workflow-dialog"));
  try {
    assert.equal((await invokeFromPage("notion_connect", { token: "secret_e2e_notion" })).error, undefined);
    assert.equal((await invokeFromPage("notion_save_database", {
      databaseId: "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", databaseName: "会議の記録" })).error, undefined);
    assert.equal((await invokeFromPage("slack_connect", { webhookUrl: `${fakeUrl}/slack/services/T0E2E/B0E2E/e2eHookSecret` })).error, undefined);
    const notionBefore = (await notionPages()).length;
    const slackBefore = (await slackTexts()).length;
    fs.rmSync(clipboardFile, { force: true });

    await openMain(`?page=meeting&id=${meetingId}`);
    assert.deepEqual(page.viewportSize(), { width: 1200, height: 800 });
    await page.getByTestId("workflow-open").click();
    await card("action_items").waitFor();
    for (const kind of ["action_items", "slack_share"]) {
      assert.equal(await card(kind).getByTestId("workflow-card-sent").textContent(), "✓ フォローアップで送信済み", kind);
      const toggle = card(kind).getByTestId("workflow-card-toggle");
      assert.equal(await toggle.getAttribute("aria-pressed"), "false", kind);
      assert.equal(await toggle.isDisabled(), true, kind);
      await toggle.click({ force: true });
      assert.equal(await toggle.getAttribute("aria-pressed"), "false", `${kind} cannot be ticked`);
    }
    // Only the invitation stays ticked (a page registered by an earlier test may bring its card).
    for (const el of await dialog.getByTestId("workflow-card").all()) {
      const toggle = el.getByTestId("workflow-card-toggle");
      if ((await el.getAttribute("data-kind")) !== "calendar_invite" && (await toggle.getAttribute("aria-pressed")) === "true") await toggle.click();
    }
    assert.equal(await card("calendar_invite").getByTestId("workflow-card-toggle").getAttribute("aria-pressed"), "true");
    await dialog.getByTestId("workflow-run").filter({ hasText: "✓ すべて承認・実行 (1 件)" }).click();
    await card("calendar_invite").getByTestId("workflow-card-status")
      .filter({ hasText: "✓ 招待（ICS）をクリップボードにコピーしました。カレンダーに貼り付けてください。" }).waitFor();
    // Copied through the program's own clipboard (the headless one keeps it in a file).
    const copied = fs.readFileSync(clipboardFile, "utf8");
    assert.ok(copied.startsWith("BEGIN:VCALENDAR\r\n"), copied);
    assert.ok(copied.includes("SUMMARY:顧客とのキックオフ (次回)"), copied);
    // Nothing went to Notion or Slack a second time.
    assert.equal((await notionPages()).length, notionBefore);
    assert.equal((await slackTexts()).length, slackBefore);
    // Every text a user reads is Japanese.
    const shown = await dialog.innerText();
    assert.ok(shown.includes("AI が会議後の作業を提案しました"), shown);
    assert.ok(shown.includes("Slack · 既定のチャンネル"), shown);
    assert.ok(shown.includes("次回の会議の招待をクリップボードにコピー"), shown);
    assert.doesNotMatch(shown, /workflow|Action items|channel|MTG|Clipboard|clipboard|Settings|BYOD|Mapping|Decision Log|configured|Follow-up|paste/);
    // A second window that runs the sent card anyway is refused by the program.
    const again = await invokeFromPage("workflow_execute_action_items", { meetingId });
    assert.equal(again.error, "フォローアップで送信済みのため、もう一度は送りませんでした。");
    assert.equal((await notionPages()).length, notionBefore);
    await dialog.getByTestId("workflow-close").click();
    await dialog.waitFor({ state: "detached" });
  } finally {
    await invokeFromPage("notion_disconnect", {});
    await invokeFromPage("slack_disconnect", {});
    await dismissCardDialogs(page);
  }
});

test("a card whose meeting has no notes says so in Japanese by the refusal's code", async () => {
  const dialog = page.getByTestId("workflow-dialog");
  const card = dialog.locator('[data-testid="workflow-card"][data-kind="action_items"]');
  const refuse = (route) => route.request().postDataJSON()?.cmd === "workflow_execute_action_items"
    ? route.fulfill({ json: { ok: false, error: "No AI notes for this meeting", kind: "not_found", code: "no_notes" } })
    : route.fallback();
  await page.removeLocatorHandler(page.getByTestId("workflow-dialog"));
  await page.route("**/__quil/invoke", refuse);
  try {
    await openMain("?page=meeting&id=e2e-weekly");
    await page.getByTestId("workflow-open").click();
    await card.waitFor();
    for (const el of await dialog.getByTestId("workflow-card").all()) {
      const toggle = el.getByTestId("workflow-card-toggle");
      const wanted = (await el.getAttribute("data-kind")) === "action_items";
      if ((await toggle.getAttribute("aria-pressed") === "true") !== wanted) await toggle.click();
    }
    await dialog.getByTestId("workflow-run").filter({ hasText: "(1 件)" }).click();
    const status = card.getByTestId("workflow-card-status");
    await status.filter({ hasText: "✗ このミーティングにはまだ議事録がありません。" }).waitFor();
    assert.doesNotMatch(await status.textContent(), /No AI notes/);
    await dialog.getByTestId("workflow-close").click();
    await dialog.waitFor({ state: "detached" });
  } finally {
    await page.unroute("**/__quil/invoke", refuse);
    await dismissCardDialogs(page);
  }
});

test("the card dialog of a processed meeting runs two cards against Notion and shows each result; a card that posted nothing is no approval", async () => {
  const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
  const notionPages = async () => (await fetch(`${fakeUrl}/__notion/pages`)).json();
  const meetingId = "e2e-weekly";
  // Earlier tests may have renamed it: the pattern is learned under its current title.
  const title = (await invokeFromPage("get_meeting", { meetingId })).value.title;
  const pattern = (cardKinds) => invokeFromPage("recurring_check_pattern", { meetingTitle: title, participants: [], cardKinds });
  const dialog = page.getByTestId("workflow-dialog");
  const card = (kind) => dialog.locator(`[data-testid="workflow-card"][data-kind="${kind}"]`);
  async function openCards() {
    await openMain(`?page=meeting&id=${meetingId}`);
    await page.getByTestId("workflow-open").click();
    await card("action_items").waitFor();
  }
  // Leaves only these kinds ticked.
  async function tickOnly(kinds) {
    for (const el of await dialog.getByTestId("workflow-card").all()) {
      const kind = await el.getAttribute("data-kind");
      const toggle = el.getByTestId("workflow-card-toggle");
      if ((await toggle.getAttribute("aria-pressed") === "true") !== kinds.includes(kind)) await toggle.click();
    }
  }
  await page.removeLocatorHandler(page.getByTestId("workflow-dialog"));
  try {
    // Notion not connected: the card fails in the dialog and is not learned as approved.
    await openCards();
    assert.equal(await dialog.getByText("AI が会議後の作業を提案しました").count(), 1);
    assert.equal(await dialog.getByText("安全確認済").count(), 0, "no safety badge without a check behind it");
    await tickOnly(["action_items"]);
    await dialog.getByTestId("workflow-run").filter({ hasText: "✓ すべて承認・実行 (1 件)" }).click();
    await card("action_items").getByTestId("workflow-card-status")
      .filter({ hasText: "✗ Notion に接続されていません。設定 →「連携」→ Notion で接続してください。" }).waitFor();
    assert.equal(await dialog.getByTestId("workflow-dismiss").textContent(), "× 却下");
    await dialog.getByTestId("workflow-close").click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual((await pattern(["action_items"])).value, { known: false, approval_count: 0, auto_approve: false });

    // Connected: the action items and the decisions go to Notion, each card with its result.
    assert.equal((await invokeFromPage("notion_connect", { token: "secret_e2e_notion" })).error, undefined);
    assert.equal((await invokeFromPage("notion_save_database", {
      databaseId: "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", databaseName: "会議の記録" })).error, undefined);
    const tracked = (await invokeFromPage("get_meeting_action_items", { meetingId })).value;
    const before = (await notionPages()).length;
    await openCards();
    const decisions = Number((await card("decision_log").getByTestId("workflow-card-title").textContent()).match(/（(\d+) 件）/)[1]);
    assert.ok(decisions > 0);
    await tickOnly(["action_items", "decision_log"]);
    await dialog.getByTestId("workflow-run").filter({ hasText: "(2 件)" }).click();
    await card("action_items").getByTestId("workflow-card-status")
      .filter({ hasText: `✓ アクションアイテム ${tracked.length} 件を Notion のデータベースに投稿しました` }).waitFor();
    await card("decision_log").getByTestId("workflow-card-status")
      .filter({ hasText: `✓ 決定事項 ${decisions} 件を Notion のデータベースに投稿しました` }).waitFor();
    assert.equal(await card("calendar_invite").getByTestId("workflow-card-status").count(), 0, "an unticked card does not run");
    const rows = (await notionPages()).slice(before);
    assert.equal(rows.length, tracked.length + decisions);
    tracked.forEach((item, i) => assert.ok(rows[i].title.startsWith(item.task), `${rows[i].title} / ${item.task}`));
    // Everything ticked went: the dialog offers only to close.
    await dialog.getByTestId("workflow-run").filter({ hasText: "✓ 完了" }).waitFor();
    assert.equal(await dialog.getByTestId("workflow-run").isDisabled(), true);
    await dialog.getByTestId("workflow-dismiss").filter({ hasText: "閉じる" }).click();
    await dialog.waitFor({ state: "detached" });
    // The approval was learned for this meeting's title and the two kinds.
    // (The dialog does not wait for the recording.)
    for (let i = 0; i < 50 && !(await pattern(["action_items", "decision_log"])).value?.known; ++i) await page.waitForTimeout(100);
    assert.deepEqual((await pattern(["decision_log", "action_items"])).value, { known: true, approval_count: 1, auto_approve: false });
    await openMain("?page=settings&section=recurring");
    const learned = page.getByTestId("recurring").getByTestId("recurring-pattern");
    await learned.first().waitFor();
    assert.ok((await learned.first().textContent()).includes("1 / 3 回"));
  } finally {
    await invokeFromPage("notion_disconnect", {});
    await dismissCardDialogs(page);
  }
});

// Errors are said by their kind in Japanese: a tool that refuses, limits,
// is down, answers oddly or cannot be reached, and an error no sentence
// fits, never show English words beyond the names of services.
test("errors of each kind read in Japanese only: a refused token, a limit, a service down, an odd answer, no connection, an unknown error", async () => {
  await openMain("?page=settings");
  const hubspot = page.getByTestId("hubspot");
  await hubspot.getByTestId("hubspot-status").filter({ hasText: "未接続" }).waitFor();
  const banner = page.getByTestId("error-banner");
  const lead = "HubSpot に接続できませんでした: ";
  const cases = [
    ["pat-wrong", "HubSpot トークンが無効です (401)。設定でトークンを再登録してください。"],
    ["pat-e2e-429", "HubSpot のレート制限に達しました (429)。しばらく待って再試行してください。"],
    ["pat-e2e-503", "HubSpot が一時的に利用できません。時間をおいて再試行してください。"],
    ["pat-e2e-418", "HubSpot がエラーを返しました。時間をおいて再試行してください。"],
    ["pat-e2e-drop", "HubSpot につながりませんでした。ネットワークを確認してください。"],
  ];
  for (const [token, sentence] of cases) {
    await hubspot.getByTestId("hubspot-token").fill(token);
    await hubspot.getByTestId("hubspot-connect").click();
    await banner.filter({ hasText: lead + sentence }).waitFor();
    const shown = (await banner.locator(".message-text").textContent()).slice(lead.length);
    assert.deepEqual(englishWords(shown), [], `${token}: ${shown}`);
    await page.locator("#message .message-close").click();
  }
  assert.equal(await hubspot.getByTestId("hubspot-status").textContent(), "未接続", "nothing refused was kept");

  // An error the program gives no kind, or a kind the pages do not know yet.
  const unknown = await page.evaluate(async () => {
    const { CommandError } = await import("/quil-api.js");
    const { explainError } = await import("/lib/errors.js");
    return [
      explainError(new CommandError("Unexpected failure while frobnicating the widget", "other")),
      explainError(new CommandError("Brand new failure", "brand_new_kind")),
      explainError("plain text from somewhere"),
    ];
  });
  assert.deepEqual(unknown, ["処理に失敗しました。", "処理に失敗しました。", "処理に失敗しました。"]);
});

test("Slack and notes e-mail: a webhook is tested before it is kept, never shown again, and the mail settings are checked", async () => {
  const fakeUrl = process.env.QUIL_E2E_FAKE_URL;
  // Only the connection messages: a meeting an earlier test processed may be posted meanwhile.
  const slackMessages = async () =>
    (await (await fetch(`${fakeUrl}/slack/__messages`)).json()).filter((t) => t.includes("Quil が Slack に接続されました"));
  const hook = `${fakeUrl}/slack/services/T0E2E/B0E2E/e2eHookSecret`;
  await openMain("?page=settings");
  const panel = page.getByTestId("slack-mail");
  await panel.getByTestId("slack-status").filter({ hasText: "未接続" }).waitFor();
  const banner = page.getByTestId("error-banner");

  // Another host is refused in Japanese before anything is sent.
  await panel.getByTestId("slack-webhook").fill("https://example.com/services/T/B/x");
  await panel.getByTestId("slack-connect").click();
  await banner.filter({ hasText: "https://hooks.slack.com/ で始まるもの" }).waitFor();
  const before = (await slackMessages()).length;
  // A hook Slack does not know: refused, nothing kept.
  await panel.getByTestId("slack-webhook").fill(`${fakeUrl}/slack/services/T0E2E/B0E2E/wrong`);
  await panel.getByTestId("slack-connect").click();
  await banner.filter({ hasText: "Slack がこの Webhook URL を受け付けませんでした" }).waitFor();
  assert.equal((await invokeFromPage("slack_status", {})).value.connected, false);

  // Pasted with spaces: tested with the connection message, then kept.
  await panel.getByTestId("slack-webhook").fill(`  ${hook}  `);
  await panel.getByTestId("slack-connect").click();
  await panel.getByTestId("slack-status").filter({ hasText: "接続済み" }).waitFor();
  const taken = await slackMessages();
  assert.equal(taken.length, before + 1);
  assert.equal(await panel.getByTestId("slack-webhook").inputValue(), "", "the address is never shown back");
  assert.ok(!(await page.content()).includes("e2eHookSecret"));
  await panel.getByTestId("slack-test").click();
  await page.getByTestId("notice").filter({ hasText: "Slack にテストメッセージを送りました" }).waitFor();
  assert.equal((await slackMessages()).length, before + 2);

  // The notes e-mail: the switch, the whole list or nothing, and the check.
  const mail = panel.getByTestId("notes-email-body");
  await mail.getByTestId("notes-email-enabled").check();
  await page.getByTestId("notice").filter({ hasText: "保存しました" }).waitFor();
  assert.equal((await invokeFromPage("notes_email_enabled_get", {})).value, true);
  await mail.getByTestId("notes-email-recipients").fill("team@example.com\nbad@");
  await mail.getByTestId("notes-email-save").click();
  await banner.filter({ hasText: "メールアドレスが正しくありません: bad@" }).waitFor();
  assert.deepEqual((await invokeFromPage("notes_email_recipients_get", {})).value, []);
  await mail.getByTestId("notes-email-recipients").fill("team@example.com, boss@example.com");
  await mail.getByTestId("notes-email-save").click();
  await page.getByTestId("notice").filter({ hasText: "保存しました" }).waitFor();
  assert.deepEqual((await invokeFromPage("notes_email_recipients_get", {})).value, ["team@example.com", "boss@example.com"]);
  await mail.getByTestId("notes-email-check").click();
  await mail.getByTestId("notes-email-configured").filter({ hasText: /メール配信は設定済みです|サインインしていません/ }).waitFor();

  // Disconnecting forgets the address; later meetings are neither posted nor mailed.
  await panel.getByTestId("slack-disconnect").click();
  await page.getByTestId("confirm-ok").click();
  await panel.getByTestId("slack-status").filter({ hasText: "未接続" }).waitFor();
  assert.equal((await invokeFromPage("slack_test", {})).error, "Slack is not connected");
  await mail.getByTestId("notes-email-enabled").uncheck();
  await page.getByTestId("notice").filter({ hasText: "保存しました" }).waitFor();
});

test("Linear, HubSpot and Salesforce: a credential is tested before it is kept, refusals read as the tool's own sentence", async () => {
  await openMain("?page=settings");
  const banner = page.getByTestId("error-banner");
  const notice = page.getByTestId("notice");

  // Linear: a wrong key is refused in Linear's words, not sent to 設定 > API キー; the right one shows the teams.
  const linear = page.getByTestId("linear");
  await linear.getByTestId("linear-status").filter({ hasText: "未接続" }).waitFor();
  await linear.getByTestId("linear-apiKey").fill("lin_api_wrong");
  await linear.getByTestId("linear-connect").click();
  await banner.filter({ hasText: "Linear に接続できませんでした: Linear API キーが無効です (401)。設定で API キーを再登録してください。" }).waitFor();
  assert.equal((await invokeFromPage("linear_status", {})).value.connected, false);
  await linear.getByTestId("linear-apiKey").fill("  lin_api_e2e  ");
  await linear.getByTestId("linear-connect").click();
  await linear.getByTestId("linear-status").filter({ hasText: "接続済み" }).waitFor();
  await linear.getByTestId("linear-teams").filter({ hasText: "開発（DEV） — チーム ID: team-e2e" }).waitFor();
  assert.equal(await linear.getByTestId("linear-apiKey").inputValue(), "", "the key is never shown back");
  await linear.getByTestId("linear-test").click();
  await notice.filter({ hasText: "Linear に接続できました" }).waitFor();

  // HubSpot: the same for its private-app token.
  const hubspot = page.getByTestId("hubspot");
  await hubspot.getByTestId("hubspot-token").fill("pat-wrong");
  await hubspot.getByTestId("hubspot-connect").click();
  await banner.filter({ hasText: "HubSpot トークンが無効です (401)。設定でトークンを再登録してください。" }).waitFor();
  await hubspot.getByTestId("hubspot-token").fill("pat-na1-e2e");
  await hubspot.getByTestId("hubspot-connect").click();
  await hubspot.getByTestId("hubspot-status").filter({ hasText: "接続済み" }).waitFor();

  // Salesforce: the instance address must be https (or the test's loopback organisation); wrong credentials are refused.
  const salesforce = page.getByTestId("salesforce");
  const fill = async (url, key, secret) => {
    await salesforce.getByTestId("salesforce-instanceUrl").fill(url);
    await salesforce.getByTestId("salesforce-consumerKey").fill(key);
    await salesforce.getByTestId("salesforce-consumerSecret").fill(secret);
    await salesforce.getByTestId("salesforce-connect").click();
  };
  const org = `${process.env.QUIL_E2E_FAKE_URL}/salesforce`;
  await fill("http://example.my.salesforce.com", "ck-e2e", "cs-e2e-secret");
  await banner.filter({ hasText: "インスタンス URL は https:// で始めてください" }).waitFor();
  await fill(`${org}/`, "ck-e2e", "wrong");
  await banner.filter({ hasText: "Salesforce OAuth エラー (invalid_client): invalid client credentials" }).waitFor();
  assert.equal((await invokeFromPage("salesforce_status", {})).value.connected, false);
  await fill(`  ${org}//`, "ck-e2e", "cs-e2e-secret");
  await salesforce.getByTestId("salesforce-status").filter({ hasText: "接続済み" }).waitFor();
  await salesforce.getByTestId("salesforce-test").click();
  await notice.filter({ hasText: "Salesforce に接続できました" }).waitFor();
  assert.ok(!(await page.content()).includes("cs-e2e-secret"));

  // Disconnecting forgets each credential.
  for (const [id, name] of [["linear", "Linear"], ["hubspot", "HubSpot"], ["salesforce", "Salesforce"]]) {
    const panel = page.getByTestId(id);
    await panel.getByTestId(`${id}-disconnect`).click();
    await page.getByTestId("confirm-ok").click();
    await panel.getByTestId(`${id}-status`).filter({ hasText: "未接続" }).waitFor();
    assert.equal((await invokeFromPage(`${id}_test`, {})).error, `${name} is not connected`);
  }
});

// Linear: the team of a task's issue and of a rule's Linear action is picked from the teams the saved key sees.
test("Linear: a task becomes one issue in the team picked from the key's teams, and a rule's Linear action offers the same teams or, without them, the typed id", async () => {
  assert.equal((await invokeFromPage("linear_connect", { apiKey: "lin_api_e2e" })).error, undefined);
  await openMain("?page=tasks");
  await page.getByTestId("new-task").fill("Linear へ送るタスク");
  await page.getByTestId("add-task").click();
  const row = page.getByTestId("task-row").filter({ hasText: "Linear へ送るタスク" });
  const team = page.getByTestId("tasks-linear").getByTestId("linear-team-select");
  await team.waitFor();
  assert.deepEqual(await team.locator("option").allTextContents(), ["開発（DEV）", "営業（SAL）"]);
  await team.selectOption("team-e2e-sales");
  await row.getByTestId("task-linear").click();
  await page.getByTestId("notice").filter({ hasText: "Linear に課題を作成しました（SAL-1）" }).waitFor();
  assert.equal(await row.getByTestId("task-linear").textContent(), "Linear に作成済み（SAL-1）");
  assert.equal(await row.getByTestId("task-linear").isDisabled(), true, "one issue per item");

  // A rule's Linear action: the teams to choose from, the chosen id stored.
  const saveLinearRule = async (name, choose) => {
    await openMain("?page=automation");
    await page.getByTestId("auto-rule-add").click();
    const chain = page.getByTestId("action-chain");
    await chain.locator('[data-action-type="webhook"]').getByTestId("action-remove").click();
    await chain.getByTestId("action-kind").selectOption("linear_issue");
    await chain.getByTestId("action-add").click();
    await choose(chain.locator('[data-action-type="linear_issue"]'));
    await page.getByTestId("auto-rule-name").fill(name);
    await page.getByTestId("auto-rule-save").click();
    await page.locator('[data-testid="auto-rule"]').filter({ hasText: name }).waitFor();
    const rules = (await invokeFromPage("get_automation_rules", {})).value;
    return JSON.parse(rules.find((r) => r.name === name).action_config).team_id;
  };
  assert.equal(await saveLinearRule("営業の課題", async (action) => {
    const select = action.getByTestId("linear-team-select");
    await select.waitFor();
    await select.selectOption("team-e2e-sales");
  }), "team-e2e-sales");

  // Without a key the list cannot be read: the page says so and the id is typed.
  assert.equal((await invokeFromPage("linear_disconnect", {})).error, undefined);
  assert.equal(await saveLinearRule("手入力の課題", async (action) => {
    await action.getByTestId("linear-teams-note").filter({ hasText: "チーム一覧を読み込めませんでした" }).waitFor();
    await action.getByTestId("action-team-id").fill("team-typed");
  }), "team-typed");
  await openMain("?page=tasks");
  await page.getByTestId("task-row").filter({ hasText: "Linear へ送るタスク" }).waitFor();
  assert.equal(await page.getByTestId("task-linear").count(), 0, "no Linear button without a key");
});

test("Google Drive: signing in through the browser, choosing the folder, then disconnecting", async () => {
  await openKeyed("?page=settings");
  const panel = keyed.getByTestId("gdrive");
  await panel.getByTestId("gdrive-status").filter({ hasText: "未接続" }).waitFor();
  await panel.getByTestId("gdrive-connect").click();
  const consent = (await panel.getByTestId("gdrive-url").textContent()).trim();
  // Asked too early, the page says the browser has not finished yet.
  await panel.getByTestId("gdrive-check").click();
  await keyed.getByTestId("error-banner").filter({ hasText: "まだ接続されていません" }).waitFor();
  // The browser: the consent page redirects to the program's own listener,
  // which answers once the tokens are stored.
  const redirect = await fetch(consent, { redirect: "manual" });
  const callback = redirect.headers.get("location");
  assert.match(callback, /^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback\?code=4%2F/);
  const landed = await fetch(callback);
  assert.equal(landed.status, 200);
  assert.ok((await landed.text()).includes("Google Drive に接続されました"));
  await panel.getByTestId("gdrive-check").click();
  await keyed.getByTestId("notice").filter({ hasText: "Google Drive に接続しました" }).waitFor();
  await panel.getByTestId("gdrive-status").filter({ hasText: "接続済み（保存先: マイドライブ）" }).waitFor();
  const choice = panel.getByTestId("gdrive-folder");
  // The folders are asked for once the status says connected: on a busy
  // machine the list comes after it.
  await choice.locator("option", { hasText: "議事録" }).waitFor({ state: "attached" });
  assert.deepEqual(await choice.locator("option").allTextContents(), ["Archive", "議事録"]);
  await choice.selectOption("e2e-folder-m");
  await panel.getByTestId("gdrive-save-folder").click();
  await panel.getByTestId("gdrive-status").filter({ hasText: "接続済み（保存先: 議事録）" }).waitFor();
  assert.deepEqual((await invokeKeyed("gdrive_status", {})).value,
    { connected: true, folder_name: "議事録", folder_id: "e2e-folder-m" });

  await panel.getByTestId("gdrive-disconnect").click();
  await keyed.getByTestId("confirm-ok").click();
  await panel.getByTestId("gdrive-status").filter({ hasText: "未接続" }).waitFor();
  assert.deepEqual((await invokeKeyed("gdrive_status", {})).value, { connected: false, folder_name: null, folder_id: null });
});

// The historical crawl answers as soon as it has started: the page shows
// where it is and the report once it ends, and a second start while one
// runs is refused in Japanese.
test("the benchmark page imports only a regular file chosen in the open dialog, and says in Japanese why it refuses a pipe", async () => {
  const csv = path.join(process.env.QUIL_E2E_TMP, "benchmark.csv");
  fs.rmSync(csv, { force: true });
  await new Promise((done, fail) => execFile("mkfifo", [csv], (e) => (e ? fail(e) : done())));
  try {
    await openKeyed("?page=benchmark");
    const before = (await invokeKeyed("benchmark_event_count", {})).value;
    await importChosenCsv(null);
    await keyed.getByTestId("error-banner").filter({ hasText: "CSV を取り込めませんでした: 通常のファイルではないため読み込めません" }).waitFor();
    assert.equal((await invokeKeyed("benchmark_event_count", {})).value, before);
    // Nor is a file the dialog never returned, whatever the page asks.
    const typed = await invokeKeyed("import_benchmark_csv", { csvPath: "/etc/passwd" });
    assert.match(typed.error, /ファイル選択ダイアログで選んだファイルだけ/);
  } finally {
    fs.rmSync(csv, { force: true });
  }
});

test("the benchmark page imports a CSV, reviews an event and deletes what failed review only after counting it", async () => {
  const csv = path.join(process.env.QUIL_E2E_TMP, "benchmark.csv");
  fs.writeFileSync(csv,
    "\ufeffdate,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,metric_value,metric_change,related_action_id\n" +
    "2024-03-01,frieren_s1,pv_release,action,E2E PV,\"二行の\n説明\",US,en,javascript:alert(1),1,,,,A1\n" +
    "2024-03-15,frieren_s1,views,metric,E2E views,d,US,en,https://e2e.example/2,0,views,120000,+20%,A1\n" +
    "2024-03-16,nobody_s1,reddit,reaction,Stranger,d,US,en,https://e2e.example/3,0,,,,A1\n");
  await openKeyed("?page=benchmark");
  await importChosenCsv("読み込み 3 件 ・ 追加 2 件 ・ 重複 0 件 ・ エラー 1 件");
  assert.match(await keyed.getByTestId("bench-import-error").textContent(), /^4 行目: ip_id が正しくありません/);
  await keyed.getByTestId("bench-count").filter({ hasText: /件/ }).waitFor();
  const item = keyed.getByTestId("bench-review-item").filter({ hasText: "E2E PV" });
  // An address that is no web address is shown as text, never as a link.
  assert.equal(await item.locator("a").count(), 0);
  await item.getByTestId("bench-review-mismatch").click();
  await keyed.getByTestId("bench-review-item").filter({ hasText: "E2E PV" }).waitFor({ state: "detached" });
  await keyed.getByTestId("bench-clean-dry-run").click();
  await keyed.getByTestId("bench-clean-count").filter({ hasText: "1 件が削除の対象です" }).waitFor();
  const before = (await invokeKeyed("benchmark_event_count", {})).value;
  await keyed.getByTestId("bench-clean-confirm").click();
  await keyed.getByTestId("notice").filter({ hasText: "1 件を削除しました" }).waitFor();
  assert.equal((await invokeKeyed("benchmark_event_count", {})).value, before - 1);
});

test("the benchmark page lists action-outcome pairs, labels the timeline and shows cached recommendations", async () => {
  const csv = path.join(process.env.QUIL_E2E_TMP, "benchmark.csv");
  fs.writeFileSync(csv,
    "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,metric_value,metric_change,related_action_id\n" +
    "2024-05-01,frieren_s1,broadcast_start,action,E2E TVアニメ第2期,d,US,en,https://e2e.example/s2,1,,,,E2\n" +
    "2024-05-15,frieren_s1,views,metric,E2E S2 views,d,US,en,https://e2e.example/s2v,0,views,90000,+5%,E2\n");
  // The page runs on the second quil, whose environment holds no Anthropic key.
  await openKeyed("?page=benchmark");
  const saved = await invokeKeyed("set_api_key", { name: "anthropic_api_key", value: "sk-ant-e2e-good" });
  assert.ok(!("error" in saved), saved.error);
  try {
    await importChosenCsv("追加 2 件");

    await keyed.getByTestId("bench-patterns-load").click();
    await keyed.getByTestId("bench-pattern").filter({ hasText: "E2E S2 views" }).filter({ hasText: "14 日後" }).waitFor();

    await keyed.getByTestId("bench-label-ip").fill("frieren_s1");
    await keyed.getByTestId("bench-label-rule").click();
    await keyed.getByTestId("notice").filter({ hasText: "件のラベルを保存しました" }).waitFor();
    await keyed.getByTestId("bench-event").filter({ hasText: "第2期 放送開始" }).waitFor();
    await keyed.getByTestId("bench-label-llm").click();
    await keyed.getByTestId("bench-event").filter({ hasText: "AI E2E TVアニメ第2期" }).waitFor();

    await keyed.getByTestId("bench-target-ip").fill("kaze_s1");
    await keyed.getByTestId("bench-target-status").fill("北米未展開");
    await keyed.getByTestId("bench-analyze").click();
    const rec = keyed.getByTestId("bench-recommendation").filter({ hasText: "1. ★★★ E2E 放送前 PV" });
    await rec.waitFor();
    // The model's address that is no web address is text, never a link.
    assert.deepEqual(await rec.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href"))), ["https://e2e.example/2"]);
    const stamp = await keyed.getByTestId("bench-analysis-generated").textContent();
    assert.match(stamp, /^kaze_s1 ・ 作成 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    // The same question again is answered from the cache: the same stamp.
    await keyed.getByTestId("bench-analyze").click();
    await keyed.getByTestId("bench-analysis-generated").filter({ hasText: stamp }).waitFor();
  } finally {
    await invokeKeyed("delete_api_key", { name: "anthropic_api_key" });
  }
});

test("the benchmark page refreshes a title's figures from its sources and lists the back-filled signals", async () => {
  const csv = path.join(process.env.QUIL_E2E_TMP, "benchmark.csv");
  fs.writeFileSync(csv,
    "date,ip_id,event_type,layer,title,description,country,language,source_url,is_official,metric_type,metric_value,metric_change,related_action_id\n" +
    `2024-04-01,oshi_no_ko_s1,reddit,reaction,E2E thread,d,US,en,${process.env.QUIL_E2E_FAKE_URL}/signals/rd/r/anime/comments/e2e1/post/,0,views,1,,R1\n` +
    "2024-04-02,oshi_no_ko_s1,news,reaction,E2E article,d,US,en,https://e2e.example/news,0,,,,R1\n" +
    "2024-04-03,oshi_no_ko_s1,pv,metric,E2E PV,d,US,en,https://www.youtube.com/watch?v=e2e,1,views,5,,R1\n");
  await openKeyed("?page=benchmark");
  await importChosenCsv("追加 3 件");
  await keyed.getByTestId("bench-refresh-ip").fill("oshi_no_ko_s1");
  await keyed.getByTestId("bench-refresh").click();
  // The post's score is written; the article and the video (no YouTube key here) are passed over.
  await keyed.getByTestId("bench-refresh-summary").filter({ hasText: "更新 1 件 ・ スキップ 2 件 ・ 失敗 0 件" }).waitFor();
  const events = (await invokeKeyed("list_benchmark_events", { ipId: "oshi_no_ko_s1" })).value;
  assert.deepEqual(events.map((e) => [e.metric_type, e.metric_value]), [["reddit_upvotes", 77], [null, null], ["views", 5]]);
  await keyed.getByTestId("bench-event").filter({ hasText: "reddit_upvotes 77" }).waitFor();
  await keyed.getByTestId("bench-sns-load").click();
  await keyed.getByTestId("bench-sns-signals").filter({ hasText: /取り込んだシグナルはありません|E2E/ }).waitFor();
});

// The portfolio's titles and figures are built-in samples: the page says
// so, and so does the one-pager it shows and saves (its ¥8.6億/年 too).
test("the portfolio page and its one-pager say their titles and figures are samples", async () => {
  await openKeyed("?page=ip");
  await keyed.getByTestId("ip-sample-note").filter({ hasText: "サンプルデータ" }).waitFor();
  assert.equal(await keyed.locator('[data-testid="view-ip"] h1 [data-testid="sample-badge"]').textContent(), "サンプル");
  await keyed.getByTestId("ip-export-make").click();
  const preview = keyed.getByTestId("ip-export-preview");
  await preview.filter({ hasText: "¥8.6億/年" }).waitFor();
  assert.match(await preview.textContent(), /^> \*\*サンプル\*\*: 作品名と数値は組み込みのサンプルデータです/);
});

// Keys typed in 設定 work at once, and what needs no model never asks for one.
test("keys typed in 設定 serve without a restart: a Sentinel watch needs none, a pack runs on the saved Gemini key, Google Drive signs in with the typed OAuth client", async () => {
  // This program started without any key.
  await openMain("?page=sentinel");
  await page.getByTestId("sentinel-topic").fill("E2E 鍵なしの監視");
  await page.getByTestId("sentinel-add").click();
  const watched = page.getByTestId("sentinel-watch").filter({ hasText: "E2E 鍵なしの監視" });
  await watched.getByTestId("sentinel-watch-state").filter({ hasText: "巡回中" }).waitFor();
  await watched.getByTestId("sentinel-watch-remove").click();
  await page.getByTestId("confirm-ok").click();
  await watched.waitFor({ state: "detached" });

  try {
    await openMain("?page=settings");
    await page.getByTestId("key-input-gemini_api_key").fill("e2e-gemini-key");
    await page.getByTestId("key-save-gemini_api_key").click();
    await page.getByTestId("key-status-gemini_api_key").filter({ hasText: "設定済み" }).waitFor();
    await openMain("?page=packs&pack=marketing");
    const blog = page.getByTestId("pack-action-generate_blog_post");
    await blog.getByTestId("pack-field-topic").fill("E2E 鍵を保存した直後");
    await blog.getByTestId("pack-run").click();
    await blog.getByTestId("pack-title").filter({ hasText: "E2E ブログ見出し" }).waitFor();
    await blog.getByTestId("pack-result-meta").filter({ hasText: "モデル gemini-2.5-flash" }).waitFor();
  } finally {
    await invokeFromPage("delete_api_key", { name: "gemini_api_key" });
  }

  const ids = ["google_calendar_client_id", "google_calendar_client_secret"];
  try {
    await openMain("?page=settings");
    const client = page.getByTestId("google-oauth-client");
    await client.getByTestId("google-oauth-hint").filter({ hasText: "デスクトップ アプリ" }).waitFor();
    const panel = page.getByTestId("gdrive");
    await panel.getByTestId("gdrive-status").filter({ hasText: "未接続" }).waitFor();
    await panel.getByTestId("gdrive-connect").click();
    await page.getByTestId("error-banner").filter({ hasText: "OAuth クライアント ID が設定されていません" }).waitFor();
    for (const [name, value] of [[ids[0], "typed-e2e.apps.googleusercontent.com"], [ids[1], "typed-e2e-secret"]]) {
      await client.getByTestId(`oauth-status-${name}`).filter({ hasText: "未設定" }).waitFor();
      await client.getByTestId(`oauth-input-${name}`).fill(value);
      await client.getByTestId(`oauth-save-${name}`).click();
      await client.getByTestId(`oauth-status-${name}`).filter({ hasText: "設定済み" }).waitFor();
      // Kept in the secret store, never shown back.
      assert.equal(await client.getByTestId(`oauth-input-${name}`).inputValue(), "");
      assert.ok(!(await client.textContent()).includes(value));
      if (name === ids[0]) {
        await panel.getByTestId("gdrive-connect").click();
        await page.getByTestId("error-banner").filter({ hasText: "OAuth クライアント シークレットが設定されていません" }).waitFor();
      }
    }
    await panel.getByTestId("gdrive-connect").click();
    const consent = (await panel.getByTestId("gdrive-url").textContent()).trim();
    assert.equal(new URL(consent).searchParams.get("client_id"), "typed-e2e.apps.googleusercontent.com");
    const redirect = await fetch(consent, { redirect: "manual" });
    const landed = await fetch(redirect.headers.get("location"));
    assert.equal(landed.status, 200);
    await panel.getByTestId("gdrive-check").click();
    await page.getByTestId("notice").filter({ hasText: "Google Drive に接続しました" }).waitFor();
    await panel.getByTestId("gdrive-status").filter({ hasText: "接続済み" }).waitFor();
    await panel.getByTestId("gdrive-disconnect").click();
    await page.getByTestId("confirm-ok").click();
    await panel.getByTestId("gdrive-status").filter({ hasText: "未接続" }).waitFor();
  } finally {
    for (const name of ids) await invokeFromPage("delete_api_key", { name });
  }
});

test("the portfolio page scores a title and saves the executive one-pager into Downloads", async () => {
  await openKeyed("?page=ip");
  await keyed.getByTestId("ip-health-mal_members").fill("300000");
  await keyed.getByTestId("ip-health-reddit_subs").fill("55000");
  await keyed.getByTestId("ip-health-has_official_x").check();
  await keyed.getByTestId("ip-health-has_official_youtube").check();
  await keyed.getByTestId("ip-health-cr_store_skus").fill("12");
  await keyed.getByTestId("ip-health-funko_pop_count").fill("2");
  await keyed.getByTestId("ip-health-has_apparel").check();
  await keyed.getByTestId("ip-health-benchmark_ratio").fill("0.5");
  await keyed.getByTestId("ip-health-threads_last_30d").fill("25");
  await keyed.getByTestId("ip-health-language_count").fill("3");
  await keyed.getByTestId("ip-health-compute").click();
  await keyed.getByTestId("ip-health-total").filter({ hasText: "56" }).waitFor();
  assert.match(await keyed.getByTestId("ip-health-urgency").textContent(), /良好.*公式アカウント/);
  await keyed.getByTestId("ip-history-row").filter({ hasText: "health_score" }).waitFor();
  await keyed.getByTestId("ip-export-make").click();
  await keyed.getByTestId("ip-export-preview").filter({ hasText: "## 今週の承認事項(1件)" }).waitFor();
  await keyed.getByTestId("ip-export-save").click();
  const notice = keyed.getByTestId("notice").filter({ hasText: "ダウンロードに保存しました: " });
  await notice.waitFor();
  const saved = (await notice.textContent()).replace("ダウンロードに保存しました: ", "");
  assert.match(saved, /\/Downloads\/executive-report-\d{4}-\d{2}-\d{2}\.md$/);
  assert.equal(fs.readFileSync(saved, "utf8"), await keyed.getByTestId("ip-export-preview").textContent());
});

// A watch made before sign-in stays on the Sentinel page after it, beside the user's own, and can be switched.
test("the Sentinel page keeps the watches made before sign-in after signing in", async () => {
  await openKeyed();
  const wasSignedIn = (await invokeKeyed("get_session", {})).value !== null;
  if (wasSignedIn) assert.equal((await invokeKeyed("sign_out", {})).error, undefined);
  await openKeyed("?page=sentinel");
  await keyed.getByTestId("sentinel-topic").fill("E2E サインイン前の作品");
  await keyed.getByTestId("sentinel-add").click();
  await keyed.getByTestId("sentinel-watch").filter({ hasText: "E2E サインイン前の作品" }).waitFor();

  assert.equal((await invokeKeyed("sign_in", { email: "e2e@example.com", password: "e2e-password" })).error, undefined);
  await openKeyed("?page=sentinel");
  await keyed.getByTestId("sentinel-topic").fill("E2E サインイン後の作品");
  await keyed.getByTestId("sentinel-add").click();
  await keyed.getByTestId("sentinel-watch").filter({ hasText: "E2E サインイン後の作品" }).waitFor();
  const before = keyed.getByTestId("sentinel-watch").filter({ hasText: "E2E サインイン前の作品" });
  await before.getByTestId("sentinel-watch-state").filter({ hasText: "巡回中" }).waitFor();
  await before.getByTestId("sentinel-watch-toggle").click();
  await before.getByTestId("sentinel-watch-state").filter({ hasText: "停止中" }).waitFor();

  const listed = (await invokeKeyed("sentinel_list_watches", { userId: "local" })).value;
  for (const topic of ["E2E サインイン前の作品", "E2E サインイン後の作品"]) {
    const w = listed.find((x) => x.topic === topic);
    assert.ok(w, topic);
    assert.equal((await invokeKeyed("sentinel_remove_watch", { userId: "local", watchId: w.id })).error, undefined);
  }
  if (!wasSignedIn) assert.equal((await invokeKeyed("sign_out", {})).error, undefined);
});

test("the Sentinel page adds a watch, crawls now, shows the triaged signals and the title's buzz", async () => {
  await openKeyed("?page=sentinel");
  await keyed.getByTestId("sentinel-topic").fill("E2E Frieren");
  await keyed.getByTestId("sentinel-add").click();
  const row = keyed.getByTestId("sentinel-watch").filter({ hasText: "E2E Frieren" });
  await row.getByTestId("sentinel-watch-state").filter({ hasText: "巡回中" }).waitFor();
  await keyed.getByTestId("sentinel-run-now").click();
  await keyed.getByTestId("sentinel-run-result").filter({ hasText: "新しいシグナル 2 件" }).waitFor();
  const trailer = keyed.getByTestId("sentinel-class-critical").getByTestId("sentinel-signal").filter({ hasText: "E2E Frieren Official Trailer" });
  await trailer.getByTestId("sentinel-signal-reason").filter({ hasText: "公式トレーラーまたはアナウンスと判定。\"news-en\" は影響の大きいシグナルです。" }).waitFor();
  await trailer.getByTestId("sentinel-signal-action").filter({ hasText: "推奨アクション: 公式アナウンスを確認。" }).waitFor();
  assert.equal(await trailer.locator('a[href="https://news.e2e.example/trailer"]').count(), 1);
  await keyed.getByTestId("sentinel-class-normal").getByTestId("sentinel-signal").filter({ hasText: "E2E Frieren cosplay gallery" })
    .getByTestId("sentinel-signal-reason").filter({ hasText: "派生 UGC" }).waitFor();

  // The title's buzz: today's two news mentions.
  await keyed.getByTestId("sentinel-buzz-ip").fill("e2e_frieren");
  await keyed.getByTestId("sentinel-buzz-topic").fill("E2E Frieren");
  await keyed.getByTestId("sentinel-buzz-aggregate").click();
  await keyed.getByTestId("notice").filter({ hasText: "1 日分のバズを集計しました" }).waitFor();
  await keyed.getByTestId("sentinel-buzz-row").filter({ hasText: "news-en" }).filter({ hasText: "2" }).waitFor();

  // Switched off, then removed after the confirmation.
  await row.getByTestId("sentinel-watch-toggle").click();
  await row.getByTestId("sentinel-watch-state").filter({ hasText: "停止中" }).waitFor();
  await row.getByTestId("sentinel-watch-remove").click();
  await keyed.getByTestId("confirm-ok").click();
  await row.waitFor({ state: "detached" });
  const left = (await invokeKeyed("sentinel_list_watches", { userId: "local" })).value;
  assert.equal(left.filter((w) => w.topic === "E2E Frieren").length, 0);
});

// ---- analysis packs ------------------------------------------------------------

// The title tracker: a buzz figure and a timeline event entered by hand, and the newest signals as the crawls stored them.
test("the Sentinel page records a buzz figure and a timeline event by hand, refuses bad ones in Japanese, and lists the newest signals", async () => {
  await openKeyed("?page=sentinel");
  // The signals of the crawl in the test before.
  await keyed.getByTestId("sentinel-recent").getByTestId("sentinel-recent-signal").filter({ hasText: "E2E Frieren Official Trailer" }).waitFor();
  const banner = keyed.getByTestId("error-banner");
  await keyed.getByTestId("sentinel-buzz-ip").fill("e2e_manual");
  await keyed.getByTestId("sentinel-manual-record").click();
  await banner.filter({ hasText: "言及数は 0 以上の整数で入力してください" }).waitFor();
  await keyed.getByTestId("sentinel-manual-source").fill("x_manual");
  await keyed.getByTestId("sentinel-manual-count").fill("42");
  await keyed.getByTestId("sentinel-manual-record").click();
  await keyed.getByTestId("notice").filter({ hasText: "バズを記録しました" }).waitFor();
  await keyed.getByTestId("sentinel-buzz-row").filter({ hasText: "x_manual" }).filter({ hasText: "42" }).waitFor();

  await keyed.getByTestId("sentinel-event-type").selectOption("pv_publish");
  await keyed.getByTestId("sentinel-event-title").fill("第2弾PV公開");
  await keyed.getByTestId("sentinel-event-url").fill("javascript:alert(1)");
  await keyed.getByTestId("sentinel-event-add").click();
  await banner.filter({ hasText: "出典 URL は http:// か https:// で始めてください" }).waitFor();
  await keyed.getByTestId("sentinel-event-url").fill("https://news.e2e.example/pv2");
  await keyed.getByTestId("sentinel-event-add").click();
  await keyed.getByTestId("notice").filter({ hasText: "イベントを追加しました" }).waitFor();
  const event = keyed.getByTestId("sentinel-event").filter({ hasText: "PV・トレーラー: 第2弾PV公開" });
  await event.waitFor();
  assert.equal(await event.locator('a[href="https://news.e2e.example/pv2"]').count(), 1);
  const stored = (await invokeKeyed("list_timeline_events", { userId: "local", ipId: "e2e_manual", fromDate: "2000-01-01", toDate: "2100-01-01" })).value;
  assert.deepEqual(stored.map((e) => [e.event_type, e.title]), [["pv_publish", "第2弾PV公開"]]);
});

test("packs: every pack is listed with its actions, and without a model key a run says where keys are set", async () => {
  await openMain("?page=packs");
  for (const id of ["marketing", "sales", "hr", "cs", "executive", "product", "alliance", "commerce"]) {
    await page.getByTestId(`pack-tab-${id}`).waitFor();
  }
  const form = page.getByTestId("pack-action-extract_intent_signals");
  await form.getByTestId("pack-field-meeting_id").selectOption("e2e-weekly");
  await form.getByTestId("pack-run").click();
  await page.getByTestId("error-banner").filter({ hasText: "API キーが設定されていません。設定 > API キー で登録してください。" }).waitFor();
  await page.getByTestId("pack-reserved").filter({ hasText: "crm_sync" }).waitFor();
  await page.getByTestId("pack-tab-cs").click();
  await page.getByTestId("pack-action-account_health").getByTestId("pack-field-lookback_days").waitFor();
  await page.getByTestId("pack-reserved").filter({ hasText: "predict_churn" }).waitFor();
});

// Without any model key, a pack's run and the personal agent's answers name
// the keys to set, as the other model calls do.
test("packs and insights: without a model key the message names the keys to set", async () => {
  const named = "Anthropic または Gemini の API キーが設定されていません。設定 > API キー で登録してください。";
  await openMain("?page=packs");
  const form = page.getByTestId("pack-action-extract_intent_signals");
  await form.getByTestId("pack-field-meeting_id").selectOption("e2e-weekly");
  await form.getByTestId("pack-run").click();
  await page.getByTestId("error-banner").filter({ hasText: `分析できませんでした: ${named}` }).waitFor();

  // The agent's refusal as the program gives it without a key (its kind is held in the agent's own test).
  const refuse = (route) => route.request().postDataJSON()?.cmd === "agent_weekly_review"
    ? route.fulfill({ json: { ok: false, error: "llm: no LLM provider available", kind: "not_configured" } })
    : route.fallback();
  await page.route("**/__quil/invoke", refuse);
  try {
    await openMain("?page=insights");
    await page.getByTestId("agent-weekly").click();
    await page.getByTestId("error-banner").filter({ hasText: `週次レビューを作成できませんでした: ${named}` }).waitFor();
  } finally {
    await page.unroute("**/__quil/invoke", refuse);
  }
  // The decision conflict check says in Japanese why it did not run.
  await page.getByTestId("detect-conflicts").click();
  const skipped = await page.getByTestId("decision-conflicts-skipped").textContent();
  assert.ok(["決定が 2 件以上そろうと、矛盾を確認できます", "矛盾の確認には Anthropic の API キーが必要です（設定 > API キー）"].includes(skipped), skipped);
});

test("packs: buying signals from a meeting's notes, then the same answer again from the cache", async () => {
  const packCalls = async () => (await (await fetch(`${process.env.QUIL_E2E_FAKE_URL}/__gemini/pack_calls`)).json()).calls;
  const before = await packCalls();
  await openKeyed("?page=packs&pack=sales");
  const form = keyed.getByTestId("pack-action-extract_intent_signals");
  await form.getByTestId("pack-field-meeting_id").selectOption("e2e-weekly");
  const run = async () => {
    await form.getByTestId("pack-run").click();
    await form.locator('[data-testid="pack-run"]:enabled').waitFor();
    await form.getByTestId("pack-signals").filter({ hasText: "BUDGET 「今週の予算と新規プロジェクトの進捗を確認した。」 確度 80%" }).waitFor();
    await form.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥1.0・品質 Standard・モデル gemini-2.5-flash" }).waitFor();
  };
  await run();
  assert.equal(await packCalls(), before + 1);
  await run();
  assert.equal(await packCalls(), before + 1, "answered from the cache");
  await form.getByTestId("pack-bypass").check();
  await run();
  assert.equal(await packCalls(), before + 2, "asked the model again");

  // No meeting of the keyed store lies within the last day: the empty brief, without a model call.
  await openKeyed("?page=packs&pack=executive");
  const brief = keyed.getByTestId("pack-action-daily_brief");
  await brief.getByTestId("pack-run").click();
  await brief.getByTestId("pack-result").filter({ hasText: "対象期間に議事録のある会議はありませんでした" }).waitFor();
  await brief.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥0.0・品質 Standard" }).waitFor();
  assert.equal(await packCalls(), before + 2);
});

test("packs: a blog draft from the marketing pack, and a title's trends shown with its cover image", async () => {
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
  await openKeyed("?page=packs&pack=marketing");
  await keyed.route("https://cdn.myanimelist.net/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body: png }));
  try {
    const blog = keyed.getByTestId("pack-action-generate_blog_post");
    await blog.getByTestId("pack-field-topic").fill("E2E 夏の販促");
    await blog.getByTestId("pack-run").click();
    await blog.getByTestId("pack-title").filter({ hasText: "E2E ブログ見出し" }).waitFor();
    await blog.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥1.7・品質 Standard・モデル gemini-2.5-flash" }).waitFor();

    const trends = keyed.getByTestId("pack-action-detect_trends");
    await trends.getByTestId("pack-field-topic").fill("E2E Cover Title");
    await trends.getByTestId("pack-run").click();
    await trends.getByTestId("pack-markdown").filter({ hasText: "0 件のシグナル" }).waitFor();
    await trends.getByTestId("pack-vertical-used").filter({ hasText: "使用なし" }).waitFor();
    const cover = trends.getByTestId("pack-cover-image");
    await cover.waitFor();
    assert.equal(await cover.getAttribute("src"), "https://cdn.myanimelist.net/images/anime/e2e-cover.jpg");
    await keyed.waitForFunction(() => document.querySelector('[data-testid="pack-cover-image"]')?.naturalWidth > 0);

    // The forms of the other marketing actions are there, in Japanese.
    await keyed.getByTestId("pack-action-competitor_research").getByTestId("pack-field-urls").waitFor();
    await keyed.getByTestId("pack-action-brand_risk_sentinel").getByTestId("pack-field-lookback_days").waitFor();
    await keyed.getByTestId("pack-action-extract_campaign_insights").getByTestId("pack-field-meeting_id").waitFor();
  } finally {
    await keyed.unroute("https://cdn.myanimelist.net/**");
  }
});

test("packs: a competitor page watched afresh each run, and a meeting's campaign insights", async () => {
  await openKeyed("?page=packs&pack=marketing");
  const watch = keyed.getByTestId("pack-action-competitor_research");
  assert.equal(await watch.getByTestId("pack-bypass").isChecked(), true);
  await watch.getByTestId("pack-field-competitor_name").fill("E2E Rival");
  await watch.getByTestId("pack-field-urls").fill(`${fakeUrl}/e2e-competitor/pricing`);
  await watch.getByTestId("pack-run").click();
  await watch.getByTestId("pack-competitor-summary").filter({ hasText: "1 URL を初回 baseline 化。次回以降から差分検知が始まる。" }).waitFor();
  await watch.getByTestId("pack-run").click();
  await watch.getByTestId("pack-competitor-summary").filter({ hasText: "1 件の変化を検知。" }).waitFor();
  const change = watch.getByTestId("pack-changes");
  await change.filter({ hasText: "[価格・重要度 高] E2E 値上げ" }).waitFor();
  await change.filter({ hasText: "旧: 「月額 1,000 円」 → 新: 「月額 1,500 円」" }).waitFor();
  await watch.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥2.0・品質 Standard・モデル gemini-2.5-flash" }).waitFor();

  const insights = keyed.getByTestId("pack-action-extract_campaign_insights");
  await insights.getByTestId("pack-field-meeting_id").selectOption("e2e-weekly");
  await insights.getByTestId("pack-run").click();
  const list = insights.getByTestId("pack-insights");
  await list.filter({ hasText: "METRIC E2E 予算の確認" }).waitFor();
  await list.filter({ hasText: "次のアクション: E2E 見積もりを比較する" }).waitFor();
});

test("packs: a launch playbook and the sales-to-buzz correlation from the marketing tab", async () => {
  await openKeyed("?page=packs&pack=marketing");
  const playbook = keyed.getByTestId("pack-action-strategic_playbook_generate");
  await playbook.getByTestId("pack-field-target_ip").fill("E2E Frieren");
  await playbook.getByTestId("pack-run").click();
  await playbook.getByTestId("pack-playbook-conditions").filter({ hasText: "E2E Frieren・人気度 medium・権利者 multiple・pre_broadcast" }).waitFor();
  await playbook.getByTestId("pack-timeline").filter({ hasText: "T-6ヶ月・公式SNS（優先度 high） 英語版 PV を公開" }).waitFor();
  await playbook.getByTestId("pack-scenario").filter({ hasText: "予算制約 SNS に絞る" }).waitFor();
  await playbook.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥40.0・品質 Gold" }).waitFor();

  // Six Mondays of sales and no signal of the title: weeks, but no coefficient.
  const correlation = keyed.getByTestId("pack-action-time_series_correlation");
  await correlation.getByTestId("pack-field-target_ip").fill("E2E 売上だけの作品");
  await correlation.getByTestId("pack-field-sales_csv").fill(
    "date,sales\n2024-01-01,10\n2024-01-08,30\n2024-01-15,20\n2024-01-22,50\n2024-01-29,40\n2024-02-05,60\n");
  await correlation.getByTestId("pack-run").click();
  await correlation.getByTestId("pack-correlation-weeks").filter({ hasText: "E2E 売上だけの作品・6 週" }).waitFor();
  await correlation.getByTestId("pack-best-lag").filter({ hasText: "相関を計算できませんでした" }).waitFor();
  await correlation.getByTestId("pack-correlation-summary").filter({ hasText: "相関は見られません" }).waitFor();
  await correlation.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥30.0・品質 Gold" }).waitFor();

  // The weekly pulse of a watch that has collected nothing yet.
  const watch = (await invokeKeyed("sentinel_add_watch", { userId: "local", vertical: "anime-ip", topic: "E2E パルスの作品" })).value;
  const pulse = keyed.getByTestId("pack-action-weekly_pulse_report");
  await pulse.getByTestId("pack-bypass").check();
  await pulse.getByTestId("pack-run").click();
  await pulse.getByTestId("pack-pulses").filter({ hasText: "E2E パルスの作品" }).filter({ hasText: "安定" }).waitFor();
  await pulse.getByTestId("pack-movers").filter({ hasText: "大きな動きはありません" }).waitFor();
  await pulse.getByTestId("pack-markdown").filter({ hasText: "# 週次パルス" }).waitFor();
  await pulse.getByTestId("pack-result-meta").filter({ hasText: "推定コスト ¥30.0・品質 Gold" }).waitFor();
  await invokeKeyed("sentinel_remove_watch", { userId: "local", watchId: watch.id });

  // Too few rows: the action's own words.
  await correlation.getByTestId("pack-field-sales_csv").fill("2024-01-01,10\n");
  await correlation.getByTestId("pack-run").click();
  await keyed.getByTestId("error-banner").filter({ hasText: "売上データが 1 件未満" }).waitFor();
});

// A count that is not the file's own would leave a part unrun, or run none.
// The historical crawl waits on its sources for over a minute: it is a
// part of its own, which starts first and mostly waits.
nextPart();

test("benchmark: the historical crawl shows its progress and report, and a second start while it runs is refused in Japanese", async () => {
  await openKeyed("?page=benchmark");
  const button = keyed.getByTestId("bench-crawl");
  const progress = keyed.getByTestId("bench-crawl-progress");
  await button.click();
  // The first step's event: the crawl is under way.
  await progress.filter({ hasText: /^\d+\/\d+ / }).waitFor();
  assert.equal(await button.isDisabled(), true);
  const again = await invokeKeyed("crawl_historical_sns", {});
  assert.equal(again.error, "過去の SNS の取り込みはすでに実行中です。終わるまでお待ちください");
  assert.equal(await keyed.evaluate(() => window.quil.invoke("crawl_historical_sns", {}).catch((e) => e.kind)), "busy");
  await keyed.getByTestId("bench-crawl-summary").waitFor({ timeout: 180000 });
  assert.match(await keyed.getByTestId("bench-crawl-summary").textContent(), /^取得 \d+ 件 ・ 追加 \d+ 件$/);
  assert.equal(await progress.textContent(), "完了しました");
  assert.equal(await keyed.getByTestId("bench-crawl-ip").count(), 6);
  assert.equal(await button.isDisabled(), false);
});

// The benchmark page reads the file chosen in the program's open dialog
// (the second quil's answers with QUIL_E2E_TMP/benchmark.csv), and only if
// it is a regular file: a named pipe put there is refused in Japanese.
async function importChosenCsv(expected) {
  await keyed.getByTestId("bench-csv-choose").click();
  await keyed.getByTestId("bench-csv-file").filter({ hasText: path.join(process.env.QUIL_E2E_TMP, "benchmark.csv") }).waitFor();
  await keyed.getByTestId("bench-import").click();
  if (expected) await keyed.getByTestId("bench-import-summary").filter({ hasText: expected }).waitFor();
}

if (shard && shard.count !== part) {
  throw new Error(`QUIL_E2E_SHARD=${shard.asked}: the pages are cut into ${part} parts, not ${shard.count}`);
}

// Every part checks the pages it opened.
nodeTest("no page raised an error or broke the security policy", () => {
  assert.deepEqual(pageErrors, []);
});

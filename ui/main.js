// The main window: a sidebar and one view at a time. The view lives in the
// address (?page=...&id=...), so reloading or going back shows the same one.
import { invoke, listen } from "./quil-api.js";
import { flushEdits, h, hideMessage, placeView, showError } from "./lib/dom.js";
import { renderMeetings } from "./views/meetings.js";
import { renderMeeting } from "./views/meeting.js";
import { renderSearch } from "./views/search.js";
import { renderMinutesSearch } from "./views/minutes-search.js";
import { renderEntities } from "./views/entities.js";
import { renderAsk } from "./views/ask.js";
import { renderTrash } from "./views/trash.js";
import { renderSettings } from "./views/settings.js";
import { renderTasks } from "./views/tasks.js";
import { renderToday } from "./views/today.js";
import { renderRewards } from "./views/rewards.js";
import { renderInsights } from "./views/insights.js";
import { renderAutomation } from "./views/automation.js";
import { renderTranslation } from "./views/translation.js";
import { renderKnowledge } from "./views/knowledge.js";
import { renderDashboard } from "./views/dashboard.js";
import { renderIpPortfolio } from "./views/ip-portfolio.js";
import { renderBenchmark } from "./views/benchmark.js";
import { renderSentinel } from "./views/sentinel.js";
import { renderSentinelCloud, watchCloudInvitations } from "./views/sentinel-cloud.js";
import { renderTeam } from "./views/team.js";
import { renderSharedMeeting } from "./views/shared-meeting.js";
import { renderWorkspaces } from "./views/workspaces.js";
import { renderPacks } from "./views/packs.js";
import { showKeyMissingBanner } from "./views/encryption.js";
import { showCrashNotice } from "./views/crash-notice.js";
import { mountRecorder } from "./views/recorder.js";
import { mountMeetingPrompt } from "./views/meeting-prompt.js";
import { eventMeetingId, trackProgress } from "./lib/progress.js";
import { startSession } from "./lib/session.js";
import { reapplyVoiceTypingSettings } from "./views/voice-typing.js";
import { openCardDialog, participantList } from "./views/workflow-cards.js";

const VIEWS = {
  meetings: renderMeetings,
  meeting: renderMeeting,
  search: renderSearch,
  minutes: renderMinutesSearch,
  people: renderEntities,
  ask: renderAsk,
  trash: renderTrash,
  settings: renderSettings,
  tasks: renderTasks,
  today: renderToday,
  rewards: renderRewards,
  insights: renderInsights,
  automation: renderAutomation,
  translation: renderTranslation,
  knowledge: renderKnowledge,
  dashboard: renderDashboard,
  ip: renderIpPortfolio,
  benchmark: renderBenchmark,
  sentinel: renderSentinel,
  cloud: renderSentinelCloud,
  team: renderTeam,
  shared: renderSharedMeeting,
  workspaces: renderWorkspaces,
  packs: renderPacks,
};

const view = document.getElementById("view");
let rendering = 0;

function currentRoute() {
  const params = new URLSearchParams(location.search);
  const page = params.get("page");
  return { page: page in VIEWS ? page : "meetings", params };
}

async function render() {
  const { page, params } = currentRoute();
  const turn = ++rendering;
  // What was typed in the view being replaced is saved before it goes, and
  // before the new view reads the store (commands on the store keep their
  // order).
  flushEdits();
  hideMessage();
  for (const item of document.querySelectorAll(".nav-item")) {
    const active =
      item.dataset.page === page || (page === "meeting" && item.dataset.page === "meetings") || ((page === "shared" || page === "workspaces") && item.dataset.page === "team");
    item.classList.toggle("active", active);
    if (active) {
      item.setAttribute("aria-current", "page");
      revealNavItem(item);
    } else {
      item.removeAttribute("aria-current");
    }
  }
  const container = h("section", { class: `view view-${page}`, "data-testid": `view-${page}` });
  // A view drawn again while its field is typed in stays in sight, taking
  // the keys, until the new one has that field.
  const place = placeView(view, container);
  try {
    await VIEWS[page](container, params, { go, isCurrent: () => turn === rendering });
  } catch (e) {
    if (turn === rendering) showError("画面を表示できませんでした", String(e));
  } finally {
    if (turn === rendering) place();
  }
}

// Switches the view: go("meeting", {id}) and so on.
export function go(page, params = {}) {
  const query = new URLSearchParams({ page, ...params });
  history.pushState(null, "", `${location.pathname}?${query}`);
  render();
}

// ---- the sidebar's entries ------------------------------------------------------

const navList = document.getElementById("nav-list");
const navItems = () => [...navList.querySelectorAll("a.nav-item")];

// Scrolls the sidebar's list, and only it, so that the entry is wholly in
// sight; an entry already in sight stays where it is.
function revealNavItem(item) {
  const list = navList.getBoundingClientRect();
  const box = item.getBoundingClientRect();
  if (box.top < list.top) navList.scrollTop -= list.top - box.top;
  else if (box.bottom > list.bottom) navList.scrollTop += box.bottom - list.bottom;
}

// Collapsed, the sidebar shows icons only: each entry names its page in a
// tooltip and to assistive technology.
for (const item of navItems()) {
  const name = item.querySelector(".nav-label")?.textContent ?? "";
  item.title = name;
  item.setAttribute("aria-label", name);
}

// Up and down arrows (and Home, End) move the focus between the entries;
// Tab reaches them too, and Enter opens the focused one.
navList.addEventListener("keydown", (e) => {
  const items = navItems();
  const at = items.indexOf(document.activeElement);
  if (at < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
  const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[e.key];
  if (next === undefined) return;
  e.preventDefault();
  const target = items[Math.max(0, Math.min(items.length - 1, next))];
  target.focus();
  revealNavItem(target);
});

document.addEventListener("click", (e) => {
  const item = e.target instanceof Element ? e.target.closest("a.nav-item") : null;
  if (!item || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey) return;
  e.preventDefault();
  go(item.dataset.page);
});

window.addEventListener("popstate", render);

// The tray and the window commands ask for a page by name.
// "settings-calendar" (the tray's 「カレンダーを接続…」) opens the settings
// at their calendar section.
const NAVIGATE = {
  home: ["meetings"],
  settings: ["settings"],
  "settings-feedback": ["settings"],
  "settings-calendar": ["settings", { section: "calendar" }],
  dictionary: ["settings"],
};
listen("navigate", (name) => {
  // A notification about one meeting opens it: "meeting:<id>".
  if (typeof name === "string" && name.startsWith("meeting:")) return go("meeting", { id: name.slice(8) });
  const target = Object.hasOwn(NAVIGATE, name) ? NAVIGATE[name] : null;
  if (target) go(...target);
});

// A recording that starts or ends, and every step of its processing,
// changes the list and the meeting's own view. The pipeline's events carry
// the meeting id, or {meetingId, code, message} when processing failed.
const MEETING_EVENTS = [
  "recording://started",
  "recording://stopped",
  "pipeline://started",
  "pipeline://transcribed",
  "pipeline://notes-ready",
  "pipeline://notes-failed",
];
// The stage is noted before the view is drawn again, so the view shows it;
// the run's last event makes the view read the meeting afresh.
for (const event of MEETING_EVENTS) {
  listen(event, (payload) => {
    trackProgress(event, payload);
    const { page, params } = currentRoute();
    const meetingId = eventMeetingId(payload);
    if (page === "meetings" || (page === "meeting" && meetingId && params.get("id") === meetingId)) render();
  });
}

// Five seconds after a meeting's notes are ready, its follow-up cards are
// offered; a later meeting's replaces an open dialog. A meeting without
// cards (no notes) closes the dialog as soon as it has loaded.
const CARD_DIALOG_DELAY_MS = 5000;
let closeCardDialog = null;
listen("pipeline://notes-ready", (payload) => {
  const meetingId = eventMeetingId(payload);
  if (!meetingId) return;
  setTimeout(async () => {
    let meeting = null;
    try {
      meeting = await invoke("get_meeting", { meetingId });
    } catch {
      // The cards still come; only the pattern learning lacks the title.
    }
    closeCardDialog?.();
    const close = openCardDialog({
      meetingId,
      meetingTitle: meeting?.title ?? "",
      participants: participantList(meeting?.participants),
      onClose: () => {
        if (closeCardDialog === close) closeCardDialog = null;
      },
      onOpenSettings: (section = "notion") => go("settings", { section }),
    });
    closeCardDialog = close;
  }, CARD_DIALOG_DELAY_MS);
});

// ---- look and layout preferences ----------------------------------------------

export function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === "light" || theme === "dark" ? theme : "system";
}

function applySidebar(collapsed) {
  document.getElementById("app").classList.toggle("collapsed", collapsed);
  const button = document.getElementById("collapse");
  button.textContent = collapsed ? "›" : "‹";
  button.title = collapsed ? "サイドバーを開く" : "サイドバーを折りたたむ";
}

document.getElementById("collapse").addEventListener("click", async () => {
  const collapsed = !document.getElementById("app").classList.contains("collapsed");
  applySidebar(collapsed);
  try {
    await invoke("update_preference", { key: "sidebar_collapsed", value: JSON.stringify(collapsed) });
  } catch (e) {
    showError("設定を保存できませんでした", e);
  }
});

invoke("get_preferences")
  .then((prefs) => {
    applyTheme(prefs.theme);
    applySidebar(Boolean(prefs.sidebar_collapsed));
  })
  .catch(() => {
    // The defaults stand; the settings view reports the failure when opened.
  });

watchCloudInvitations();
startSession();
// Voice typing's choices live in the backend until it exits; the page keeps them.
reapplyVoiceTypingSettings();
render();
showKeyMissingBanner();
showCrashNotice();
mountRecorder(document.getElementById("recorder"), document.getElementById("auto-stop"));
mountMeetingPrompt(document.getElementById("meeting-prompt"));

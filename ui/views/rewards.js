// Rewards: the companion's level and experience, the pilgrimage's progress
// towards the current shrine's seal stamp, the stamps collected and the
// whole catalogue. Stamps are drawn here as vermilion seals in a Japanese
// font; no picture of a real seal is used.
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDay } from "../lib/format.js";

const KINDS = { kon: ["狐", "こん"], koma: ["狛犬", "こま"], toki: ["鶏", "とき"] };

function seal(shrine, collected) {
  return h(
    "div",
    { class: `seal seal-${shrine.sealStyle ?? "maru"}${collected ? " collected" : ""}`, "data-testid": "seal", "aria-label": `${shrine.name ?? shrine.shrineName} の御朱印` },
    h("span", { class: "seal-name" }, shrine.name ?? shrine.shrineName),
  );
}

// A progress bar; its width is set through the style object, which the
// page's security policy allows (a style attribute would not be).
function meter(percent) {
  const fillBar = h("div", { class: "meter-fill" });
  fillBar.style.width = `${Math.max(0, Math.min(100, percent))}%`;
  return h("div", { class: "meter", role: "progressbar", "aria-valuenow": percent, "aria-valuemin": 0, "aria-valuemax": 100 }, fillBar);
}

function companionPanel(companion, onChanged) {
  const [kindName] = KINDS[companion.kind] ?? [companion.kind];
  const percent = Math.min(100, Math.round((companion.xpIntoLevel / companion.xpForNext) * 100));
  const choose = async (kind) => {
    try {
      await invoke("set_companion_kind", { kind });
      showNotice(`相棒を${KINDS[kind][0]}にしました`);
    } catch (e) {
      showError("相棒を変更できませんでした", e);
    }
    await onChanged();
  };
  return h(
    "section",
    { class: "panel", "data-testid": "companion" },
    h("h2", {}, "相棒"),
    h("div", { class: "reward-line" },
      h("span", { class: "companion-kind", "data-testid": "companion-kind" }, kindName),
      h("span", { "data-testid": "companion-level" }, `レベル ${companion.level}`),
      h("span", { class: "muted", "data-testid": "companion-xp" }, `経験値 ${companion.xp}`)),
    meter(percent),
    h("p", { class: "muted" }, `次のレベルまで ${companion.xpForNext - companion.xpIntoLevel}`),
    h("div", { class: "button-row" },
      Object.entries(KINDS).map(([kind, [label]]) =>
        h("button", { class: kind === companion.kind ? "btn primary" : "btn", "data-testid": `companion-${kind}`, onclick: () => choose(kind) }, label))),
  );
}

function pilgrimagePanel(state) {
  const current = state.currentShrine;
  return h(
    "section",
    { class: "panel", "data-testid": "pilgrimage" },
    h("h2", {}, "巡礼"),
    state.pilgrimageComplete
      ? h("p", { "data-testid": "pilgrimage-complete" }, `${state.totalShrines} 社すべての御朱印を集めました。`)
      : current
        ? h("p", { "data-testid": "pilgrimage-current" }, `${current.name}（${current.prefecture}）への参道: あと ${state.remainingToSeal} タスクで御朱印`)
        : h("p", { class: "muted" }, "巡る神社がありません。"),
    meter(state.progress),
    h("p", { class: "muted", "data-testid": "pilgrimage-counts" },
      `御朱印 ${state.collectedCount} / ${state.totalShrines} ・ これまでに清めたタスク ${state.purifiedSteps}`),
  );
}

function collectionPanel(goshuin) {
  return h(
    "section",
    { class: "panel", "data-testid": "goshuin" },
    h("h2", {}, "御朱印帳"),
    goshuin.length
      ? h("div", { class: "seal-grid" }, goshuin.map((g) =>
        h("a", { class: "seal-card", href: g.mapsUrl, target: "_blank", rel: "noopener", "data-testid": "goshuin-entry" },
          seal(g, true), h("div", {}, g.shrineName), h("div", { class: "muted" }, formatDay(g.awardedAt)))))
      : h("p", { class: "empty", "data-testid": "goshuin-empty" }, "タスクを 5 つ完了すると、最初の御朱印がいただけます。"),
  );
}

function cataloguePanel(shrines) {
  return h(
    "section",
    { class: "panel", "data-testid": "shrines" },
    h("h2", {}, "神社"),
    h("div", { class: "seal-grid" }, shrines.map((s) =>
      h("a", { class: "seal-card", href: s.mapsUrl, target: "_blank", rel: "noopener", "data-testid": "shrine" },
        seal(s, s.collected), h("div", {}, s.name), h("div", { class: "muted" }, `${s.prefecture} ・ ${s.deity}`)))),
  );
}

export async function renderRewards(root, _params, { isCurrent }) {
  async function load() {
    let companion, state, goshuin, shrines;
    try {
      [companion, state, goshuin, shrines] = await Promise.all([
        invoke("get_companion"), invoke("get_pilgrimage_state"), invoke("get_goshuin"), invoke("get_shrines"),
      ]);
    } catch (e) {
      if (isCurrent()) showError("ご褒美を読み込めませんでした", e);
      return;
    }
    if (!isCurrent()) return;
    fill(
      root,
      h("header", { class: "view-header" }, h("h1", {}, "ご褒美")),
      companionPanel(companion, load),
      pilgrimagePanel(state),
      collectionPanel(goshuin),
      cataloguePanel(shrines),
    );
  }
  await load();
}

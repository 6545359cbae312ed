// Today: the open items in the order to tackle them. The user's own order
// comes first, then the language model's ranking with its one-line reason,
// then the rest by deadline.
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { taskRow } from "./tasks.js";

function ordered(items, priorities) {
  const byId = new Map(priorities.map((p) => [p.action_item_id, p]));
  const key = (item) => {
    const p = byId.get(item.id);
    return [p?.user_rank ?? Infinity, p?.ai_rank ?? Infinity];
  };
  return items
    .map((item, index) => ({ item, index, key: key(item) }))
    .sort((a, b) => a.key[0] - b.key[0] || a.key[1] - b.key[1] || a.index - b.index)
    .map(({ item }) => ({ item, reason: byId.get(item.id)?.reason ?? null }));
}

export async function renderToday(root, _params, { isCurrent }) {
  const list = h("div", { class: "task-list", "data-testid": "today-list" });
  const rankButton = h("button", { class: "btn primary", "data-testid": "prioritize", onclick: rank }, "AI で並べ替え");
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "今日やること"), h("div", { class: "header-actions" }, rankButton)),
    h("p", { class: "muted" }, "未完了のタスクを、今日取りかかる順に並べます。↑↓ で自分の順番を決められます。"),
    list,
  );
  let shown = [];

  async function rank() {
    rankButton.disabled = true;
    rankButton.textContent = "並べ替え中…";
    try {
      await invoke("prioritize_today_actions");
      showNotice("今日の順番を更新しました");
    } catch (e) {
      showError("並べ替えできませんでした", e);
    }
    rankButton.disabled = false;
    rankButton.textContent = "AI で並べ替え";
    await load();
  }

  async function move(index, step) {
    const target = index + step;
    if (target < 0 || target >= shown.length) return;
    const order = shown.map(({ item }) => item.id);
    [order[index], order[target]] = [order[target], order[index]];
    try {
      for (let i = 0; i < order.length; i++) await invoke("set_task_user_rank", { actionItemId: order[i], rank: i });
    } catch (e) {
      showError("順番を保存できませんでした", e);
    }
    await load();
  }

  async function load() {
    let items;
    let priorities;
    try {
      [items, priorities] = await Promise.all([invoke("get_action_items"), invoke("get_task_priorities")]);
    } catch (e) {
      if (isCurrent()) showError("今日のタスクを読み込めませんでした", e);
      return;
    }
    if (!isCurrent()) return;
    shown = ordered(items.filter((item) => !item.done), priorities);
    if (!shown.length) {
      fill(list, h("p", { class: "empty", "data-testid": "today-empty" }, "未完了のタスクはありません。"));
      return;
    }
    fill(list, shown.map(({ item, reason }, index) => taskRow(item, load, [
      reason ? h("span", { class: "task-reason muted", "data-testid": "task-reason" }, reason) : null,
      h("button", { class: "icon-btn", "data-testid": "rank-up", "aria-label": "上へ", onclick: () => move(index, -1) }, "↑"),
      h("button", { class: "icon-btn", "data-testid": "rank-down", "aria-label": "下へ", onclick: () => move(index, 1) }, "↓"),
    ])));
  }

  await load();
}

// People and companies: everyone and everything the notes of the meetings
// name, most mentioned first. One entry (?page=people&id=...) shows its
// other names, the meetings that name it, the e-mail domains of a
// company's attendees, and merges another entry into it.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";

const KINDS = {
  person: "人物",
  company: "企業",
  project: "プロジェクト",
  product: "製品",
  technology: "技術",
};
const LIMIT = 200;

function kindLabel(kind) {
  return KINDS[kind] ?? kind;
}

function entityRow(entity, go) {
  return h(
    "a",
    {
      class: "meeting-row entity-row",
      href: `?${new URLSearchParams({ page: "people", id: entity.id })}`,
      "data-testid": "entity-row",
      "data-entity-id": entity.id,
      onclick: (e) => {
        e.preventDefault();
        go("people", { id: entity.id });
      },
    },
    h(
      "div",
      { class: "meeting-main" },
      h("div", { class: "meeting-title", "data-testid": "entity-name" }, entity.name),
      h("div", { class: "meeting-meta muted" }, `${kindLabel(entity.entity_type)} · 最終 ${formatDate(entity.last_seen)}`),
    ),
    h("span", { class: "badge", "data-testid": "entity-count" }, `${entity.mention_count} 回`),
  );
}

async function renderList(root, params, { go, isCurrent }) {
  const kind = params.get("kind") || "";
  const entities = await invoke("cmd_get_top_entities", { limit: LIMIT });
  if (!isCurrent()) return;
  const shown = kind ? entities.filter((e) => e.entity_type === kind) : entities;
  const tabs = h(
    "div",
    { class: "button-row view-tabs", role: "tablist" },
    [["", "すべて"], ...Object.entries(KINDS)].map(([value, label]) =>
      h("button", { class: value === kind ? "btn primary" : "btn", "data-testid": `entity-kind-${value || "all"}`, onclick: () => go("people", value ? { kind: value } : {}) }, label),
    ),
  );
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "人物・企業")),
    tabs,
    shown.length
      ? h("div", { "data-testid": "entity-list" }, shown.map((e) => entityRow(e, go)))
      : h("p", { class: "empty", "data-testid": "entity-empty" }, "議事録に登場した人物や企業はまだありません。"),
  );
}

async function renderEntity(root, id, { go, isCurrent }) {
  const [all, aliases, meetingIds] = await Promise.all([
    invoke("cmd_get_top_entities", { limit: LIMIT }),
    invoke("cmd_get_entity_aliases", { entityId: id }),
    invoke("cmd_get_meeting_ids_for_entity", { entityId: id }),
  ]);
  if (!isCurrent()) return;
  const entity = all.find((e) => e.id === id);
  if (!entity) {
    fill(
      root,
      h("header", { class: "view-header" }, h("h1", {}, "人物・企業")),
      h("p", { class: "empty" }, "この項目は見つかりませんでした（統合された可能性があります）。"),
    );
    return;
  }
  const reload = () => go("people", { id });

  const aliasInput = h("input", { type: "text", "data-testid": "alias-input", placeholder: "別名（例: 略称、ブランド名）", "aria-label": "別名" });
  const aliasForm = h(
    "form",
    {
      class: "setting-row",
      onsubmit: async (e) => {
        e.preventDefault();
        try {
          await invoke("cmd_add_entity_alias", { entityId: id, alias: aliasInput.value });
          showNotice("別名を追加しました");
          reload();
        } catch (err) {
          showError("別名を追加できませんでした", err);
        }
      },
    },
    aliasInput,
    h("button", { class: "btn primary", type: "submit", "data-testid": "alias-add" }, "追加"),
  );
  const aliasList = aliases.length
    ? h(
        "div",
        { "data-testid": "alias-list" },
        aliases.map((alias) =>
          h(
            "div",
            { class: "setting-row" },
            h("span", {}, alias),
            h("button", {
              class: "btn danger subtle",
              "data-testid": "alias-remove",
              "aria-label": `別名「${alias}」を削除`,
              onclick: async () => {
                try {
                  await invoke("cmd_remove_entity_alias", { entityId: id, alias });
                  reload();
                } catch (err) {
                  showError("別名を削除できませんでした", err);
                }
              },
            }, "削除"),
          ),
        ),
      )
    : h("p", { class: "muted" }, "別名はありません。");

  const others = all.filter((e) => e.id !== id);
  const mergeSelect = h(
    "select",
    { "data-testid": "merge-select", "aria-label": "統合する項目" },
    h("option", { value: "" }, "統合する項目を選ぶ"),
    others.map((e) => h("option", { value: e.id }, `${e.name}（${kindLabel(e.entity_type)}）`)),
  );
  const mergeButton = h("button", {
    class: "btn danger",
    "data-testid": "merge-submit",
    onclick: async () => {
      const other = others.find((e) => e.id === mergeSelect.value);
      if (!other) return;
      if (!(await confirmDialog(`「${other.name}」を「${entity.name}」に統合します。「${other.name}」は別名として残り、元に戻せません。`, "統合する", true))) return;
      try {
        await invoke("cmd_merge_entities", { primaryId: id, secondaryId: other.id });
        showNotice("統合しました");
        reload();
      } catch (err) {
        showError("統合できませんでした", err);
      }
    },
  }, "統合");

  const sections = [
    h("header", { class: "meeting-header" },
      h("button", { class: "link-btn", "data-testid": "back", onclick: () => go("people") }, "‹ 人物・企業"),
      h("div", { class: "meeting-heading" }, h("h1", { "data-testid": "entity-title" }, entity.name)),
      h("div", { class: "meeting-meta muted" }, `${kindLabel(entity.entity_type)} · ${entity.mention_count} 回 · 初出 ${formatDate(entity.first_seen)}`)),
    h("section", { class: "panel", "data-testid": "entity-aliases" }, h("h2", {}, "別名"), aliasList, aliasForm),
    h("section", { class: "panel", "data-testid": "entity-meetings" }, h("h2", {}, "登場したミーティング"),
      meetingIds.length
        ? h("div", {}, meetingIds.map((meetingId) =>
            h("div", { class: "setting-row" }, h("a", { class: "link-btn", href: `?${new URLSearchParams({ page: "meeting", id: meetingId })}`, "data-testid": "entity-meeting",
              onclick: (e) => { e.preventDefault(); go("meeting", { id: meetingId }); } }, meetingId))))
        : h("p", { class: "muted" }, "ありません。")),
  ];
  if (entity.entity_type === "company") {
    const domains = await invoke("cmd_get_company_domains", { entityId: id });
    if (!isCurrent()) return;
    sections.push(h("section", { class: "panel", "data-testid": "entity-domains" }, h("h2", {}, "参加者のメールドメイン"),
      domains.length ? h("div", {}, domains.map((d) => h("div", { class: "setting-row" }, d))) : h("p", { class: "muted" }, "ありません。")));
  }
  sections.push(h("section", { class: "panel", "data-testid": "entity-merge" }, h("h2", {}, "統合"),
    h("p", { class: "muted" }, "同じ人物や企業が別の名前で登録されているときは、ここに統合できます。"),
    h("div", { class: "setting-row" }, mergeSelect, mergeButton)));
  fill(root, sections);
}

export async function renderEntities(root, params, ctx) {
  const id = params.get("id");
  if (id) return renderEntity(root, id, ctx);
  return renderList(root, params, ctx);
}

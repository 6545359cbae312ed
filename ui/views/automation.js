// Automation: rules that act on every finished meeting they match (a
// signed webhook, a Slack post, a Notion page, CRM records, Linear issues,
// a team share), their condition trees and action chains, the run log,
// and running one rule over chosen past meetings.
import { invoke, listen } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { explainError, failureError } from "../lib/errors.js";
import { formatDate, meetingTitle } from "../lib/format.js";
import { isAutomationRule, saveRule } from "../lib/rule-kinds.js";
import { linearTeamChoice } from "./work-tool-settings.js";

// ---- conditions ----------------------------------------------------------------

const LEAF_FIELDS = [
  { field: "tag", label: "タグ", needsValue: true },
  { field: "meeting_type", label: "会議の種類", needsValue: true },
  { field: "title_contains", label: "タイトルに含む", needsValue: true },
  { field: "external_meeting", label: "社外の参加者", needsValue: false },
  { field: "participant_email", label: "参加者のメール", needsValue: true },
  { field: "participant_domain", label: "参加者のドメイン", needsValue: true },
];

const leafField = (field) => LEAF_FIELDS.find((f) => f.field === field);
const newGroup = (op = "and", children = []) => ({ kind: "group", op, children });
const newLeaf = (field = "tag", value = "") => ({ kind: "leaf", field, value });

// The stored tree (objects or [op, conditions] / [field, value] pairs) as
// the editor's model; throws on anything else.
function readConditionNode(value) {
  if (Array.isArray(value) && value.length === 2) {
    if (Array.isArray(value[1])) return newGroup(String(value[0]), value[1].map(readConditionNode));
    return newLeaf(String(value[0]), String(value[1] ?? ""));
  }
  if (value && typeof value === "object" && !Array.isArray(value)) {
    if ("field" in value) return newLeaf(String(value.field), String(value.value ?? ""));
    const children = value.conditions ?? [];
    if (!Array.isArray(children)) throw new Error("conditions");
    return newGroup(value.op === "or" ? "or" : "and", children.map(readConditionNode));
  }
  throw new Error("node");
}

// {tree, unreadable}: an empty AND group for a blank or unreadable text.
function readConditions(text) {
  if (!text || text.trim() === "") return { tree: newGroup(), unreadable: false };
  try {
    const tree = readConditionNode(JSON.parse(text));
    if (tree.kind !== "group") throw new Error("root");
    return { tree, unreadable: false };
  } catch {
    return { tree: newGroup(), unreadable: true };
  }
}

function conditionNodeJson(node) {
  if (node.kind === "leaf") {
    return leafField(node.field)?.needsValue === false ? { field: node.field } : { field: node.field, value: node.value.trim() };
  }
  return { op: node.op, conditions: node.children.map(conditionNodeJson) };
}

// The text to store: blank when nothing is tested (every meeting matches).
function conditionsText(tree) {
  return tree.children.length === 0 ? "" : JSON.stringify(conditionNodeJson(tree));
}

// The first fault of the tree in Japanese, or null.
function conditionFault(node, isRoot = true) {
  if (node.kind === "leaf") {
    const def = leafField(node.field);
    if (!def) return `未対応の条件です: ${node.field}`;
    if (def.needsValue && node.value.trim() === "") return `条件「${def.label}」の値を入力してください`;
    return null;
  }
  if (!isRoot && node.children.length === 0) return "空のグループがあります。条件を追加するか、グループを削除してください";
  for (const child of node.children) {
    const fault = conditionFault(child, false);
    if (fault) return fault;
  }
  return null;
}

function conditionEditor(tree) {
  const root = h("div", { class: "cond-tree", "data-testid": "cond-tree" });
  const redraw = () => fill(root, groupView(tree, null));
  const groupView = (group, parent) => {
    const op = h(
      "select",
      { "data-testid": "cond-op", "aria-label": "条件のつなぎ方" },
      h("option", { value: "and" }, "すべてを満たす（AND）"),
      h("option", { value: "or" }, "いずれかを満たす（OR）"),
    );
    op.value = group.op === "or" ? "or" : "and";
    op.addEventListener("change", () => (group.op = op.value));
    const add = (node) => {
      group.children.push(node);
      redraw();
    };
    return h(
      "div",
      { class: "cond-group", "data-testid": "cond-group" },
      h(
        "div",
        { class: "cond-group-head" },
        op,
        parent
          ? h("button", {
              class: "link-btn",
              "data-testid": "cond-remove-group",
              onclick: () => {
                parent.children.splice(parent.children.indexOf(group), 1);
                redraw();
              },
            }, "グループを削除")
          : null,
      ),
      group.children.length
        ? h("ul", { class: "cond-children" }, group.children.map((child) =>
            h("li", {}, child.kind === "group" ? groupView(child, group) : leafView(child, group))))
        : h("p", { class: "muted" }, parent ? "条件がありません" : "条件なし（すべての会議に一致）"),
      h(
        "div",
        { class: "button-row" },
        h("button", { class: "btn", "data-testid": "cond-add-leaf", onclick: () => add(newLeaf()) }, "条件を追加"),
        h("button", { class: "btn", "data-testid": "cond-add-group", onclick: () => add(newGroup()) }, "グループを追加"),
      ),
    );
  };
  const leafView = (leaf, parent) => {
    const field = h(
      "select",
      { "data-testid": "cond-field", "aria-label": "条件の種類" },
      LEAF_FIELDS.map((f) => h("option", { value: f.field }, f.label)),
    );
    if (!leafField(leaf.field)) field.append(h("option", { value: leaf.field }, leaf.field));
    field.value = leaf.field;
    const value = h("input", { type: "text", value: leaf.value, "data-testid": "cond-value", "aria-label": "条件の値" });
    const showValue = () => (value.hidden = leafField(leaf.field)?.needsValue === false);
    showValue();
    field.addEventListener("change", () => {
      leaf.field = field.value;
      showValue();
    });
    value.addEventListener("input", () => (leaf.value = value.value));
    return h(
      "div",
      { class: "cond-leaf", "data-testid": "cond-leaf" },
      field,
      value,
      h("button", {
        class: "link-btn",
        "data-testid": "cond-remove-leaf",
        onclick: () => {
          parent.children.splice(parent.children.indexOf(leaf), 1);
          redraw();
        },
      }, "削除"),
    );
  };
  redraw();
  return root;
}

// ---- actions ------------------------------------------------------------------

const ACTION_TYPES = [
  { type: "webhook", label: "Webhook を送信", fields: [["url", "URL"], ["secret", "シークレット"]], required: ["url", "secret"] },
  { type: "slack_post", label: "Slack に投稿", fields: [["prefix", "先頭に付ける文（任意）"]], required: [] },
  { type: "notion_post", label: "Notion に投稿", fields: [], required: [] },
  { type: "hubspot_log", label: "HubSpot に記録", fields: [], required: [] },
  { type: "salesforce_log", label: "Salesforce に記録", fields: [], required: [] },
  { type: "linear_issue", label: "Linear に課題を作成", fields: [["team_id", "チーム ID"]], required: ["team_id"] },
  { type: "share_to_workspace", label: "チームに共有", fields: [["workspace_id", "ワークスペース ID"]], required: ["workspace_id"] },
];

const actionDef = (type) => ACTION_TYPES.find((a) => a.type === type);

function readConfig(text) {
  try {
    const value = JSON.parse(text || "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// The rule's chain as the editor's model: [{type, config}], the stored
// first action first. Actions this page does not edit (an insight) keep
// their configuration text untouched in `raw`.
function readActions(rule) {
  const toAction = (type, text) => (actionDef(type) ? { type, config: readConfig(text) } : { type, raw: text || "{}" });
  const chain = [toAction(rule.action_type || "insight", rule.action_config)];
  try {
    const items = JSON.parse((rule.actions_json || "").trim() || "[]");
    if (Array.isArray(items)) {
      for (const item of items) {
        if (Array.isArray(item)) chain.push(toAction(String(item[0]), item[1]));
        else if (item && typeof item.action_type === "string") chain.push(toAction(item.action_type, item.action_config));
      }
    }
  } catch {
    // The run ignores an unreadable list as well.
  }
  return chain;
}

const actionConfigText = (action) => action.raw ?? JSON.stringify(action.config);

// A saved webhook's secret lives in the secret store, named by its
// configuration's secret_ref: left empty, the saved one stays.
const hasSavedSecret = (action) => typeof action.config?.secret_ref === "string" && action.config.secret_ref !== "";

function actionFault(action) {
  const def = actionDef(action.type);
  if (!def) return null;
  const keptSecret = (key) => key === "secret" && hasSavedSecret(action);
  const missing = def.required.filter((key) => !keptSecret(key) && String(action.config[key] ?? "").trim() === "");
  return missing.length ? `「${def.label}」の${missing.map((k) => def.fields.find((f) => f[0] === k)[1]).join("と")}を入力してください` : null;
}

function webhookTools(action, inputs) {
  const result = h("span", { class: "webhook-test-result", "data-testid": "webhook-test-result" });
  const generate = async () => {
    try {
      const secret = await invoke("generate_webhook_secret");
      action.config.secret = secret;
      inputs.secret.value = secret;
    } catch (e) {
      showError("シークレットを生成できませんでした", e);
    }
  };
  const test = async (e) => {
    const button = e.currentTarget;
    button.disabled = true;
    result.className = "webhook-test-result muted";
    fill(result, "送信しています…");
    try {
      await invoke("automation_test_webhook", { url: inputs.url.value, secret: inputs.secret.value });
      result.className = "webhook-test-result ok";
      result.dataset.outcome = "ok";
      fill(result, "テスト送信に成功しました");
    } catch (err) {
      result.className = "webhook-test-result error";
      result.dataset.outcome = "error";
      fill(result, `テスト送信に失敗しました: ${explainError(err)}`);
    } finally {
      button.disabled = false;
    }
  };
  // A retry sends the very same bytes and signature: only the receiver can
  // tell it from a replay, by what the body names.
  const help = h("p", { class: "muted", "data-testid": "webhook-help" },
    "本文の HMAC-SHA256 署名（16 進）は X-Signature ヘッダーに入ります。送信に失敗すると同じ本文と署名のまま一度だけ再送するため、" +
    "受信側では meeting.id と generated_at の組で重複を除いてください（同じ組が二度届いたら二度目は無視します）。" +
    "トークンを含む URL はシークレットとして保存され、保存後は「…」で表示されます。");
  return h(
    "div",
    {},
    help,
    h(
      "div",
      { class: "button-row" },
      h("button", { class: "btn", "data-testid": "webhook-generate-secret", onclick: generate }, "シークレットを生成"),
      h("button", { class: "btn", "data-testid": "webhook-test", onclick: test }, "テスト送信"),
      result,
    ),
  );
}

function actionEditor(actions) {
  const root = h("div", { class: "action-chain", "data-testid": "action-chain" });
  const redraw = () => {
    const rows = actions.map((action, index) => {
      const def = actionDef(action.type);
      const remove = h("button", {
        class: "link-btn",
        "data-testid": "action-remove",
        onclick: () => {
          actions.splice(index, 1);
          redraw();
        },
      }, "削除");
      if (!def) {
        return h("li", { class: "action", "data-testid": "action", "data-action-type": action.type },
          h("span", { class: "muted" }, action.type === "insight" ? "インサイトの抽出（インサイトの画面で編集）" : `未対応のアクション: ${action.type}`));
      }
      const inputs = {};
      const fields = def.fields.map(([key, label]) => {
        const input = h("input", {
          type: "text",
          value: String(action.config[key] ?? ""),
          "data-testid": `action-${key.replace("_", "-")}`,
          "aria-label": label,
        });
        if (key === "secret" && hasSavedSecret(action)) input.placeholder = "保存済み（変えるときだけ入力）";
        input.addEventListener("input", () => (action.config[key] = input.value));
        inputs[key] = input;
        if (action.type === "linear_issue" && key === "team_id") {
          return h("label", {}, label, linearTeamChoice(input, (id) => (action.config[key] = id)));
        }
        return h("label", {}, label, input);
      });
      return h(
        "li",
        { class: "action", "data-testid": "action", "data-action-type": action.type },
        h("div", { class: "action-head" }, h("strong", {}, `${index + 1}. ${def.label}`), remove),
        fields,
        action.type === "webhook" ? webhookTools(action, inputs) : null,
      );
    });
    const kind = h("select", { "data-testid": "action-kind", "aria-label": "追加するアクション" },
      ACTION_TYPES.map((a) => h("option", { value: a.type }, a.label)));
    fill(
      root,
      rows.length ? h("ol", { class: "actions" }, rows) : h("p", { class: "muted" }, "アクションがありません"),
      h("div", { class: "button-row" }, kind,
        h("button", { class: "btn", "data-testid": "action-add", onclick: () => {
          actions.push({ type: kind.value, config: {} });
          redraw();
        } }, "アクションを追加")),
    );
  };
  redraw();
  return root;
}

// ---- the rule editor ---------------------------------------------------------------

function ruleEditor(rule, onSaved) {
  const name = h("input", { type: "text", value: rule?.name ?? "", "data-testid": "auto-rule-name", "aria-label": "ルール名" });
  const filter = h("input", { type: "text", value: rule?.meeting_type_filter ?? "", "data-testid": "auto-rule-filter", "aria-label": "対象の会議" });
  const { tree, unreadable } = readConditions(rule?.conditions_json ?? "");
  const actions = rule ? readActions(rule) : [{ type: "webhook", config: {} }];
  const save = async () => {
    const fault =
      (name.value.trim() === "" ? "ルール名を入力してください" : null) ??
      conditionFault(tree) ??
      (actions.some((a) => a.type !== "insight") ? null : "アクションを1つ以上追加してください") ??
      actions.map(actionFault).find(Boolean) ??
      null;
    if (fault) {
      showError("ルールを保存できませんでした", fault);
      return;
    }
    const [first, ...rest] = actions;
    const payload = {
      id: rule?.id ?? "",
      name: name.value.trim(),
      prompt: rule?.prompt ?? "",
      meeting_type_filter: filter.value.trim(),
      enabled: rule?.enabled ?? true,
      action_type: first.type,
      action_config: actionConfigText(first),
      conditions_json: conditionsText(tree),
      actions_json: rest.length ? JSON.stringify(rest.map((a) => ({ action_type: a.type, action_config: actionConfigText(a) }))) : "",
    };
    await saveRule(payload, onSaved);
  };
  return h(
    "div",
    { class: "rule-form", "data-testid": "auto-rule-form" },
    h("label", {}, "ルール名", name),
    h("label", {}, "対象の会議（タグ・種類・タイトルに含む語。空欄ですべて）", filter),
    h("h3", {}, "条件"),
    unreadable ? h("p", { class: "muted", "data-testid": "cond-unreadable" }, "保存されている条件を読み取れませんでした。このままではどの会議にも一致しません。") : null,
    conditionEditor(tree),
    h("h3", {}, "アクション（上から順に実行）"),
    actionEditor(actions),
    h("div", { class: "button-row" }, h("button", { class: "btn primary", onclick: save, "data-testid": "auto-rule-save" }, "保存")),
    rule?.id ? publishPanel(rule) : null,
  );
}

// ---- rules shared through a team workspace -------------------------------------------

const SCOPES = [
  ["shared", "共有（各メンバーが自分で有効にする）"],
  ["enforced", "必須（メンバー全員で有効になる）"],
];

// Publishing a saved rule to a cloud workspace the user administers; the
// first such workspace and "shared" come preselected. What is published is
// what the rule does; a webhook's signing secret stays on this machine.
function publishPanel(rule) {
  const panel = h("div", { "data-testid": "auto-rule-publish" });
  (async () => {
    let workspaces;
    try {
      workspaces = (await invoke("cloud_list_workspaces")).filter((w) => w.role === "owner" || w.role === "admin");
    } catch {
      return;
    }
    if (!workspaces.length) return;
    const target = h("select", { "data-testid": "auto-publish-workspace", "aria-label": "公開先のワークスペース" },
      workspaces.map((w) => h("option", { value: w.id }, w.name || w.id)));
    const scope = h("select", { "data-testid": "auto-publish-scope", "aria-label": "公開の種類" },
      SCOPES.map(([value, label]) => h("option", { value }, label)));
    target.value = workspaces[0].id;
    scope.value = "shared";
    const publish = async () => {
      try {
        await invoke("team_share_automation_rule", { ruleId: rule.id, workspaceId: target.value, scope: scope.value });
        showNotice("ルールをワークスペースに公開しました");
      } catch (e) {
        showError("ルールを公開できませんでした", explainError(e));
      }
    };
    fill(panel,
      h("h3", {}, "チームに公開"),
      h("p", { class: "muted" }, "Webhook の署名シークレットは公開されません。受け取ったメンバーがそれぞれ設定します。"),
      h("div", { class: "button-row" }, target, scope, h("button", { class: "btn", "data-testid": "auto-publish", onclick: publish }, "公開")));
  })();
  return panel;
}

// The scope of every local rule mirrored from the first workspace's rules,
// by local id, after mirroring them; null when nothing can have been
// mirrored (no team, or its workspaces could not be listed: signed out,
// offline), an empty map when the pull or the links failed. The links are
// read once the pull is done, so the rules it mirrored for the first time
// are marked (an enforced one locked on) the first time they show.
async function teamMarks() {
  let workspaces;
  try {
    workspaces = await invoke("cloud_list_workspaces");
  } catch {
    return null;
  }
  if (!workspaces.length) return null;
  try {
    const rows = await invoke("team_pull_workspace_automations", { workspaceId: workspaces[0].id });
    const links = await invoke("team_list_local_rule_links");
    const scopes = new Map(rows.map((r) => [r.id, r.scope]));
    return new Map(links.filter((l) => scopes.has(l.workspace_rule_id)).map((l) => [l.local_id, scopes.get(l.workspace_rule_id)]));
  } catch {
    return new Map();
  }
}

// Rules from the team that would send meetings out, waiting for this user.
function approvalsPanel(pending, refresh) {
  if (!pending.length) return null;
  const items = pending.map((rule) => {
    const secret = rule.needs_webhook_secret
      ? h("input", { type: "password", placeholder: "Webhook の署名シークレット", "data-testid": "auto-approval-secret", "aria-label": "Webhook の署名シークレット" })
      : null;
    const approve = async () => {
      try {
        await invoke("automation_approve_rule", { ruleId: rule.rule_id, fingerprint: rule.fingerprint, webhookSecret: secret ? secret.value : null });
        showNotice(`「${rule.name}」を承認しました`);
      } catch (e) {
        showError("ルールを承認できませんでした", explainError(e));
      }
      await refresh();
    };
    return h("li", { class: "rule", "data-testid": "auto-approval", "data-rule-id": rule.rule_id },
      h("strong", {}, rule.name),
      h("p", { class: "muted", "data-testid": "auto-approval-actions" },
        `送り先: ${rule.actions.map((a) => (a.destination ? `${a.action_type} (${a.destination})` : a.action_type)).join("、")}`),
      h("div", { class: "button-row" }, secret, h("button", { class: "btn primary", "data-testid": "auto-approve", onclick: approve }, "承認する")));
  });
  return h("section", { class: "panel", "data-testid": "automation-approvals" },
    h("h2", {}, "承認待ちのチームのルール"),
    h("p", { class: "muted" }, "チームから共有されたこれらのルールは会議の内容を外部に送ります。送り先を確かめて承認するまで実行されません。内容が変わると再び承認が必要です。"),
    h("ul", { class: "rules" }, items));
}

// ---- retroactive runs ---------------------------------------------------------------

const OUTCOME = {
  applied: "適用しました",
  skipped_no_match: "条件に一致しないためスキップ",
  skipped_duplicate: "実行済みのためスキップ",
  skipped_no_notes: "議事録がないためスキップ",
  skipped_disabled: "ルールが無効のためスキップ",
  skipped_nothing_written: "対象なし（何も書き込みませんでした）",
  error: "エラー",
};

// The run log's statuses: a run whose actions wrote nothing is no success.
const RUN_STATUS = {
  ok: { text: "成功", cls: "run-ok" },
  nothing: { text: "対象なし（何も書き込みませんでした）", cls: "run-nothing" },
};

function retroactivePanel(rule, onRunDone) {
  const panel = h("div", { class: "retro", "data-testid": "retro-panel" });
  const results = h("div", { "data-testid": "retro-results" });
  const selected = new Set();
  let meetings = [];
  const search = h("input", { type: "search", "data-testid": "retro-search", "aria-label": "会議を絞り込む", placeholder: "タイトル・参加者で絞り込む" });
  const list = h("ul", { class: "retro-meetings" });
  const titleOf = new Map();
  const drawList = () => {
    const words = search.value.trim().toLowerCase();
    const shown = meetings.filter((m) => words === "" || `${meetingTitle(m)} ${m.participants ?? ""}`.toLowerCase().includes(words));
    fill(list, shown.length ? shown.map((m) => {
      const box = h("input", { type: "checkbox", class: "switch", checked: selected.has(m.id), "aria-label": meetingTitle(m) });
      box.addEventListener("change", () => (box.checked ? selected.add(m.id) : selected.delete(m.id)));
      return h("li", { "data-testid": "retro-meeting", "data-meeting-id": m.id },
        h("label", {}, box, ` ${meetingTitle(m)}`, h("span", { class: "muted" }, ` ${formatDate(m.date || m.created_at)}`)));
    }) : h("li", { class: "muted" }, "該当する会議はありません"));
  };
  search.addEventListener("input", drawList);
  const run = async (e) => {
    if (selected.size === 0) {
      showError("実行できませんでした", "会議を選んでください");
      return;
    }
    const button = e.currentTarget;
    button.disabled = true;
    fill(results, h("p", { class: "muted", "data-testid": "retro-progress" }, "実行しています…"));
    // The call answers as soon as the run has started; how far it is and
    // its outcome come as events. Listening first: a short run may end
    // before the answer is in.
    let runId = null;
    const early = [];
    const stops = [];
    const finish = () => {
      for (const stop of stops) stop();
      button.disabled = false;
    };
    const onProgress = (p) => {
      if (!p || p.runId !== runId) return;
      const line = results.querySelector('[data-testid="retro-progress"]');
      if (line) line.textContent = `実行しています… ${p.done}/${p.total} 件`;
    };
    const onDone = async (p) => {
      if (!p || p.runId !== runId) return;
      finish();
      const out = p.summary;
      fill(
        results,
        h("p", { "data-testid": "retro-summary" }, `適用 ${out.applied}件 ・ スキップ ${out.skipped}件 ・ エラー ${out.errors}件`),
        h("ul", { class: "retro-outcomes" }, out.results.map((r) =>
          h("li", { "data-testid": "retro-result", "data-meeting-id": r.meeting_id, "data-status": r.status },
            h("strong", {}, titleOf.get(r.meeting_id) ?? r.meeting_id), `: ${OUTCOME[r.status] ?? r.status}`,
            r.detail ? h("span", { class: "muted" }, `（${r.detail}）`) : null))),
      );
      await onRunDone();
    };
    try {
      stops.push(await listen("automation://retroactive-progress", (p) => (runId === null ? early.push(["progress", p]) : onProgress(p))));
      stops.push(await listen("automation://retroactive-done", (p) => (runId === null ? early.push(["done", p]) : onDone(p))));
      const started = await invoke("run_automation_retroactive", { ruleId: rule.id, meetingIds: [...selected] });
      runId = started.runId;
      for (const [kind, p] of early.splice(0)) await (kind === "done" ? onDone(p) : onProgress(p));
    } catch (err) {
      finish();
      fill(results);
      showError("過去の会議に実行できませんでした", err);
    }
  };
  fill(panel, h("p", { class: "muted" }, "会議を読み込んでいます…"));
  invoke("get_meetings")
    .then((all) => {
      meetings = all;
      for (const m of all) titleOf.set(m.id, meetingTitle(m));
      fill(
        panel,
        h("h3", {}, `「${rule.name}」を過去の会議に実行`),
        h("p", { class: "muted" }, "一度実行した会議には二度実行しません。"),
        search,
        list,
        h("div", { class: "button-row" }, h("button", { class: "btn primary", "data-testid": "retro-run", onclick: run }, "実行")),
        results,
      );
      drawList();
    })
    .catch((e) => {
      fill(panel);
      showError("会議を読み込めませんでした", e);
    });
  return panel;
}

// ---- panels -----------------------------------------------------------------------

function rulesPanel(rules, refresh, refreshRuns, marks = new Map(), waiting = new Set()) {
  const list = rules.filter(isAutomationRule).map((rule) => {
    const scope = marks.get(rule.id);
    const toggle = h("input", { type: "checkbox", class: "switch", checked: rule.enabled, disabled: scope === "enforced", "data-testid": "auto-rule-enabled", "aria-label": `${rule.name} を有効にする` });
    toggle.addEventListener("change", async () => {
      try {
        await invoke("toggle_automation_rule", { id: rule.id, enabled: toggle.checked });
      } catch (e) {
        showError("ルールを切り替えられませんでした", e);
      }
      await refresh();
    });
    const area = h("div", {});
    return h(
      "li",
      { class: "rule", "data-testid": "auto-rule", "data-rule-id": rule.id },
      h("label", { class: "rule-head" }, toggle, h("strong", {}, rule.name),
        scope === "enforced" ? h("span", { class: "badge", "data-testid": "auto-rule-enforced", title: "チームで必須のルールです" }, "🔒 チーム必須") : null,
        scope !== undefined && scope !== "enforced" ? h("span", { class: "badge", "data-testid": "auto-rule-team", title: "チームから共有されたルールです" }, "チーム") : null,
        waiting.has(rule.id) ? h("span", { class: "badge status-processing", "data-testid": "auto-rule-waiting" }, "承認待ち") : null),
      h("div", { class: "button-row" },
        h("button", { class: "btn", "data-testid": "auto-rule-edit", onclick: () => fill(area, ruleEditor(rule, refresh)) }, "編集"),
        h("button", { class: "btn", "data-testid": "auto-rule-retro", onclick: () => fill(area, retroactivePanel(rule, refreshRuns)) }, "過去の会議に実行")),
      area,
    );
  });
  const adding = h("div", {});
  return h(
    "section",
    { class: "panel", "data-testid": "automation-rules" },
    h("h2", {}, "自動化ルール"),
    h("p", { class: "muted" }, "会議の議事録ができるたびに、条件に一致した有効なルールのアクションを実行します。"),
    list.length ? h("ul", { class: "rules" }, list) : h("p", { class: "muted" }, "ルールはまだありません"),
    h("button", { class: "btn", "data-testid": "auto-rule-add", onclick: () => fill(adding, ruleEditor(null, refresh)) }, "ルールを追加"),
    adding,
  );
}

function runLogPanel(runs) {
  // Newest first, whatever order the rows came in.
  const rows = [...runs].sort((a, b) => Date.parse(b.run_at) - Date.parse(a.run_at));
  return h(
    "section",
    { class: "panel", "data-testid": "automation-runs" },
    h("h2", {}, "実行履歴"),
    rows.length
      ? h("table", { class: "run-log" },
          h("thead", {}, h("tr", {}, h("th", {}, "ルール"), h("th", {}, "会議"), h("th", {}, "日時"), h("th", {}, "結果"))),
          h("tbody", {}, rows.map((r) =>
            h("tr", { "data-testid": "automation-run", "data-status": r.status },
              h("td", {}, r.rule_name),
              h("td", {}, meetingTitle(r)),
              h("td", {}, formatDate(r.run_at)),
              RUN_STATUS[r.status]
                ? h("td", { class: RUN_STATUS[r.status].cls }, RUN_STATUS[r.status].text)
                // A failed run says why by its kind when the pointer rests on it.
                : h("td", { class: "run-failed", "data-kind": r.kind ?? "other", title: explainError(failureError({ kind: r.kind })) }, "失敗")))))
      : h("p", { class: "muted" }, "まだ実行されていません"),
  );
}

export async function renderAutomation(container, _params, { isCurrent }) {
  const runsPanel = h("div", {});
  // A run over past meetings redraws only the log, so its outcomes stay in view.
  const refreshRuns = async () => {
    let panel;
    try {
      panel = runLogPanel(await invoke("list_automation_runs", { limit: 100 }));
    } catch (e) {
      panel = h("section", { class: "panel" }, h("h2", {}, "実行履歴"), h("p", { class: "muted" }, `読み込めませんでした: ${e}`));
    }
    if (isCurrent()) fill(runsPanel, panel);
  };
  let marks = new Map();
  const refresh = async () => {
    const [rules, pending] = await Promise.all([
      invoke("get_automation_rules"),
      invoke("automation_pending_approvals").catch(() => []),
    ]);
    if (!isCurrent()) return;
    fill(container, h("div", { class: "view-header" }, h("h1", {}, "自動化")),
      approvalsPanel(pending, refresh),
      rulesPanel(rules, refresh, refreshRuns, marks, new Set(pending.map((p) => p.rule_id))), runsPanel);
  };
  // The team's rules are mirrored when the list opens; the list shows at
  // once and is marked (and shows new mirrors) when that is done.
  // Without a team (or signed out, or offline) the list stands as drawn,
  // and so does a panel opened in it meanwhile (a second drawing would
  // close it under the pointer).
  const marking = teamMarks().then(async (found) => {
    if (found === null) return;
    marks = found;
    if (isCurrent()) await refresh();
  });
  await Promise.all([refresh(), refreshRuns()]);
  await marking;
}

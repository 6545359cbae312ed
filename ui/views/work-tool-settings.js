// Settings > 連携 > Linear, HubSpot and Salesforce: type the credential and
// connect (it is tested before anything is stored), see whether the tool is
// connected, test the connection, disconnect. The automation rules' actions
// "Linear に課題を作成", "HubSpot に記録" and "Salesforce に記録" use these
// connections.
import { errorKind, invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { fallbackError, kindError } from "../lib/errors.js";

// The tools' own refusals are Japanese already and shown as they came; the
// generic sentences point at the API key settings, which do not hold these.
// A tool that is down or answers oddly is said by kind even where its text
// is Japanese: that text quotes the tool's own (English) answer.
const TOOL_STATE_KINDS = new Set(["service_down", "service_failed", "payment_required"]);
export function toolError(name, error) {
  const sentences = {
    network: `${name} につながりませんでした。ネットワークを確認してください。`,
    not_configured: `${name} に接続されていません。`,
    service_down: `${name} が一時的に利用できません。時間をおいて再試行してください。`,
    service_failed: `${name} がエラーを返しました。時間をおいて再試行してください。`,
    payment_required: `${name} の契約プランを確認してください。`,
  };
  if (TOOL_STATE_KINDS.has(errorKind(error))) return sentences[errorKind(error)];
  return kindError(error, sentences) ?? fallbackError(error);
}

// showError would explain the detail once more, turning a tool's own
// "(401)" sentence into the generic one about 設定 > API キー; the
// sentence chosen here is the one shown.
function showToolError(what, name, error) {
  showError(`${what}: ${toolError(name, error)}`);
}

const TOOLS = {
  linear: {
    name: "Linear",
    about: "アクションアイテムを Linear の課題として作成します。Linear の設定 > API で個人用 API キーを作成して貼り付けてください。",
    fields: [{ key: "apiKey", label: "Linear の API キー", placeholder: "lin_api_…", secret: true }],
    connect: "linear_connect",
    status: "linear_status",
    test: "linear_test",
    disconnect: "linear_disconnect",
    teams: "linear_list_teams",
  },
  hubspot: {
    name: "HubSpot",
    about: "会議のメモを、参加者のメールアドレスに一致する HubSpot のコンタクトに記録します。Private App（contacts の読み取り・書き込み）のアクセストークンを貼り付けてください。",
    fields: [{ key: "token", label: "HubSpot のアクセストークン", placeholder: "pat-…", secret: true }],
    connect: "hubspot_connect",
    status: "hubspot_status",
    test: "hubspot_test",
    disconnect: "hubspot_disconnect",
  },
  salesforce: {
    name: "Salesforce",
    about: "会議の内容を、参加者のメールアドレスに一致する Salesforce の取引先責任者に完了済みの ToDo として記録します。クライアント認証情報フローを有効にした接続アプリケーションを作成してください。",
    fields: [
      { key: "instanceUrl", label: "インスタンス URL", placeholder: "https://example.my.salesforce.com" },
      { key: "consumerKey", label: "Consumer Key", placeholder: "" },
      { key: "consumerSecret", label: "Consumer Secret", placeholder: "", secret: true },
    ],
    connect: "salesforce_connect",
    status: "salesforce_status",
    test: "salesforce_test",
    disconnect: "salesforce_disconnect",
  },
};

export function linearPanel() { return toolPanel("linear"); }

// A choice of the Linear teams the saved key can see, for a field that
// takes a team id: a select of the teams (a stored id Linear no longer
// lists stays as its own option), or, when the list cannot be read (no key
// yet, Linear unreachable), the text field as it is with the reason beside
// it, so the id can still be typed. onChange gets the chosen id.
export function linearTeamChoice(input, onChange) {
  const slot = h("span", { class: "linear-team-choice" }, input);
  invoke("linear_list_teams").then(
    (teams) => {
      if (!teams.length) {
        slot.append(h("span", { class: "muted", "data-testid": "linear-teams-note" }, "この API キーで使えるチームがありません。チーム ID を入力してください。"));
        return;
      }
      const select = h("select", { "data-testid": "linear-team-select", "aria-label": "Linear のチーム" },
        teams.map((t) => h("option", { value: t.id }, `${t.name}（${t.key}）`)));
      if (input.value && !teams.some((t) => t.id === input.value)) {
        select.prepend(h("option", { value: input.value }, `${input.value}（一覧にないチーム）`));
      }
      select.value = input.value || teams[0].id;
      onChange(select.value);
      select.addEventListener("change", () => onChange(select.value));
      fill(slot, select);
    },
    (e) => {
      slot.append(h("span", { class: "muted", "data-testid": "linear-teams-note" },
        `チーム一覧を読み込めませんでした（${toolError("Linear", e)}）。チーム ID を入力してください。`));
    },
  );
  return slot;
}
export function hubspotPanel() { return toolPanel("hubspot"); }
export function salesforcePanel() { return toolPanel("salesforce"); }

// The panel is drawn at its full height at once, and keeps it whatever the
// status says when it arrives: the state line, the credential fields and a
// row for the connected tool's buttons (held empty until it is connected),
// so nothing below moves while the user aims at it.
function toolPanel(id) {
  const tool = TOOLS[id];
  const body = h("div", { "data-testid": `${id}-body` });
  drawBody(id, body, null, null);
  const section = h(
    "div",
    { class: "work-tool-settings", id, "data-testid": id },
    h("h3", {}, tool.name),
    h("p", { class: "muted" }, tool.about),
    body,
  );
  refresh(id, body, null);
  return section;
}

async function refresh(id, body, teams) {
  const tool = TOOLS[id];
  let status;
  try {
    status = await invoke(tool.status);
  } catch (e) {
    fill(body, h("p", { class: "empty" }, `${tool.name} の接続状態を取得できませんでした。`));
    showToolError(`${tool.name} の接続状態を取得できませんでした`, tool.name, e);
    return;
  }
  drawBody(id, body, status, teams);
}

// status null: not known yet (the fields wait, disabled).
function drawBody(id, body, status, teams) {
  const connected = Boolean(status?.connected);
  const buttons = connectedButtons(id, body);
  if (!connected) {
    buttons.classList.add("reserved");
    buttons.inert = true;
    buttons.setAttribute("aria-hidden", "true");
  }
  fill(
    body,
    h("p", { class: `state ${connected ? "ok" : ""}`, "data-testid": status ? `${id}-status` : `${id}-status-pending` },
      status ? (connected ? "接続済み" : "未接続") : "接続状態を確認中…"),
    credentialForm(id, body, status ?? { connected: false }, status === null),
    buttons,
    teams ? teamList(id, teams) : null,
  );
}

function credentialForm(id, body, status, waiting) {
  const tool = TOOLS[id];
  const inputs = tool.fields.map((f) => h("input", {
    type: f.secret ? "password" : "text",
    autocomplete: "off",
    placeholder: f.placeholder,
    disabled: waiting,
    "data-testid": `${id}-${f.key}`,
  }));
  const button = h("button", {
    class: "btn primary",
    "data-testid": `${id}-connect`,
    onclick: async () => {
      const args = {};
      tool.fields.forEach((f, i) => { args[f.key] = inputs[i].value; });
      button.disabled = true;
      try {
        const result = await invoke(tool.connect, args);
        inputs.forEach((input) => { if (input.type === "password") input.value = ""; });
        showNotice(`${tool.name} に接続しました`);
        await refresh(id, body, Array.isArray(result) ? result : null);
      } catch (e) {
        showToolError(`${tool.name} に接続できませんでした`, tool.name, e);
      } finally {
        button.disabled = false;
      }
    },
  }, status.connected ? "接続し直す" : "接続");
  button.disabled = waiting;
  // Each field is named by a label in sight above it, not by its placeholder alone.
  const fields = tool.fields.map((f, i) => h("label", { class: "tool-field" }, h("span", { class: "tool-field-name" }, f.label), inputs[i]));
  return h("div", { class: "tool-fields" }, ...fields, button);
}

// Linear's teams, with the ids a rule's "チーム ID" takes.
function teamList(id, teams) {
  if (!teams.length) return h("p", { class: "empty", "data-testid": `${id}-teams` }, "この API キーで使えるチームがありません。");
  return h(
    "ul",
    { class: "muted", "data-testid": `${id}-teams` },
    teams.map((t) => h("li", {}, `${t.name}（${t.key}） — チーム ID: ${t.id}`)),
  );
}

function connectedButtons(id, body) {
  const tool = TOOLS[id];
  const test = h("button", {
    class: "btn",
    "data-testid": `${id}-test`,
    onclick: async () => {
      test.disabled = true;
      try {
        await invoke(tool.test);
        showNotice(`${tool.name} に接続できました`);
      } catch (e) {
        showToolError("接続テストに失敗しました", tool.name, e);
      } finally {
        test.disabled = false;
      }
    },
  }, "接続テスト");
  const teams = tool.teams ? h("button", {
    class: "btn",
    "data-testid": `${id}-list-teams`,
    onclick: async () => {
      try {
        await refresh(id, body, await invoke(tool.teams));
      } catch (e) {
        showToolError("チームを取得できませんでした", tool.name, e);
      }
    },
  }, "チーム一覧") : null;
  const disconnect = h("button", {
    class: "btn danger",
    "data-testid": `${id}-disconnect`,
    onclick: async () => {
      const yes = await confirmDialog(`${tool.name} との接続を切断しますか？保存した認証情報が削除されます。`, "切断", true);
      if (!yes) return;
      try {
        await invoke(tool.disconnect);
        showNotice(`${tool.name} との接続を切断しました`);
      } catch (e) {
        showToolError("切断できませんでした", tool.name, e);
      }
      refresh(id, body, null);
    },
  }, "切断");
  return h("div", { class: "button-row" }, test, teams, disconnect);
}

// Analysis packs: business analyses over the meetings (buying signals and an
// outreach sequence, account health, interview scores with bias warnings,
// classified feedback, a partnership proposal, the daily brief, a product
// plan). The page lists the packs and each pack's actions; an action with a
// body gets its form, and its answer is shown with the estimated cost, the
// quality tier and the model. An answer is kept for a day: the same form
// sent again is answered at once unless 「キャッシュを使わずに実行」 is ticked.
import { invoke } from "../quil-api.js";
import { fill, h, showError } from "../lib/dom.js";
import { commonError, fallbackError } from "../lib/errors.js";
import { meetingTitle } from "../lib/format.js";
import { MARKETING_FORMS, MARKETING_RESULTS } from "./packs-marketing.js";
import { MARKETING_REPORT_FORMS, MARKETING_REPORT_RESULTS } from "./packs-marketing-reports.js";

const PACK_NAMES = {
  marketing: "マーケティング",
  sales: "営業",
  hr: "採用",
  cs: "カスタマーサクセス",
  executive: "経営",
  product: "プロダクト",
  alliance: "アライアンス",
  commerce: "EC・物販",
};

// What the page says for the kinds of failure a pack reports; other texts
// (the parameters' own complaints) are shown as they come.
const PACK_SENTENCES = {
  // A pack asks whichever model key is set.
  not_configured: "Anthropic または Gemini の API キーが設定されていません。設定 > API キー で登録してください。",
  not_found: "分析できる議事録が見つかりませんでした。議事録のある会議を選んでください。",
  service_failed: "モデルの回答を読み取れませんでした。もう一度実行してください。",
};

// The sentence for a failed run. Without any model key the application
// holds no model runtime, and the command layer refuses the call as not
// configured.
function packError(err) {
  return commonError(err, PACK_SENTENCES) ?? fallbackError(err);
}

// The fields of each working action's form. kind: meeting (a meeting to
// choose), text, textarea, lines (one entry a line, sent as a list),
// number, vertical. optional fields are left out
// of params when empty. A form's verticals are asked for on every run.
const FORMS = {
  "sales/extract_intent_signals": {
    label: "購買シグナルの抽出",
    about: "会議の議事録から予算・決裁者・導入時期などの購買シグナルを抜き出します。",
    fields: [{ key: "meeting_id", label: "会議", kind: "meeting" }],
  },
  "sales/generate_sequence": {
    label: "アウトリーチ計画の作成",
    about: "リードへの連絡を 3〜7 回のタッチポイントで組み立てます。",
    fields: [
      { key: "company", label: "会社名", kind: "text" },
      { key: "contact_name", label: "担当者名", kind: "text", optional: true },
      { key: "meeting_id", label: "参考にする会議", kind: "meeting", optional: true },
      { key: "vertical", label: "業界", kind: "vertical", optional: true },
      { key: "touchpoints", label: "タッチポイント数", kind: "number", optional: true, value: 5, min: 3, max: 7 },
    ],
  },
  "sales/classify_reply": {
    label: "返信の分類",
    about: "受け取った返信を「興味あり」「質問」「不在」などに分類し、次の一手を提案します。",
    fields: [{ key: "text", label: "受け取ったメッセージ", kind: "textarea" }],
  },
  "cs/account_health": {
    label: "アカウントの健全度",
    about: "顧客名を含む直近の会議から、健全度スコアとリスク・機会を評価します。",
    fields: [
      { key: "account_name", label: "顧客名", kind: "text" },
      { key: "lookback_days", label: "対象期間（日）", kind: "number", optional: true, value: 30, min: 1, max: 3650 },
    ],
  },
  "hr/analyze_interview": {
    label: "面接の評価",
    about: "面接の議事録から候補者を 5 つの観点で評価し、偏りのある質問を指摘します。",
    fields: [{ key: "meeting_id", label: "面接の会議", kind: "meeting" }],
  },
  "product/classify_feedback": {
    label: "フィードバックの分類",
    about: "会議の議事録からプロダクトへの要望・不具合・称賛などを分類して抜き出します。",
    fields: [{ key: "meeting_id", label: "会議", kind: "meeting" }],
  },
  "alliance/draft_proposal": {
    label: "協業提案書の下書き",
    about: "提携先と自社の強みから、Markdown の提案書を下書きします。",
    fields: [
      { key: "target_partner", label: "提携先", kind: "text" },
      { key: "our_value_prop", label: "自社の価値提案", kind: "textarea" },
      { key: "meeting_id", label: "参考にする会議", kind: "meeting", optional: true },
    ],
  },
  "executive/daily_brief": {
    label: "デイリーブリーフ",
    about: "直近の全社の会議から、経営層が今日知るべきシグナル上位 3 件をまとめます。",
    fields: [{ key: "window_hours", label: "対象期間（時間）", kind: "number", optional: true, value: 24, min: 1, max: 720 }],
  },
  "commerce/plan_product": {
    label: "商品企画",
    about: "アイデアとターゲット層から、新商品の仕様の下書きを作ります。",
    fields: [
      { key: "inspiration", label: "アイデア", kind: "textarea" },
      { key: "target_audience", label: "ターゲット層", kind: "text", optional: true },
    ],
  },
  ...MARKETING_FORMS,
  ...MARKETING_REPORT_FORMS,
};

const SCORE_LABELS = {
  engagement: "エンゲージメント",
  sentiment: "感情の傾向",
  product_adoption: "導入・活用",
  support_load: "サポート負荷",
  expansion_signal: "拡大の兆し",
  communication: "コミュニケーション",
  experience: "関連経験",
  cultural_fit: "カルチャー適合",
  motivation: "志望動機",
  problem_solving: "問題解決力",
};

function list(items, testid) {
  return items.length ? h("ul", { "data-testid": testid }, items.map((item) => h("li", {}, item))) : h("p", { class: "muted" }, "なし");
}

function scores(record) {
  return h("dl", { class: "pack-scores" }, Object.entries(record).map(([key, value]) => [h("dt", {}, SCORE_LABELS[key] ?? key), h("dd", {}, String(value))]));
}

function field(label, value, testid) {
  return h("p", {}, h("strong", {}, `${label}: `), h("span", { "data-testid": testid }, value ?? "—"));
}

// How each working action's answer reads on the page.
const RESULTS = {
  "sales/extract_intent_signals": (data) =>
    data.length
      ? h("ul", { "data-testid": "pack-signals" }, data.map((s) => h("li", {}, h("strong", {}, s.category), ` 「${s.quote}」 確度 ${Math.round(s.confidence * 100)}%`)))
      : h("p", { class: "muted" }, "購買シグナルは見つかりませんでした"),
  "sales/generate_sequence": (data) =>
    h("div", {},
      field("会社", data.company, "pack-company"),
      data.used_intent_signals ? h("p", { class: "muted" }, "会議の議事録を参考にしました") : null,
      h("ol", { "data-testid": "pack-touchpoints" }, data.touchpoints.map((t) =>
        h("li", {}, h("strong", {}, `${t.day_offset} 日目・${t.channel}: ${t.subject}`), h("p", {}, t.body), h("p", { class: "muted" }, `目的: ${t.goal}`))))),
  "sales/classify_reply": (data) =>
    h("div", {}, field("分類", data.category, "pack-category"), field("要点", data.summary), field("次のアクション", data.suggested_next_action), field("感情", data.sentiment)),
  "cs/account_health": (data) =>
    h("div", {},
      field("健全度", `${data.health_score} / 100`, "pack-health-score"),
      scores(data.axes),
      field("現状", data.summary),
      h("h4", {}, "主なリスク"), list(data.top_risks, "pack-risks"),
      h("h4", {}, "主な機会"), list(data.top_opportunities, "pack-opportunities"),
      field("推奨アクション", data.recommended_action),
      h("p", { class: "muted" }, `分析した会議: ${data.meetings_analyzed} 件`)),
  "hr/analyze_interview": (data) =>
    h("div", {},
      scores(data.scores),
      h("h4", {}, "強み"), list(data.strengths, "pack-strengths"),
      h("h4", {}, "懸念"), list(data.concerns, "pack-concerns"),
      h("h4", {}, "バイアスの警告"), list(data.bias_warnings, "pack-bias-warnings"),
      field("推奨", data.recommendation, "pack-recommendation"),
      field("まとめ", data.summary)),
  "product/classify_feedback": (data) =>
    data.length
      ? h("ul", { "data-testid": "pack-feedback" }, data.map((f) =>
          h("li", {}, h("strong", {}, `${f.category}（${f.severity}）`), ` ${f.summary} — ${f.affected_feature}`, h("p", { class: "muted" }, `「${f.quote}」`))))
      : h("p", { class: "muted" }, "フィードバックは見つかりませんでした"),
  "alliance/draft_proposal": (data) =>
    h("div", {}, h("h4", { "data-testid": "pack-title" }, data.title_suggestion), h("pre", { class: "agent-body", "data-testid": "pack-markdown" }, data.markdown)),
  "executive/daily_brief": (data) =>
    h("div", {},
      field("日付", data.date, "pack-brief-date"),
      data.signals.length
        ? h("ol", { "data-testid": "pack-brief-signals" }, data.signals.map((s) =>
            h("li", {}, h("strong", {}, `[${s.category}] ${s.headline}`), h("p", {}, s.detail),
              h("p", { class: "muted" }, `担当: ${s.recommended_owner}・出典: ${s.source_meetings.join("、")}`))))
        : h("p", { class: "muted" }, "対象期間に議事録のある会議はありませんでした"),
      h("p", { class: "muted" }, `分析した会議: ${data.meetings_analyzed} 件`)),
  "commerce/plan_product": (data) =>
    h("div", {},
      field("商品名", data.product_name, "pack-product-name"),
      field("説明", data.description),
      field("ターゲット", data.target_audience),
      h("h4", {}, "主な特徴"), list(data.key_features, "pack-features"),
      field("価格帯", data.price_range_jpy.map((p) => `¥${p.toLocaleString("ja-JP")}`).join(" 〜 ")),
      field("バリエーション", data.variants.join("、")),
      field("製造パートナー候補", data.production_partners.join("、")),
      field("市場リスク", data.market_risk),
      field("初回生産数", String(data.first_run_units))),
  ...MARKETING_RESULTS,
  ...MARKETING_REPORT_RESULTS,
};

function meta(result) {
  const parts = [`推定コスト ¥${result.estimated_cost_jpy.toFixed(1)}`, `品質 ${result.used_tier}`];
  if (result.used_model) parts.push(`モデル ${result.used_model}`);
  return h("p", { class: "muted", "data-testid": "pack-result-meta" }, parts.join("・"));
}

function input(f, meetings, verticals) {
  const attrs = { "data-testid": `pack-field-${f.key}`, "aria-label": f.label };
  if (f.kind === "meeting") {
    return h("select", attrs,
      f.optional ? h("option", { value: "" }, "（使わない）") : null,
      meetings.map((m) => h("option", { value: m.id }, meetingTitle(m))));
  }
  if (f.kind === "vertical") {
    return h("select", attrs, h("option", { value: "" }, "（指定しない）"), verticals.map((v) => h("option", { value: v }, v)));
  }
  if (f.kind === "textarea" || f.kind === "lines") return h("textarea", { ...attrs, rows: 4 });
  if (f.kind === "number") return h("input", { ...attrs, type: "number", value: f.value, min: f.min, max: f.max });
  return h("input", { ...attrs, type: "text" });
}

function actionForm(pack, action, form, { meetings, verticals, userId }) {
  const inputs = form.fields.map((f) => [f, input(f, meetings, verticals)]);
  // A watch is asked afresh unless the user chooses the kept answer.
  const bypass = h("input", { type: "checkbox", "data-testid": "pack-bypass", checked: form.fresh === true });
  const result = h("div", { class: "pack-result", "data-testid": "pack-result" });
  const run = h("button", { class: "btn primary", type: "submit", "data-testid": "pack-run" }, "実行");
  const submit = async (e) => {
    e.preventDefault();
    const params = {};
    for (const [f, el] of inputs) {
      const raw = el.value.trim();
      if (raw === "") {
        if (f.optional) continue;
        showError("実行できません", `${f.label}を入力してください。`);
        return;
      }
      params[f.key] =
        f.kind === "number" ? Number(raw)
        : f.kind === "textarea" ? el.value
        : f.kind === "lines" ? raw.split("\n").map((l) => l.trim()).filter((l) => l !== "")
        : raw;
    }
    const vertical = params.vertical;
    run.disabled = true;
    fill(result, h("p", { class: "muted" }, "分析しています…"));
    try {
      const answer = await invoke(`pack_${pack}_execute`, {
        userId,
        action: { name: action, params },
        verticals: vertical ? [vertical] : (form.verticals ?? []),
        bypassCache: bypass.checked,
      });
      fill(result, RESULTS[`${pack}/${action}`](answer.data), meta(answer));
    } catch (err) {
      fill(result);
      // Said as it is: the banner's own reading would drop which key to set.
      showError(`分析できませんでした: ${packError(err)}`);
    } finally {
      run.disabled = false;
    }
  };
  return h("form", { class: "panel pack-action", "data-testid": `pack-action-${action}`, onsubmit: submit },
    h("h2", {}, form.label),
    h("p", { class: "muted" }, form.about),
    inputs.map(([f, el]) => h("label", { class: "dialog-field" }, h("span", {}, f.label + (f.optional ? "（任意）" : "")), el)),
    h("div", { class: "button-row" }, run, h("label", {}, bypass, " キャッシュを使わずに実行")),
    result);
}

export async function renderPacks(root, params, { go, isCurrent }) {
  const [packs, verticals, meetings, session] = await Promise.all([
    invoke("pack_available_packs"),
    invoke("pack_available_verticals"),
    invoke("get_meetings").catch(() => []),
    invoke("get_session", {}).catch(() => null),
  ]);
  const pack = packs.includes(params.get("pack")) ? params.get("pack") : "sales";
  const actions = await invoke(`pack_${pack}_actions`);
  if (!isCurrent()) return;
  const userId = (session && session.user_id) || "local";
  const tabs = h("div", { class: "button-row view-tabs", role: "tablist" },
    packs.map((id) => h("button", { class: id === pack ? "btn primary" : "btn", "data-testid": `pack-tab-${id}`, onclick: () => go("packs", { pack: id }) }, PACK_NAMES[id] ?? id)));
  const reserved = actions.filter((a) => !FORMS[`${pack}/${a}`]);
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "分析パック")),
    tabs,
    actions.filter((a) => FORMS[`${pack}/${a}`]).map((a) => actionForm(pack, a, FORMS[`${pack}/${a}`], { meetings, verticals, userId })),
    reserved.length
      ? h("section", { class: "panel", "data-testid": "pack-reserved" }, h("h2", {}, "準備中のアクション"),
          h("ul", {}, reserved.map((a) => h("li", { class: "muted" }, a))))
      : null,
  );
}

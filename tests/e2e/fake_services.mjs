// Loopback stand-ins of the speech service (ElevenLabs), the notes model
// (OpenAI), the answer model (Gemini) and the team backend for the page tests: quil is started with
// QUIL_ELEVENLABS_BASE_URL and QUIL_OPENAI_BASE_URL pointing here. Only the
// keys below are accepted; any other is refused with 401, as the services
// do. Both answer after a pause, so the pages can be seen at each stage.
// The realtime speech-translation service (QUIL_OPENAI_REALTIME_WS_URL,
// the same address as ws://) is here too; see realtimeTranslation below, and
// so is the realtime recogniser the subtitles use (QUIL_SONIOX_WS_URL; see
// subtitleRecogniser).
// Prints "FAKE_SERVICES_URL=http://127.0.0.1:PORT" once it listens.
import crypto from "node:crypto";
import http from "node:http";

export const GOOD_KEYS = { elevenlabs: "xi-e2e-good", openai: "sk-e2e-good", anthropic: "sk-ant-e2e-good" };
const SPEECH_PAUSE_MS = 4000;
const NOTES_PAUSE_MS = 2500;

const LINES = [
  ["speaker_0", "おはようございます。今日は来期の予算と採用計画について確認します。"],
  ["speaker_1", "はい。予算は前年より一割増やす案で各部署の合意が取れています。"],
  ["speaker_0", "ありがとうございます。採用は来月から二名の募集を始めることにしましょう。"],
  ["speaker_1", "はい。募集要項は金曜日までに私が用意して共有します。"],
];

function transcript() {
  const words = [];
  let t = 0;
  for (const [speaker, line] of LINES) {
    for (const ch of line) {
      words.push({ text: ch, start: t, end: t + 0.2, type: "word", speaker_id: speaker });
      t += 0.25;
    }
    t += 0.5;
  }
  return { language_code: "ja", text: LINES.map(([, line]) => line).join(""), words };
}

const NOTES = {
  title: "来期予算と採用計画",
  tags: ["予算"],
  overview: ["来期の予算を前年比一割増で進めることを確認した。", "採用は来月から二名を募集する。"],
  topics: [{ title: "採用", bullets: ["来月から二名を募集", "募集要項は金曜日までに共有"] }],
  decisions: [{ content: "来月から二名の募集を始める", owner: null, context: null }],
  action_items: [{ assignee: "佐藤", task: "募集要項を用意して共有する", due: "金曜日", done: false }],
  key_numbers: [],
  entities: [],
};

const json = (res, status, body) => {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
};
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const server = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const path = new URL(req.url, "http://x").pathname;
  const bearer = (req.headers.authorization || "").replace(/^Bearer /, "");
  const xi = req.headers["xi-api-key"] || "";
  if (req.method === "POST" && path === "/v1/speech-to-text") {
    if (xi !== GOOD_KEYS.elevenlabs) return json(res, 401, { detail: { status: "invalid_api_key", message: "Invalid API key" } });
    await pause(SPEECH_PAUSE_MS);
    return json(res, 200, transcript());
  }
  if (req.method === "GET" && path === "/v1/user") {
    return xi === GOOD_KEYS.elevenlabs ? json(res, 200, { subscription: {} }) : json(res, 401, { detail: "invalid_api_key" });
  }
  if (req.method === "POST" && path === "/v1/chat/completions") {
    if (bearer !== GOOD_KEYS.openai) {
      return json(res, 401, { error: { message: "Incorrect API key provided", type: "invalid_request_error", code: "invalid_api_key" } });
    }
    await pause(NOTES_PAUSE_MS);
    return json(res, 200, {
      choices: [{ index: 0, message: { role: "assistant", content: JSON.stringify(NOTES) }, finish_reason: "stop" }],
      usage: { prompt_tokens: 100, completion_tokens: 100 },
    });
  }
  if (req.method === "GET" && path === "/v1/models") {
    return bearer === GOOD_KEYS.openai ? json(res, 200, { data: [] }) : json(res, 401, { error: { message: "Incorrect API key provided" } });
  }
  if (req.method === "POST" && path === "/v1/messages") return insightAnswer(req, res, chunks);
  if (req.method === "POST" && path.endsWith(":streamGenerateContent")) return geminiAnswer(req, res, chunks);
  if (req.method === "POST" && path.endsWith(":generateContent") && packAnswer(req, res, chunks)) return;
  if (req.method === "POST" && path.endsWith(":generateContent") && marketingAnswer(req, res, chunks)) return;
  if (req.method === "GET" && path === "/__gemini/pack_calls") return json(res, 200, { calls: packCalls });
  if (req.method === "GET" && path === "/e2e-competitor/pricing") return e2eCompetitorPage(res);
  if (path.startsWith("/auth/v1/")) return identity(req, res, path, chunks);
  if (path.startsWith("/notion/v1/") || path === "/__notion/pages" || path === "/__notion/document" || path.startsWith("/__notion/ja/")) {
    return notion(req, res, path, chunks);
  }
  if (path.startsWith("/hooks/")) return webhookReceiver(req, res, path, chunks);
  if (path.startsWith("/slack/")) return slackWebhook(req, res, path, chunks);
  if (path === "/functions/v1/send-meeting-notes" || path === "/__mail/sent") return meetingNotesMail(req, res, path, chunks);
  if (path.startsWith("/google/")) return googleDrive(req, res, chunks);
  if (path.startsWith("/linear/") || path.startsWith("/hubspot/") || path.startsWith("/salesforce/")) {
    return workTool(req, res, path, chunks);
  }
  if (path.startsWith("/signals/")) return signalSources(req, res, path);
  if (path === "/rest/v1/rpc/list_my_workspaces" || path === "/functions/v1/team-search" || TEAM_TABLES.has(path)) {
    return team(req, res, path, chunks);
  }
  if (SENTINEL_CLOUD_PATHS.has(path)) return sentinelCloud(req, res, path, chunks);
  json(res, 404, { error: "not found" });
});

// The sources the Sentinel's topic crawl gathers over: AniList and Jikan
// know no title, the English news search has a trailer and a cosplay post
// about any title (news in other languages has nothing), and every other
// source answers 404 at once.
function signalSources(req, res, path) {
  if (req.method === "POST" && path === "/signals/anilist") return json(res, 200, { data: { Page: { media: [] } } });
  if (req.method === "GET" && path === "/signals/jikan/anime") {
    // One title has a cover image, for the marketing pages.
    const q = new URL(req.url, "http://x").searchParams.get("q");
    if (q === E2E_COVER_TITLE) return json(res, 200, { data: [E2E_COVER_HIT] });
    return json(res, 200, { data: [] });
  }
  // One Reddit post the benchmark's metric refresh reads the score of.
  if (req.method === "GET" && path === "/signals/rd/r/anime/comments/e2e1/post.json") return json(res, 200, [{ data: { children: [{ data: { score: 77 } }] } }]);
  if (req.method === "GET" && path === "/signals/gnews/rss/search") {
    const english = new URL(req.url, "http://x").searchParams.get("hl")?.startsWith("en");
    res.writeHead(200, { "content-type": "application/rss+xml" });
    return res.end("<rss><channel>" + (english
      ? "<item><title>E2E Frieren Official Trailer</title><link>https://news.e2e.example/trailer</link></item>" +
        "<item><title>E2E Frieren cosplay gallery</title><link>https://news.e2e.example/cosplay</link></item>"
      : "") + "</channel></rss>");
  }
  json(res, 404, { error: "not found" });
}

// A webhook receiver the automation page's test button posts to:
// /hooks/ok takes the delivery, /hooks/refuse answers 500. GET
// /hooks/last gives the last delivery taken (its signature and body).
let lastWebhook = null;
function webhookReceiver(req, res, path, chunks) {
  if (req.method === "GET" && path === "/hooks/last") return json(res, 200, lastWebhook);
  if (req.method !== "POST") return json(res, 405, { error: "method" });
  if (path === "/hooks/refuse") return json(res, 500, { error: "receiver refused" });
  lastWebhook = { signature: req.headers["x-signature"] ?? null, body: Buffer.concat(chunks).toString("utf8") };
  res.writeHead(204);
  res.end();
}

// A Slack incoming webhook (the settings page connects to it):
// POST SLACK_HOOK_PATH with {"text"} answers "ok" as Slack does, another
// hook 404 "no_service". GET /slack/__messages gives the texts taken.
export const SLACK_HOOK_PATH = "/slack/services/T0E2E/B0E2E/e2eHookSecret";
const slackMessages = [];
function slackWebhook(req, res, path, chunks) {
  if (req.method === "GET" && path === "/slack/__messages") return json(res, 200, slackMessages);
  const text = (status, body) => {
    res.writeHead(status, { "content-type": "text/plain" });
    res.end(body);
  };
  if (req.method !== "POST" || path !== SLACK_HOOK_PATH) return text(404, "no_service");
  let body = null;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {}
  if (typeof body?.text !== "string") return text(400, "invalid_payload");
  slackMessages.push(body.text);
  return text(200, "ok");
}

// The backend function send-meeting-notes: the public key and a live
// session's bearer token, else 401. A body with "to" is a mail (kept; GET
// /__mail/sent lists them), one without asks whether mail is set up.
const sentMails = [];
function meetingNotesMail(req, res, path, chunks) {
  if (req.method === "GET" && path === "/__mail/sent") return json(res, 200, sentMails);
  if (req.headers.apikey !== E2E_ACCOUNT.anonKey) return json(res, 401, { message: "Invalid API key" });
  const session = sessions.get((req.headers.authorization || "").replace(/^Bearer /, ""));
  if (!session || session.ended) return json(res, 401, { msg: "Invalid JWT" });
  let body = null;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {}
  if (body === null || typeof body !== "object") return json(res, 400, { error: "invalid body" });
  if (!("to" in body)) return json(res, 200, { configured: true });
  if (!Array.isArray(body.to) || body.to.length === 0 || body.to.length > 50 || typeof body.subject !== "string" ||
      typeof body.html !== "string") {
    return json(res, 400, { error: "invalid mail" });
  }
  sentMails.push(body);
  return json(res, 200, { id: `mail-${sentMails.length}` });
}

// The insight rules' model (Anthropic's Messages API): a structured rule
// gets one record backed by the transcript line that mentions the budget
// (its id read from the fenced transcript), a free-text rule one line.
function insightAnswer(req, res, chunks) {
  if (req.headers["x-api-key"] !== GOOD_KEYS.anthropic) {
    return json(res, 401, { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } });
  }
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const user = body.messages?.[0]?.content ?? "";
  let text = JSON.stringify(["予算は前年比一割増"]);
  if (String(body.system).includes("semantic_category を 1 つ割り当て")) {
    // The structure scan: a section by the words of its title.
    const words = [["進捗", "progress"], ["決定", "decision"], ["課題", "issue"], ["計画", "plan"]];
    const sections = JSON.parse(user).sections.flatMap((s) => {
      const found = words.find(([w]) => s.title.includes(w));
      return found ? [{ id: s.id, category: found[1] }] : [];
    });
    text = JSON.stringify({ sections });
  } else if (String(body.system).includes("canonical source")) {
    // A mapping: decisions go to the section the instruction quotes.
    const input = JSON.parse(user);
    const quoted = [...input.instruction.matchAll(/「([^」]+)」/g)].map((m) => m[1]);
    const rules = input.instruction.includes("決定")
      ? input.sections.filter((s) => quoted.includes(s.title)).map((s) => ({ source_type: "decision", dest_kind: "section", dest_id: s.id, reason: "決定事項の置き場所として指定" }))
      : [];
    text = JSON.stringify({ rules });
  } else if (String(body.system).includes("構造化データを抽出")) {
    const line = user.split("\n").find((l) => /^\[\d+\] .*予算/.test(l));
    const id = line ? Number(line.match(/^\[(\d+)\]/)[1]) : -1;
    text = JSON.stringify({ records: [{ fields: { amount: "前年より一割増" }, segment_ids: [id] }] });
  } else if (String(body.system).includes("タイムライン表示用の短縮ラベル")) {
    // The benchmark's model labels: one per event it was sent.
    const items = JSON.parse(user.slice(user.indexOf("\n") + 1));
    text = JSON.stringify({ summaries: items.map((i) => ({ id: i.id, summary: `AI ${i.title}` })) });
  } else if (String(body.system).includes("海外アニメ展開の戦略アナリスト")) {
    // The benchmark's recommendations, fenced as models like to; one
    // evidence link is no web address.
    const evidence = (url) => ({ ip_id: "frieren_s1", action_title: "E2E PV", related_metrics: [{ title: "E2E views", value: "120000" }], source_url: url });
    text = "```json\n" + JSON.stringify({
      target_ip: user.match(/^ターゲット IP: (.*)$/m)?.[1] ?? "", generated_at: "model time",
      recommendations: [{ rank: 1, priority: "★★★", action: "E2E 放送前 PV", rationale_summary: "公開 14 日後に視聴数が伸びた。",
        evidence: [evidence("https://e2e.example/2"), evidence("javascript:alert(1)")],
        expected_impact: { metric: "views +20%", benchmark_value: "120000", benchmark_source: "frieren_s1" }, timing: "放送 2 週前" }],
    }) + "\n```";
  }
  return json(res, 200, {
    id: "msg_e2e", type: "message", role: "assistant", model: body.model,
    content: [{ type: "text", text }], stop_reason: "end_turn", usage: { input_tokens: 10, output_tokens: 10 },
  });
}

// Gemini's streamed answers to questions (only the key below is taken). The
// answer quotes what the question was grounded in, so a page test sees that
// it reached the model: a meeting's first decision, or the first excerpt
// found. It comes in two pieces with a pause between them, so the page can
// be seen showing the first before the whole.
export const GEMINI_KEY = "e2e-gemini-key";
export const ANSWER_PAUSE_MS = 1500;
async function geminiAnswer(req, res, chunks) {
  if (req.headers["x-goog-api-key"] !== GEMINI_KEY) {
    return json(res, 400, { error: { code: 400, message: "API key not valid", status: "INVALID_ARGUMENT" } });
  }
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const user = body.contents?.[0]?.parts?.[0]?.text ?? "";
  const decision = user.match(/【決定事項】\n- (.+)/u);
  const excerpt = user.match(/\[出典1\] .+\n(.+)/u);
  const pieces = decision
    ? ["この会議では、", `「${decision[1]}」が決まりました。`]
    : ["共有された会議によると、", `「${excerpt ? excerpt[1] : "（なし）"}」とのことです。`];
  res.writeHead(200, { "content-type": "text/event-stream" });
  for (const [i, piece] of pieces.entries()) {
    if (i > 0) await pause(ANSWER_PAUSE_MS);
    res.write(`data: ${JSON.stringify({ candidates: [{ content: { role: "model", parts: [{ text: piece }] } }] })}\n\n`);
  }
  res.end();
}

// Gemini's answers to the analysis packs (only the key above is taken):
// buying signals quote the first sentence of the fenced meeting summary.
// GET /__gemini/pack_calls counts the answers given, so a page test sees a
// cached answer come without a call. Any other text request is not ours
// (false: answered 404 as before).
let packCalls = 0;
// The marketing reports the pages run, by a mark of their system prompts.
const PLAYBOOK_STEP = { timing: "T-6ヶ月", action: "英語版 PV を公開", channel: "公式SNS", priority: "high", rationale: "認知の土台" };
const MARKETING_REPLIES = [
  ["海外展開戦略アナリスト", {
    ideal_timeline: [PLAYBOOK_STEP],
    alternative_scenarios: [{ constraint: "予算制約", mitigation: "SNS に絞る", modified_steps: [PLAYBOOK_STEP] }],
    key_milestones: ["PV 公開"], risk_warnings: ["権利確認の遅れ"], markdown: "# プレイブック",
  }],
  ["IP 別 pulse データ", { key_movers_summary: "大きな動きはありません", recommended_focus: ["E2E パルスの作品"], markdown: "# 週次パルス" }],
  ["IP 海外マーケのデータアナリスト", { summary: "相関は見られません", recommended_actions: ["別のシグナルを探す"], markdown: "# 相関分析" }],
];
function packAnswer(req, res, chunks) {
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const system = body.system_instruction?.parts?.[0]?.text ?? "";
  const marketing = MARKETING_REPLIES.find(([mark]) => system.includes(mark));
  if (!system.includes("Intent Signal 抽出") && !marketing) return false;
  if (req.headers["x-goog-api-key"] !== GEMINI_KEY) {
    json(res, 400, { error: { code: 400, message: "API key not valid", status: "INVALID_ARGUMENT" } });
    return true;
  }
  packCalls += 1;
  if (marketing) {
    json(res, 200, { candidates: [{ content: { role: "model", parts: [{ text: JSON.stringify(marketing[1]) }] } }] });
    return true;
  }
  const user = body.contents?.[0]?.parts?.[0]?.text ?? "";
  const summary = user.match(/<<NOTES_START_\w+>>\n([^。\n]+。)/u);
  const signals = [{ category: "BUDGET", quote: summary ? summary[1] : "（なし）", confidence: 0.8 }];
  const text = "```json\n" + JSON.stringify(signals) + "\n```";
  json(res, 200, { candidates: [{ content: { role: "model", parts: [{ text }] } }] });
  return true;
}

// The marketing pack's drafts and insights (the key above only): a blog
// draft with a heading, and a trend insight naming the signal count.
export const E2E_COVER_TITLE = "E2E Cover Title";
export const E2E_COVER_IMAGE = "https://cdn.myanimelist.net/images/anime/e2e-cover.jpg";
const E2E_COVER_HIT = {
  mal_id: 9001, title: E2E_COVER_TITLE, url: "https://myanimelist.net/anime/9001",
  images: { jpg: { image_url: E2E_COVER_IMAGE, large_image_url: null } },
};
function marketingAnswer(req, res, chunks) {
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const system = body.system_instruction?.parts?.[0]?.text ?? "";
  const user = body.contents?.[0]?.parts?.[0]?.text ?? "";
  let text;
  if (system.startsWith("あなたはコンテンツライターです。")) text = "# E2E ブログ見出し\n\n本文です。";
  else if (system.startsWith("あなたは市場トレンドアナリストです。")) text = `## 洞察\n- ${(user.match(/## 外部シグナル\((\d+)件\)/u) ?? [])[1] ?? "?"} 件のシグナル`;
  else if (system.startsWith("あなたは競合分析アナリスト。")) text = '```json\n{"change_type":"pricing","severity":"high","summary":"E2E 値上げ","quote_old":"月額 1,000 円","quote_new":"月額 1,500 円"}\n```';
  else if (system.startsWith("あなたはマーケティングアナリストです。")) text = '[{"category":"METRIC","summary":"E2E 予算の確認","quote":"予算","recommended_next":"E2E 見積もりを比較する"}]';
  else return false;
  if (req.headers["x-goog-api-key"] !== GEMINI_KEY) {
    json(res, 400, { error: { code: 400, message: "API key not valid", status: "INVALID_ARGUMENT" } });
    return true;
  }
  json(res, 200, { candidates: [{ content: { role: "model", parts: [{ text }] } }] });
  return true;
}

// A competitor's pricing page: its first answer the old price, every later
// one the new.
let e2eCompetitorFetches = 0;
function e2eCompetitorPage(res) {
  const price = e2eCompetitorFetches++ === 0 ? "1,000" : "1,500";
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(`<html><body><h1>E2E Rival</h1><p>月額 ${price} 円</p></body></html>`);
}

// The backend's team side for the signed-in e2e user: one workspace, and a
// search of it that finds a meeting this computer holds (shared from here)
// and one a colleague shared.
export const E2E_WORKSPACE = { id: "ws-e2e-sales", name: "営業チーム" };
export const TEAM_HITS = [
  { meeting_id: "e2e-weekly", title: "週次定例ミーティング", date: "2026-03-02", excerpt: "予算案は承認されました。", score: 0.9 },
  { meeting_id: "colleague-m1", title: "他部署の予算会議", date: "2026-03-05", excerpt: "広告費は据え置きです。", score: 0.7 },
];
// A colleague's meeting shared into the workspace, with a comment of theirs
// on its first segment written when that line read differently. Rows are
// kept as the backend's row security lets the e2e user see and change
// them: comments only by their author or the meeting's sharer.
export const COLLEAGUE_SHARED = {
  id: "colleague-m1", workspace_id: E2E_WORKSPACE.id, owner_user_id: "colleague-user", title: "他部署の予算会議",
  date: "2026-03-05", duration_sec: 1800, participants: "鈴木, 高橋", shared_at: "2026-03-05T09:00:00+00:00", status: "active",
  notes_json: {
    summary: ["広告費は据え置きです。"], decisions: ["来月に再検討する"], action_items: [{ owner: "鈴木", task: "見積もりを集める", due: null, done: false }],
    suggestions: [], open_topics: [], topics: [],
  },
  transcript_json: [
    { id: 1, speaker: "鈴木", start_sec: 3, text: "広告費は据え置きにします。" },
    { id: 2, speaker: "高橋", start_sec: 12, text: "来月にもう一度見直しましょう。" },
  ],
};
const TEAM_TABLES = new Set(["/rest/v1/shared_meetings", "/rest/v1/shared_comments", "/rest/v1/workspace_settings", "/rest/v1/shared_notes",
  "/rest/v1/workspace_automations", "/rest/v1/workspace_domains"]);
// Rules a colleague published to the workspace: one every member runs (it
// sends meetings to a webhook), one each member may switch on.
const WORKSPACE_AUTOMATIONS = [
  {
    id: "wa-e2e-enforced", workspace_id: E2E_WORKSPACE.id, name: "営業システムへ送信", prompt: "", condition_json: {},
    action_type: "webhook", action_config: { url: "https://hooks.example.com/sales" }, scope: "enforced",
  },
  {
    id: "wa-e2e-shared", workspace_id: E2E_WORKSPACE.id, name: "チームの Slack 通知", prompt: "", condition_json: {},
    action_type: "slack_post", action_config: { channel: "#sales" }, scope: "shared",
  },
];
const sharedComments = [
  {
    id: "cmt-colleague", shared_meeting_id: "colleague-m1", author_user_id: "colleague-user", author_email: "suzuki@example.com",
    anchor: { kind: "segment", segment_idx: 0, quote: "広告費は一割減らします。" }, body: "方針が変わりましたね", created_at: "2026-03-05T09:10:00+00:00",
    resolved_at: null, resolved_by: null,
  },
];
// Meetings the e2e user shared from another computer: more than a page of
// the team library (50), all older than the colleague's; the newest of
// them holds a long thread, longer than the backend answers in one page.
export const OWN_SHARED_COUNT = 55;
const ownShared = new Map();
for (let i = 1; i <= OWN_SHARED_COUNT; i++) {
  const id = `e2e-old-${String(i).padStart(2, "0")}`;
  const sharedAt = new Date(Date.parse("2026-03-01T00:00:00Z") - i * 3600 * 1000).toISOString().replace("Z", "+00:00");
  ownShared.set(id, { ...COLLEAGUE_SHARED, id, owner_user_id: "e2e-user", title: `以前の共有 ${i}`, shared_at: sharedAt });
}
export const LONG_THREAD = { sharedMeetingId: "e2e-old-01", comments: 60 };
for (let i = 1; i <= LONG_THREAD.comments; i++) {
  sharedComments.push({
    id: `cmt-long-${i}`, shared_meeting_id: LONG_THREAD.sharedMeetingId, author_user_id: "colleague-user", author_email: "suzuki@example.com",
    anchor: { kind: "segment", segment_idx: 1, quote: "来月にもう一度見直しましょう。" }, body: `確認 ${i}`,
    created_at: new Date(Date.parse("2026-03-02T00:00:00Z") + i * 60 * 1000).toISOString().replace("Z", "+00:00"),
    resolved_at: null, resolved_by: null,
  });
}
// The backend answers at most this many comments a page, whatever limit is asked.
const COMMENT_ROW_CAP = 50;
let commentsIssued = 0;
const sharedNotes = [];
function teamTable(req, res, path, chunks, userId) {
  const url = new URL(req.url, "http://x");
  const eq = (name) => (url.searchParams.get(name) || "").replace(/^eq\./, "");
  const page = (rows) => {
    const offset = Number(url.searchParams.get("offset") || 0);
    const limit = Number(url.searchParams.get("limit") || rows.length);
    return rows.slice(offset, offset + limit);
  };
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : null;
  const rows = (list) => (/return=representation/.test(req.headers.prefer || "") ? json(res, 200, list) : res.writeHead(204).end());
  if (path === "/rest/v1/shared_meetings") {
    const visible = [COLLEAGUE_SHARED, ...ownShared.values()].filter((m) => m.status === "active")
      .sort((a, b) => Date.parse(b.shared_at) - Date.parse(a.shared_at));
    // A share is an upsert keyed by the meeting id; its sharer withdraws it.
    if (req.method === "POST") {
      for (const row of Array.isArray(body) ? body : [body]) {
        if (row.owner_user_id !== userId) return json(res, 403, { code: "42501", message: "new row violates row-level security policy" });
        ownShared.set(row.id, { ...row, status: "active" });
      }
      return rows([]);
    }
    if (req.method === "PATCH") {
      const own = ownShared.get(eq("id"));
      if (!own) return rows([]);
      Object.assign(own, body);
      return rows([{ id: own.id }]);
    }
    if (req.method === "GET") {
      const found = url.searchParams.has("id") ? visible.filter((m) => m.id === eq("id")) : visible.filter((m) => m.workspace_id === eq("workspace_id"));
      const wantsNotes = (url.searchParams.get("select") || "").includes("notes_json");
      return json(res, 200, page(found).map(({ notes_json, transcript_json, status, ...summary }) => (wantsNotes ? { ...summary, notes_json, transcript_json } : summary)));
    }
    // Only its sharer may withdraw it.
    return rows([]);
  }
  if (path === "/rest/v1/shared_comments") {
    const meetingOwner = (c) => (c.shared_meeting_id === COLLEAGUE_SHARED.id ? COLLEAGUE_SHARED.owner_user_id : null);
    if (req.method === "GET") {
      const offset = Number(url.searchParams.get("offset") || 0);
      const limit = Math.min(COMMENT_ROW_CAP, Number(url.searchParams.get("limit") || COMMENT_ROW_CAP));
      return json(res, 200, sharedComments.filter((c) => c.shared_meeting_id === eq("shared_meeting_id")).slice(offset, offset + limit));
    }
    if (req.method === "POST") {
      if (body.author_user_id !== userId) return json(res, 403, { code: "42501", message: "new row violates row-level security policy" });
      commentsIssued += 1;
      const row = { id: `cmt-${commentsIssued}`, ...body, created_at: new Date().toISOString(), resolved_at: null, resolved_by: null };
      sharedComments.push(row);
      return json(res, 201, [row]);
    }
    const target = sharedComments.find((c) => c.id === eq("id"));
    if (req.method === "PATCH") {
      if (!target || (target.author_user_id !== userId && meetingOwner(target) !== userId)) return rows([]);
      Object.assign(target, body);
      return rows([{ id: target.id }]);
    }
    if (req.method === "DELETE") {
      if (!target || target.author_user_id !== userId) return rows([]);
      sharedComments.splice(sharedComments.indexOf(target), 1);
      return rows([{ id: target.id }]);
    }
  }
  if (path === "/rest/v1/workspace_settings") {
    if (req.method === "GET") return json(res, 200, []);
    return json(res, 403, { code: "42501", message: "new row violates row-level security policy" });
  }
  // Public links: the owner's rows, revoked ones left out of the list.
  if (path === "/rest/v1/shared_notes") {
    if (req.method === "POST") {
      if (body.owner_id !== userId) return json(res, 403, { code: "42501", message: "new row violates row-level security policy" });
      sharedNotes.push({ ...body, created_at: new Date(Date.now() + sharedNotes.length).toISOString().replace("Z", "+00:00") });
      return rows([]);
    }
    if (req.method === "PATCH") {
      const link = sharedNotes.find((n) => n.token === eq("token") && n.owner_id === userId);
      if (!link) return rows([]);
      Object.assign(link, body);
      return rows([{ token: link.token }]);
    }
    if (req.method === "GET") {
      const live = sharedNotes.filter((n) => n.meeting_id === eq("meeting_id") && n.owner_id === userId && !n.revoked)
        .sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at));
      return json(res, 200, page(live).map(({ token, title, created_at, expires_at, revoked }) => ({ token, title, created_at, expires_at, revoked })));
    }
  }
  if (path === "/rest/v1/workspace_automations" && req.method === "GET") {
    return json(res, 200, WORKSPACE_AUTOMATIONS.filter((r) => r.workspace_id === eq("workspace_id")));
  }
  if (path === "/rest/v1/workspace_domains" && req.method === "GET") return json(res, 200, []);
  if (path === "/rest/v1/workspace_automations" || path === "/rest/v1/workspace_domains") {
    return json(res, 403, { code: "42501", message: "new row violates row-level security policy" });
  }
  json(res, 405, { message: "method not allowed" });
}

function team(req, res, path, chunks) {
  const session = sessions.get((req.headers.authorization || "").replace(/^Bearer /, ""));
  if (req.headers.apikey !== E2E_ACCOUNT.anonKey) return json(res, 401, { message: "Invalid API key" });
  if (!session || session.ended) return json(res, 401, { code: "PGRST301", message: "JWT expired" });
  if (TEAM_TABLES.has(path)) return teamTable(req, res, path, chunks, "e2e-user");
  if (path === "/rest/v1/rpc/list_my_workspaces") {
    return json(res, 200, [{ ...E2E_WORKSPACE, role: "member", joined_at: "2026-01-05T09:00:00+00:00" }]);
  }
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  if (body.workspace_id !== E2E_WORKSPACE.id) return json(res, 403, { code: "42501", message: "not a member" });
  return json(res, 200, { hits: TEAM_HITS });
}

// The market signals' side of the team backend: the e2e user's workspace
// members, no invitations, a shared watch list kept in memory (an upsert
// on workspace, vertical and topic), and the crawler's shared signal table
// with two rows of any topic, filtered by id=gt.
const SENTINEL_CLOUD_PATHS = new Set(["/rest/v1/rpc/accept_pending_invites", "/rest/v1/rpc/list_workspace_members",
  "/rest/v1/workspace_watches", "/rest/v1/sentinel_signals_global"]);
const cloudWatches = [];
function sentinelCloud(req, res, path, chunks) {
  const session = sessions.get((req.headers.authorization || "").replace(/^Bearer /, ""));
  if (req.headers.apikey !== E2E_ACCOUNT.anonKey) return json(res, 401, { message: "Invalid API key" });
  if (!session || session.ended) return json(res, 401, { code: "PGRST301", message: "JWT expired" });
  const url = new URL(req.url, "http://x");
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : null;
  if (path === "/rest/v1/rpc/accept_pending_invites") return json(res, 200, 0);
  if (path === "/rest/v1/rpc/list_workspace_members") {
    return json(res, 200, [{ user_id: "e2e-user", email: E2E_ACCOUNT.email, role: "member", joined_at: "2026-01-05T09:00:00+00:00" }]);
  }
  if (path === "/rest/v1/workspace_watches" && req.method === "GET") {
    const workspace = (url.searchParams.get("workspace_id") || "").replace(/^eq\./, "");
    return json(res, 200, cloudWatches.filter((w) => w.workspace_id === workspace).sort((a, b) => (a.topic < b.topic ? -1 : 1)));
  }
  if (path === "/rest/v1/workspace_watches" && req.method === "POST") {
    const same = cloudWatches.find((w) => w.workspace_id === body.workspace_id && w.vertical === body.vertical && w.topic === body.topic);
    if (same) Object.assign(same, body);
    else cloudWatches.push({ id: cloudWatches.length + 1, enabled: true, ...body });
    return res.writeHead(201).end();
  }
  if (path === "/rest/v1/sentinel_signals_global" && req.method === "GET") {
    const topic = (url.searchParams.get("topic") || "").replace(/^eq\./, "");
    const after = Number((url.searchParams.get("id") || "gt.0").replace(/^gt\./, ""));
    const rows = [1, 2].map((n) => ({
      id: n, vertical: "anime-ip", topic, signal_kind: "reddit-post", title: `${topic} の感想 ${n}`, body: null,
      url: `https://example.com/cloud/${n}`, language: "ja", origin_user_id: null, captured_at: "2026-03-01T10:00:00+00:00",
      post_created_at: `2026-03-0${n}T09:00:00+00:00`, updated_at: "2026-03-01T10:00:00+00:00",
    }));
    return json(res, 200, rows.filter((r) => r.id > after));
  }
  json(res, 405, { message: "method not allowed" });
}

// The backend's identity service: one e2e user, tokens for an hour,
// single-use refresh tokens, sessions a sign-out ends.
export const E2E_ACCOUNT = { email: "e2e@example.com", password: "e2e-password", anonKey: "e2e-anon-key" };
const sessions = new Map(); // token -> { refresh, ended }
let issued = 0;
function identity(req, res, path, chunks) {
  if (req.headers.apikey !== E2E_ACCOUNT.anonKey) return json(res, 401, { message: "Invalid API key" });
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : {};
  const grant = new URL(req.url, "http://x").searchParams.get("grant_type");
  const issue = () => {
    issued += 1;
    const session = { access: `at-${issued}`, refresh: `rt-${issued}`, ended: false };
    sessions.set(session.access, session).set(session.refresh, session);
    return json(res, 200, {
      access_token: session.access, refresh_token: session.refresh, token_type: "bearer", expires_in: 3600,
      expires_at: Math.floor(Date.now() / 1000) + 3600, user: { id: "e2e-user", email: E2E_ACCOUNT.email },
    });
  };
  if (path === "/auth/v1/token" && grant === "password") {
    if (body.email !== E2E_ACCOUNT.email || body.password !== E2E_ACCOUNT.password) {
      return json(res, 400, { error: "invalid_grant", error_description: "Invalid login credentials" });
    }
    return issue();
  }
  if (path === "/auth/v1/token" && grant === "refresh_token") {
    const session = sessions.get(body.refresh_token);
    if (!session || session.ended) return json(res, 400, { error: "invalid_grant", error_description: "Invalid Refresh Token" });
    session.ended = true;
    return issue();
  }
  if (path === "/auth/v1/logout") {
    const session = sessions.get((req.headers.authorization || "").replace(/^Bearer /, ""));
    if (!session || session.ended) return json(res, 401, { msg: "invalid JWT" });
    session.ended = true;
    res.writeHead(204).end();
    return;
  }
  json(res, 404, { error: "not found" });
}

// ---- the realtime speech-translation service over WebSocket ----------------
// Each connection is one direction of a call. Once the client's first 100 ms
// of audio arrives, it answers with what was "said" and its translation
// into the session's language, each in two pieces as the service streams
// them ("session.input_transcript.delta", "session.output_transcript.delta").
// Any bearer key is taken.
export const LIVE_TEXTS = {
  ja: { source: ["Nice to ", "meet you."], target: ["はじめ", "まして。"] },
  ko: { source: ["よろしく", "お願いします。"], target: ["잘 ", "부탁드립니다."] },
};

function wsFrame(opcode, payload) {
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x80 | opcode, length])
    : length < 65536 ? Buffer.from([0x80 | opcode, 126, length >> 8, length & 0xff])
    : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
  return Buffer.concat([head, payload]);
}

// Client frames (masked): calls onMessage(opcode, payload) for each whole
// message, continuation frames joined.
function wsReader(onMessage) {
  let pending = Buffer.alloc(0);
  let parts = [];
  let firstOpcode = 0;
  return (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const fin = (pending[0] & 0x80) !== 0;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (pending[1] & 0x80) !== 0;
      const maskAt = at;
      if (masked) at += 4;
      if (pending.length < at + length) return;
      const payload = Buffer.from(pending.subarray(at, at + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= pending[maskAt + (i % 4)];
      pending = pending.subarray(at + length);
      if (opcode >= 8) {
        onMessage(opcode, payload);
        continue;
      }
      if (opcode !== 0) firstOpcode = opcode;
      parts.push(payload);
      if (fin) {
        onMessage(firstOpcode, Buffer.concat(parts));
        parts = [];
      }
    }
  };
}

// Accepts a WebSocket upgrade that carries a key and a bearer (401
// otherwise), answers pings and closes, and hands every other frame to
// onFrame(opcode, payload). Returns the sender of JSON records, or null when
// refused.
function acceptWebSocket(req, socket, onFrame) {
  const key = req.headers["sec-websocket-key"];
  const bearer = (req.headers.authorization || "").replace(/^Bearer /, "");
  if (!key || !bearer) {
    socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    return null;
  }
  const accept = crypto.createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.on("data", wsReader((opcode, payload) => {
    if (opcode === 8) {
      socket.end(wsFrame(8, Buffer.alloc(0)));
      return;
    }
    if (opcode === 9) {
      socket.write(wsFrame(10, payload));
      return;
    }
    onFrame(opcode, payload);
  }));
  socket.on("error", () => socket.destroy());
  return (record) => socket.write(wsFrame(1, Buffer.from(JSON.stringify(record))));
}

// The one key this service turns away, as it does a revoked one, and one
// whose account is over its rate limit.
const REFUSED_REALTIME_KEY = "sk-e2e-refused";
const LIMITED_REALTIME_KEY = "sk-e2e-limited";

function realtimeTranslation(req, socket) {
  if (req.headers.authorization === `Bearer ${REFUSED_REALTIME_KEY}`) {
    socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (req.headers.authorization === `Bearer ${LIMITED_REALTIME_KEY}`) {
    socket.end("HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  let texts = null;
  let answered = false;
  const sendText = acceptWebSocket(req, socket, (opcode, payload) => {
    if (opcode !== 1) return;
    let message;
    try {
      message = JSON.parse(payload.toString("utf8"));
    } catch {
      return;
    }
    if (message.type === "session.update") {
      texts = LIVE_TEXTS[message.session?.audio?.output?.language] ?? null;
      sendText({ type: "session.updated", session: message.session });
    } else if (message.type === "session.input_audio_buffer.append" && texts && !answered) {
      answered = true;
      for (const delta of texts.source) sendText({ type: "session.input_transcript.delta", delta });
      for (const delta of texts.target) sendText({ type: "session.output_transcript.delta", delta });
    }
  });
}

// ---- the realtime recogniser's one-way translation (subtitles) --------------
// The first text message is the session's configuration; once audio comes,
// it answers with tokens as the service streams them: the words heard, first
// unfinished, then final, and the translation, first unfinished (which the
// pages never show), then final. A session translating into SUBTITLE_ENDS
// is ended by the service shortly after its audio starts. The audio's end
// (an empty message) is answered with "finished".
export const SUBTITLE_TEXTS = {
  ja: { heard: ["Good mor", "Good morning."], translated: ["おはよ", "おはようございます。"] },
};
export const SUBTITLE_ENDS = "de";

function subtitleRecogniser(req, socket) {
  let target = null;
  let answered = false;
  const sendText = acceptWebSocket(req, socket, (opcode, payload) => {
    if (opcode === 1) {
      try {
        target = JSON.parse(payload.toString("utf8")).translation?.target_language ?? null;
      } catch {
        target = null;
      }
      return;
    }
    if (opcode !== 2) return;
    if (payload.length === 0) {
      sendText({ tokens: [], finished: true });
      socket.end(wsFrame(8, Buffer.from([0x03, 0xe8])));
      return;
    }
    if (answered) return;
    answered = true;
    if (target === SUBTITLE_ENDS) {
      setTimeout(() => socket.end(wsFrame(8, Buffer.concat([Buffer.from([0x03, 0xf3]), Buffer.from("gone")]))), 300);
      return;
    }
    const texts = SUBTITLE_TEXTS[target];
    if (!texts) return;
    const [heardPart, heard] = texts.heard;
    const [translatedPart, translated] = texts.translated;
    sendText({ tokens: [{ text: heardPart, is_final: false }] });
    sendText({ tokens: [{ text: heard, is_final: true }] });
    sendText({ tokens: [{ text: translatedPart, is_final: false, translation: true }] });
    sendText({ tokens: [{ text: translated, is_final: true, translation: true }] });
  });
}

// ---- Notion (QUIL_NOTION_BASE_URL = <this>/notion/v1) ------------------------
// One database shared with the integration whose token is NOTION_TOKEN; the
// pages and rows written to it are kept and shown at GET /__notion/pages
// (the test's view of the workspace, no token needed). Requests without the
// version header or with another token are refused as Notion refuses them.
export const NOTION_TOKEN = "secret_e2e_notion";
export const NOTION_DATABASE = { id: "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b", title: "会議の記録" };
const NOTION_PROPERTIES = {
  Name: "title", Date: "date", Participants: "rich_text", Duration: "number", Project: "select",
  Owner: "rich_text", Due: "date", Meeting: "rich_text",
};
const notionPages = [];

// A second database, set up in Japanese and without a project column, as
// most users' are. It is shared with the integration (listed by the search)
// only while a test asks for it (POST /__notion/ja/share {on}), and keeps its
// pages apart (GET /__notion/ja/pages), so the tests of the first one see
// what they always saw. POST /__notion/ja/fail {status, body} makes every
// page create refuse with that answer until {status: 0}; {after: true}
// makes the next create happen and then answer the failure once, as a
// proxy that lost Notion's reply.
export const NOTION_DATABASE_JA = { id: "e2e0a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5c", title: "議事録データベース" };
const NOTION_PROPERTIES_JA = { 名前: "title", 日付: "date", 参加者: "rich_text", 所要時間: "number" };
const notionJa = { shared: false, pages: [], fail: null };

function notionJaControl(req, res, path, chunks) {
  if (req.method === "GET" && path === "/__notion/ja/pages") return json(res, 200, notionJa.pages);
  let body = {};
  try {
    body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : {};
  } catch {
    return json(res, 400, { error: "not json" });
  }
  if (req.method === "POST" && path === "/__notion/ja/share") {
    notionJa.shared = Boolean(body.on);
    if (!notionJa.shared) notionJa.fail = null;
    return json(res, 200, { shared: notionJa.shared });
  }
  if (req.method === "POST" && path === "/__notion/ja/fail") {
    notionJa.fail = body.status ? { status: body.status, body: body.body ?? {}, after: Boolean(body.after) } : null;
    return json(res, 200, { fail: notionJa.fail });
  }
  return json(res, 404, { error: "no such control" });
}

// The Japanese database's own routes: its schema, its pages and a query
// with a title "equals" and a created_time "on_or_after" filter.
function notionJaRoute(req, res, route, body) {
  if (req.method === "GET" && route === `/databases/${NOTION_DATABASE_JA.id}`) {
    const properties = Object.fromEntries(Object.entries(NOTION_PROPERTIES_JA).map(([name, type]) => [name, { id: name, name, type, [type]: {} }]));
    return json(res, 200, { object: "database", id: NOTION_DATABASE_JA.id, properties });
  }
  if (req.method === "POST" && route === `/databases/${NOTION_DATABASE_JA.id}/query`) {
    const filters = body.filter?.and ?? (body.filter ? [body.filter] : []);
    const passes = (p) => filters.every((f) => {
      if (f.timestamp === "created_time") return p.created_time.slice(0, 19) >= String(f.created_time?.on_or_after ?? "").slice(0, 19);
      if (f.title?.equals !== undefined) return p.title === f.title.equals;
      return false;
    });
    const results = notionJa.pages.filter(passes).reverse().slice(0, body.page_size ?? 100)
      .map((p) => ({ object: "page", id: p.id, url: p.url, created_time: p.created_time, properties: p.properties }));
    return json(res, 200, { object: "list", results, has_more: false, next_cursor: null });
  }
  if (req.method === "POST" && route === "/pages") {
    const fail = notionJa.fail;
    if (fail && !fail.after) return json(res, fail.status, fail.body);
    for (const [name, value] of Object.entries(body.properties ?? {})) {
      const type = NOTION_PROPERTIES_JA[name];
      if (!type || !(type in value)) {
        return json(res, 400, { object: "error", status: 400, code: "validation_error", message: `${name} is not a property that exists.` });
      }
    }
    const id = crypto.randomUUID();
    const title = Object.entries(body.properties ?? {}).filter(([n]) => NOTION_PROPERTIES_JA[n] === "title")
      .flatMap(([, v]) => v.title.map((t) => t.text.content)).join("");
    const created_time = `${new Date().toISOString().slice(0, 16)}:00.000Z`;
    const url = `https://www.notion.so/${id.replaceAll("-", "")}`;
    notionJa.pages.push({ id, url, title, created_time, properties: body.properties, blocks: body.children ?? [] });
    if (fail?.after) {
      notionJa.fail = null;
      return json(res, fail.status, fail.body);
    }
    return json(res, 200, { object: "page", id, url });
  }
  return null;
}

function notion(req, res, path, chunks) {
  if (path === "/__notion/pages") return json(res, 200, notionPages);
  if (path === "/__notion/document") return json(res, 200, notionTree(NOTION_DOCUMENT.id));
  if (path.startsWith("/__notion/ja/")) return notionJaControl(req, res, path, chunks);
  if (req.headers["notion-version"] !== "2022-06-28") {
    return json(res, 400, { object: "error", status: 400, code: "missing_version", message: "Notion-Version header failed validation." });
  }
  if (req.headers.authorization !== `Bearer ${NOTION_TOKEN}`) {
    return json(res, 401, { object: "error", status: 401, code: "unauthorized", message: "API token is invalid." });
  }
  const route = path.slice("/notion/v1".length);
  let body = {};
  try {
    body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : {};
  } catch {
    return json(res, 400, { object: "error", status: 400, code: "invalid_json", message: "Body is not JSON." });
  }
  if (req.method === "GET" && route === "/users/me") return json(res, 200, { object: "user", type: "bot", id: "e2e-bot" });
  const toJa = route === "/pages" ? body.parent?.database_id === NOTION_DATABASE_JA.id : route.startsWith(`/databases/${NOTION_DATABASE_JA.id}`);
  if (toJa && notionJa.shared && notionJaRoute(req, res, route, body) !== null) return;
  if (req.method === "POST" && route === "/search") {
    const kind = body.filter?.value;
    if (body.filter && (body.filter.property !== "object" || !["page", "database"].includes(kind))) {
      return json(res, 400, { object: "error", status: 400, code: "validation_error", message: "body.filter is invalid" });
    }
    const title = [{ type: "text", text: { content: NOTION_DATABASE.title }, plain_text: NOTION_DATABASE.title }];
    const results = kind === "page" || !NOTION_DATABASE.title.includes(body.query ?? "") ? []
      : [{ object: "database", id: NOTION_DATABASE.id, url: "https://www.notion.so/e2e-db", title }];
    if (notionJa.shared && kind !== "page" && NOTION_DATABASE_JA.title.includes(body.query ?? "")) {
      const jaTitle = [{ type: "text", text: { content: NOTION_DATABASE_JA.title }, plain_text: NOTION_DATABASE_JA.title }];
      results.push({ object: "database", id: NOTION_DATABASE_JA.id, url: "https://www.notion.so/e2e-db-ja", title: jaTitle });
    }
    if (kind !== "database" && NOTION_DOCUMENT.title.includes(body.query ?? "")) results.push(notionDocumentHit());
    return json(res, 200, { object: "list", results, has_more: false, next_cursor: null });
  }
  const blocks = route.match(/^\/blocks\/([^/]+)\/children$/);
  if (blocks && notionBlocks.has(blocks[1])) return notionDocumentChildren(req, res, blocks[1], body);
  if (req.method === "GET" && route === `/databases/${NOTION_DATABASE.id}`) {
    const properties = Object.fromEntries(Object.entries(NOTION_PROPERTIES).map(([name, type]) => [name, { id: name, name, type, [type]: {} }]));
    return json(res, 200, { object: "database", id: NOTION_DATABASE.id, properties });
  }
  if (req.method === "POST" && route === "/pages") {
    if (body.parent?.database_id !== NOTION_DATABASE.id) {
      return json(res, 404, { object: "error", status: 404, code: "object_not_found", message: "Could not find database." });
    }
    for (const [name, value] of Object.entries(body.properties ?? {})) {
      const type = NOTION_PROPERTIES[name];
      if (!type || !(type in value)) {
        return json(res, 400, { object: "error", status: 400, code: "validation_error", message: `${name} is not a property that exists.` });
      }
    }
    const id = crypto.randomUUID();
    const titleOf = (p) => Object.entries(p ?? {}).filter(([n]) => NOTION_PROPERTIES[n] === "title")
      .flatMap(([, v]) => v.title.map((t) => t.text.content)).join("");
    notionPages.push({ id, title: titleOf(body.properties), properties: body.properties, blocks: body.children ?? [] });
    return json(res, 200, { object: "page", id, url: `https://www.notion.so/${id.replaceAll("-", "")}` });
  }
  const append = route.match(/^\/blocks\/([^/]+)\/children$/);
  if (req.method === "PATCH" && append) {
    const page = notionPages.find((p) => p.id === append[1]);
    if (!page) return json(res, 404, { object: "error", status: 404, code: "object_not_found", message: "Could not find block." });
    page.blocks.push(...(body.children ?? []));
    return json(res, 200, { object: "list", results: [] });
  }
  return json(res, 404, { object: "error", status: 404, code: "invalid_request_url", message: "Invalid request URL." });
}

// The living document the page registers: a project log whose decision log
// sits inside a toggle. Its blocks answer GET and PATCH .../children as
// Notion's do (children listed with has_children, "after" must name a direct
// child); GET /__notion/document shows the whole tree to the test.
export const NOTION_DOCUMENT = { id: "e2e0d0c0-1111-4222-8333-944455556666", title: "プロジェクトログ" };
const notionBlocks = new Map();
let notionBlockSerial = 0;
function notionText(type, text) {
  return { object: "block", type, [type]: { rich_text: [{ type: "text", text: { content: text }, plain_text: text }] } };
}
function notionAddBlock(parent, block) {
  const id = block.id ?? `e2e0b10c-0000-4000-8000-${String(++notionBlockSerial).padStart(12, "0")}`;
  const { children = [], ...rest } = block;
  for (const piece of rest[rest.type]?.rich_text ?? []) piece.plain_text ??= piece.text?.content ?? "";
  notionBlocks.set(id, { block: { ...rest, id }, children: [] });
  notionBlocks.get(parent)?.children.push(id);
  for (const child of children) notionAddBlock(id, child);
  return id;
}
notionAddBlock(null, {
  id: NOTION_DOCUMENT.id,
  type: "page",
  children: [
    notionText("heading_1", "プロジェクトログ"),
    { ...notionText("toggle", "2025年6月"), children: [notionText("heading_2", "決定ログ"), notionText("paragraph", "6/1 予算を確定")] },
    notionText("heading_2", "課題"),
    notionText("paragraph", "採用が遅れている"),
  ],
});
function notionDocumentHit() {
  return {
    object: "page", id: NOTION_DOCUMENT.id, url: `https://www.notion.so/${NOTION_DOCUMENT.id.replaceAll("-", "")}`,
    icon: { type: "emoji", emoji: "📒" }, last_edited_time: "2025-06-01T09:00:00.000Z",
    properties: { title: { id: "title", type: "title", title: [{ type: "text", text: { content: NOTION_DOCUMENT.title }, plain_text: NOTION_DOCUMENT.title }] } },
  };
}
function notionListed(id) {
  const { block, children } = notionBlocks.get(id);
  return { ...block, has_children: children.length > 0 };
}
function notionDocumentChildren(req, res, id, body) {
  const node = notionBlocks.get(id);
  if (req.method === "GET") return json(res, 200, { object: "list", results: node.children.map(notionListed), has_more: false, next_cursor: null });
  if (req.method !== "PATCH") return json(res, 405, { object: "error", status: 405, code: "invalid_request", message: "method" });
  let at = node.children.length;
  if (body.after !== undefined) {
    at = node.children.indexOf(body.after) + 1;
    if (at === 0) return json(res, 400, { object: "error", status: 400, code: "validation_error", message: "after is not a child of this block" });
  }
  const created = [];
  for (const child of body.children ?? []) {
    const childId = notionAddBlock(null, child);
    node.children.splice(at++, 0, childId);
    created.push(notionListed(childId));
  }
  return json(res, 200, { object: "list", results: created });
}
function notionTree(id) {
  const { block, children } = notionBlocks.get(id);
  return { ...block, children: children.map(notionTree) };
}

// ---- Google sign-in and Drive (QUIL_GOOGLE_*_BASE_URL = <this>/google) -----
// The consent page redirects at once with a code ("4/..." as Google's are),
// the token endpoint checks the code's PKCE verifier and redirect address,
// and Drive lists two folders to the bearer of a token it issued.
const googleCodes = new Map();
const googleTokens = new Set();
let googleSerial = 0;
function googleDrive(req, res, chunks) {
  const url = new URL(req.url, "http://x");
  const route = url.pathname.slice("/google".length);
  if (req.method === "GET" && route === "/o/oauth2/v2/auth") {
    const q = url.searchParams;
    const code = `4/e2e-code-${++googleSerial}`;
    googleCodes.set(code, { challenge: q.get("code_challenge"), redirect: q.get("redirect_uri") });
    const target = `${q.get("redirect_uri")}?code=${encodeURIComponent(code)}&state=${encodeURIComponent(q.get("state") ?? "")}`;
    res.writeHead(302, { location: target, "content-length": 0 });
    return res.end();
  }
  if (req.method === "POST" && route === "/token") {
    const form = new URLSearchParams(Buffer.concat(chunks).toString("utf8"));
    const issue = (refresh) => {
      const access = `ya29.e2e-${++googleSerial}`;
      googleTokens.add(access);
      return json(res, 200, { access_token: access, expires_in: 3600, token_type: "Bearer", ...(refresh ? { refresh_token: `1//e2e-${googleSerial}` } : {}) });
    };
    if (form.get("grant_type") === "refresh_token") return issue(false);
    const issued = googleCodes.get(form.get("code") ?? "");
    googleCodes.delete(form.get("code") ?? "");
    const challenge = crypto.createHash("sha256").update(form.get("code_verifier") ?? "").digest("base64url");
    if (!issued || issued.challenge !== challenge || issued.redirect !== form.get("redirect_uri")) {
      return json(res, 400, { error: "invalid_grant" });
    }
    return issue(true);
  }
  if (req.method === "POST" && route === "/revoke") return json(res, 200, {});
  if (req.method === "GET" && route === "/drive/v3/files") {
    if (!googleTokens.has((req.headers.authorization ?? "").replace(/^Bearer /, ""))) return json(res, 401, { error: { code: 401 } });
    return json(res, 200, { files: [{ id: "e2e-folder-a", name: "Archive" }, { id: "e2e-folder-m", name: "議事録" }] });
  }
  return json(res, 404, { error: { code: 404, message: "not found" } });
}

// ---- Linear, HubSpot and a Salesforce organisation ---------------------------
// QUIL_LINEAR_BASE_URL = <this>/linear (GraphQL at /graphql, the key as the
// bare Authorization header), QUIL_HUBSPOT_BASE_URL = <this>/hubspot (a
// private-app bearer token), and an organisation whose instance URL is
// <this>/salesforce (client-credentials tokens). Other credentials are
// refused as the services refuse them.
export const HUBSPOT_FAILURES = { "pat-e2e-429": 429, "pat-e2e-503": 503, "pat-e2e-418": 418 };
const WORK_TOOL_CREDENTIALS = {
  linear: "lin_api_e2e", hubspot: "pat-na1-e2e", salesforceKey: "ck-e2e", salesforceSecret: "cs-e2e-secret",
};
const SALESFORCE_TOKEN = "00De2e!token";
// The teams the Linear key sees; an issue's identifier is its team's key and number.
export const LINEAR_TEAMS = [{ id: "team-e2e", name: "開発", key: "DEV" }, { id: "team-e2e-sales", name: "営業", key: "SAL" }];
const linearIssues = [];
function workTool(req, res, path, chunks) {
  const text = Buffer.concat(chunks).toString("utf8");
  const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  if (req.method === "POST" && path === "/linear/graphql") {
    if (req.headers.authorization !== WORK_TOOL_CREDENTIALS.linear) {
      return json(res, 401, { errors: [{ message: "Authentication required, not authenticated" }] });
    }
    let query = "";
    try {
      query = JSON.parse(text).query ?? "";
    } catch {}
    if (query.includes("issueCreate")) {
      const input = JSON.parse(text).variables?.input ?? {};
      const team = LINEAR_TEAMS.find((t) => t.id === input.teamId);
      if (!team) return json(res, 200, { data: { issueCreate: null }, errors: [{ message: "Entity not found: Team" }] });
      linearIssues.push(input);
      const identifier = `${team.key}-${linearIssues.filter((i) => i.teamId === team.id).length}`;
      return json(res, 200, { data: { issueCreate: { success: true, issue: { id: `issue-${linearIssues.length}`, identifier, url: `https://linear.app/e2e/issue/${identifier}` } } } });
    }
    if (query.includes("viewer")) return json(res, 200, { data: { viewer: { id: "e2e-viewer", name: "E2E", email: "e2e@example.com" } } });
    if (query.includes("teams(")) return json(res, 200, { data: { teams: { nodes: LINEAR_TEAMS } } });
    if (query.includes("users(")) return json(res, 200, { data: { users: { nodes: [] } } });
    return json(res, 400, { errors: [{ message: "Cannot query field" }] });
  }
  if (req.method === "GET" && path === "/hubspot/crm/v3/objects/contacts") {
    // Tokens that make HubSpot fail as it does when it is busy, down, odd
    // or unreachable (the connection dropped without an answer).
    if (bearer === "pat-e2e-drop") return req.socket.destroy();
    const failure = HUBSPOT_FAILURES[bearer];
    if (failure) return json(res, failure, { status: "error", message: "Something went wrong on our side", category: "INTERNAL_ERROR" });
    if (bearer !== WORK_TOOL_CREDENTIALS.hubspot) {
      return json(res, 401, { status: "error", message: "Authentication credentials not found.", category: "INVALID_AUTHENTICATION" });
    }
    return json(res, 200, { results: [] });
  }
  if (req.method === "POST" && path === "/salesforce/services/oauth2/token") {
    const form = new URLSearchParams(text);
    if (form.get("grant_type") !== "client_credentials") return json(res, 400, { error: "unsupported_grant_type" });
    if (form.get("client_id") !== WORK_TOOL_CREDENTIALS.salesforceKey || form.get("client_secret") !== WORK_TOOL_CREDENTIALS.salesforceSecret) {
      return json(res, 400, { error: "invalid_client", error_description: "invalid client credentials" });
    }
    return json(res, 200, { access_token: SALESFORCE_TOKEN, token_type: "Bearer" });
  }
  if (req.method === "GET" && path === "/salesforce/services/data/v60.0/") {
    if (bearer !== SALESFORCE_TOKEN) return json(res, 401, [{ message: "Session expired or invalid", errorCode: "INVALID_SESSION_ID" }]);
    return json(res, 200, { sobjects: "/services/data/v60.0/sobjects" });
  }
  return json(res, 404, { error: "not found" });
}

server.on("upgrade", (req, socket) => {
  // A client that quits resets its socket at once; a service shrugs that off.
  socket.on("error", () => socket.destroy());
  if (new URL(req.url, "http://x").pathname === "/v1/realtime/translations") return realtimeTranslation(req, socket);
  if (new URL(req.url, "http://x").pathname === "/transcribe-websocket") return subtitleRecogniser(req, socket);
  socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`FAKE_SERVICES_URL=http://127.0.0.1:${server.address().port}\n`);
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close(() => process.exit(0)));

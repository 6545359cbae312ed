// Loopback stand-ins of the speech service (ElevenLabs) and the notes
// model (OpenAI) for the page tests: quil is started with
// QUIL_ELEVENLABS_BASE_URL and QUIL_OPENAI_BASE_URL pointing here. Only the
// keys below are accepted; any other is refused with 401, as the services
// do. Both answer after a pause, so the pages can be seen at each stage.
// Prints "FAKE_SERVICES_URL=http://127.0.0.1:PORT" once it listens.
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
  if (path.startsWith("/auth/v1/")) return identity(req, res, path, chunks);
  json(res, 404, { error: "not found" });
});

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
  if (String(body.system).includes("構造化データを抽出")) {
    const line = user.split("\n").find((l) => /^\[\d+\] .*予算/.test(l));
    const id = line ? Number(line.match(/^\[(\d+)\]/)[1]) : -1;
    text = JSON.stringify({ records: [{ fields: { amount: "前年より一割増" }, segment_ids: [id] }] });
  }
  return json(res, 200, {
    id: "msg_e2e", type: "message", role: "assistant", model: body.model,
    content: [{ type: "text", text }], stop_reason: "end_turn", usage: { input_tokens: 10, output_tokens: 10 },
  });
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

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`FAKE_SERVICES_URL=http://127.0.0.1:${server.address().port}\n`);
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => server.close(() => process.exit(0)));

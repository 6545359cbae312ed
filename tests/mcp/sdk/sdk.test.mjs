// quil-mcp as an assistant's host runs it: the official MCP client spawns
// the program with StdioClientTransport, lists the tools and calls each one
// against the store run.sh seeded (tests/mcp/sample_store.hpp).
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";

const require = createRequire(path.join(process.env.QUIL_MCP_SDK_NODE_DIR, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const TOOLS = [
  "search_meetings", "get_meeting_notes", "get_transcript", "list_recent_meetings", "list_action_items",
  "search_action_items", "find_profiles", "find_companies", "search_calendar",
];

// One call per tool, with what its answer must hold.
const CALLS = [
  ["search_meetings", { query: "予算" }, (v) => assert.deepEqual(v.map((h) => h.meeting_id), ["mcp-weekly"])],
  ["get_meeting_notes", { meeting_id: "mcp-weekly" }, (v) => assert.deepEqual(v.decisions, ["予算案を承認する"])],
  ["get_transcript", { meeting_id: "mcp-weekly", limit: 1 }, (v) => {
    assert.equal(v.total, 2);
    assert.equal(v.segments[0].text, "今週の予算を確認します。");
  }],
  ["list_recent_meetings", { days: 7 }, (v) => assert.deepEqual(v.map((m) => m.id), ["mcp-weekly", "mcp-kickoff"])],
  ["list_action_items", { status: "open" }, (v) => {
    assert.deepEqual(v.items.map((i) => i.task), ["見積書を送付する"]);
    assert.equal(v.next_offset, null);
  }],
  ["search_action_items", { query: "スケジュール" }, (v) => assert.equal(v[0].done, true)],
  ["find_profiles", { query: "佐藤" }, (v) => assert.equal(v[0].meeting_count, 1)],
  ["find_companies", { query: "ACME" }, (v) => assert.deepEqual(v[0].domains, ["acme.example"])],
  ["search_calendar", { query: "レビュー" }, (v) => assert.deepEqual(v.map((e) => e.event_id), ["ev-review"])],
];

// A transport that spawns quil-mcp on the store at db.
function serverOn(db) {
  return new StdioClientTransport({
    command: process.env.QUIL_MCP_BINARY,
    args: [],
    // The SDK hands the child only a few variables of its own unless told.
    env: { QUIL_MCP_DB_PATH: db, HOME: process.env.QUIL_MCP_TEST_HOME, PATH: process.env.PATH },
    stderr: "pipe",
  });
}

// Runs body with a client connected to quil-mcp on the store at db.
async function withClient(db, body) {
  const client = new Client({ name: "quil-sdk-test", version: "1.0.0" });
  await client.connect(serverOn(db));
  try {
    await body(client);
  } finally {
    await client.close();
  }
}

// The value a successful call answered.
async function valueOf(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${result.content?.[0]?.text}`);
  return JSON.parse(result.content[0].text);
}

test("the official client connects, lists the nine tools, calls each and pings", async () => {
  const transport = serverOn(process.env.QUIL_MCP_TEST_DB);
  let stderr = "";
  transport.stderr?.on("data", (chunk) => { stderr += chunk; });
  const client = new Client({ name: "quil-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion().name, "quil-mcp");
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOLS);
    for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);

    for (const [name, args, check] of CALLS) {
      const result = await client.callTool({ name, arguments: args });
      assert.ok(!result.isError, `${name}: ${result.content?.[0]?.text}`);
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, "text");
      check(JSON.parse(result.content[0].text));
      assert.ok(!result.content[0].text.includes("mcp-trashed"), `${name} shows a meeting in the trash`);
    }

    const failed = await client.callTool({ name: "get_transcript", arguments: {} });
    assert.equal(failed.isError, true);
    assert.equal(failed.content[0].text, "meeting_id is required");

    const tooLong = await client.callTool({ name: "search_meetings", arguments: { query: "予".repeat(1001) } });
    assert.equal(tooLong.isError, true);
    assert.equal(tooLong.content[0].text, "Search query too long: 1001 characters, at most 1000 are accepted");

    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
  assert.equal(stderr, "", "quil-mcp wrote to standard error");
});

// A tracker larger than a page: asked with no arguments, the listing answers
// its first page and where the next starts; following next_offset reaches
// the end with every task shown once.
test("list_action_items answers a default page and pages to the end with every task once", async () => {
  let sampleTasks;
  await withClient(process.env.QUIL_MCP_TEST_DB, async (client) => {
    const whole = await valueOf(client, "list_action_items", {});
    assert.equal(whole.next_offset, null);
    sampleTasks = whole.items.map((i) => i.task);
    assert.ok(sampleTasks.length > 0);
    // The paging is in the tool's schema, for the host to see.
    const { tools } = await client.listTools();
    const schema = tools.find((t) => t.name === "list_action_items").inputSchema;
    assert.equal(schema.properties.offset.type, "integer");
    assert.equal(schema.properties.limit.type, "integer");
  });
  await withClient(process.env.QUIL_MCP_TEST_MANY_DB, async (client) => {
    const first = await valueOf(client, "list_action_items", {});
    assert.equal(first.items.length, 50);
    assert.equal(first.offset, 0);
    assert.equal(first.limit, 50);
    assert.equal(first.next_offset, 50);
    const seen = [...first.items];
    let page = first;
    for (let pages = 1; page.next_offset !== null; pages++) {
      assert.ok(pages < 10, "the pages never end");
      page = await valueOf(client, "list_action_items", { offset: page.next_offset });
      seen.push(...page.items);
    }
    const ids = seen.map((i) => i.id);
    assert.equal(new Set(ids).size, ids.length, "a task shown twice");
    const extra = Array.from({ length: 123 }, (_, i) => `追加タスク ${String(i).padStart(3, "0")}`);
    assert.deepEqual(seen.map((i) => i.task).sort(), [...extra, ...sampleTasks].sort());
  });
});

test("a call of an unknown tool is the protocol's invalid params error", async () => {
  await withClient(process.env.QUIL_MCP_TEST_DB, async (client) => {
    await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown tool: no_such_tool/);
      return true;
    });
    // The session goes on.
    const found = await valueOf(client, "search_meetings", { query: "予算" });
    assert.deepEqual(found.map((h) => h.meeting_id), ["mcp-weekly"]);
  });
});

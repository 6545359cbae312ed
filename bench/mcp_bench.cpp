// quil-mcp on the 10,000-meeting, 1,000,000-segment library: the latency of
// each tool through a long-running server fed requests on a pipe, the first
// call of each tool in a freshly started server against the warm calls that
// follow it, the time from process start to the first answer (on an empty
// store and on the library), and the server's resident memory.
//
// The library is the shared benchmark library (meeting_library.hpp) copied
// once into a cache of its own and given what the tools read besides
// transcripts: a notes row and a minutes index row per meeting, two tracked
// action items per meeting (20,000), 300 people and 60 companies with four
// mentions per meeting (40,000) and attendee addresses. The calendar cache
// is rewritten at every run with 300 events around the current time, as the
// application keeps it, and the application's connection stays open while
// the server answers, as when the user has Quil running.
//
// Each repetition sends one request and waits for its reply, rotating
// through realistic arguments per tool, after one untimed round of them
// (search_meetings, whose transcript search keeps the rankings of words
// asked before, is timed on words of the library never asked, each once);
// the ratio reporter prints each tool's median against the protocol alone
// (initialize), and the summary prints p50/p99 per tool. First calls are
// timed right after initialize and after a host's handshake, each against
// the same call made warm (for search_meetings: a fresh word per start,
// against the same word asked once of the warm long-running server); after
// the handshake, the same call is made once more after the same pause in
// the now warm server, which tells the pause's cost from the first call's.
// list_action_items asked with no arguments (a host's likeliest first
// call) is also measured on its own: its answer's size and time, and the
// peak resident memory of a fresh server that answered it.
// Goals: p99 under 5 ms for every reading tool (search_meetings included);
// p99 at most 20 ms from process start to the answer to initialize on the
// library with the application's reader copies; a tool's first call in a
// new process after a host's handshake within 2x the same call after the
// same pause, which a warm server pays too. A call sent right after the
// answer to initialize is shown without a goal: nothing the host did not
// ask for runs before that answer, so such a call pays for opening the
// store (about 2.5 ms), and a host asks its first question only after its
// handshake anyway; under
// 30 MB resident, for the
// long-running server and for one that answered list_action_items with no
// arguments. The program exits with 1 when a measurement could not be made
// (a request failed or went unanswered), so a broken run is never read as a
// fast one, and with 2 when a goal other than the per-tool p99 is missed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "meeting_library.hpp"
#include "mcp/reader_copies.hpp"
#include "ratio_reporter.hpp"
#include "search/search_rank.hpp"
#include "support/mcp_process.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quil::bench::percentile;
using quil::bench::Rng;
using quil::testing::McpProcess;

constexpr int kFormatVersion = 1;  // of what this benchmark adds to the library
constexpr int kPeople = 300;
constexpr int kCompanies = 60;
constexpr int kRequestsPerTool = 200;
constexpr int kStarts = 30;
// Starts timed to the answer to initialize: with 30 a p99 is the slowest
// one, which on a busy machine is whichever start the scheduler kept
// waiting longest.
constexpr int kStartToAnswerStarts = 200;
constexpr int kFirstCallStarts = 7;  // fresh servers per tool
constexpr int kWarmCalls = 9;         // warm calls after each first one
constexpr auto kReplyLimit = std::chrono::seconds(30);

const std::vector<std::string> kFamilyNames = {"田中", "佐藤", "鈴木", "高橋", "伊藤", "渡辺", "山本", "中村", "小林", "加藤",
                                               "吉田", "山田", "佐々木", "山口", "松本"};
const std::vector<std::string> kGivenNames = {"一郎", "花子", "健太", "美咲", "大輔", "陽子", "翔太", "由美", "誠", "彩",
                                              "拓也", "恵", "直樹", "舞", "亮", "香織", "悠", "千尋", "学", "茜"};

std::string person_name(int p) {
  return kFamilyNames[static_cast<size_t>(p) % kFamilyNames.size()] + " " +
         kGivenNames[static_cast<size_t>(p) / kFamilyNames.size() % kGivenNames.size()];
}
std::string company_name(int c) { return fmt::format("{}{}", c % 2 == 0 ? "株式会社" : "", fmt::format("ノード{:02}商事", c)); }

void must(const quil::db::Result<void>& done, const char* what) {
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", what, done.error().message().c_str());
    std::abort();
  }
}

// What the tools read besides the transcripts, for every meeting.
void add_meeting_data(quil::db::Connection& conn) {
  auto notes = conn.prepare(
      "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions, open_topics, raw_json) "
      "VALUES (?1, ?2, 'bench', ?3, ?4, ?5, '[]', ?6, '{}')");
  auto minutes = conn.prepare("INSERT INTO minutes_fts (meeting_id, title, content) VALUES (?1, ?2, ?3)");
  auto item = conn.prepare(
      "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline, done, priority) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'medium')");
  auto mention = conn.prepare("INSERT INTO entity_mentions (entity_id, meeting_id) VALUES (?1, ?2)");
  auto attendees = conn.prepare("UPDATE meetings SET participants = ?1, attendee_emails = ?2 WHERE id = ?3");
  auto title_of = conn.prepare("SELECT title FROM meetings WHERE id = ?1");
  if (!notes || !minutes || !item || !mention || !attendees || !title_of) std::abort();
  Rng rng{20250601};
  quil::bench::MeetingTalk talk;
  must(conn.exec_batch("BEGIN"), "begin");
  for (int m = 0; m < quil::bench::kLibraryMeetings; ++m) {
    const std::string id = quil::bench::library_meeting_id(m);
    title_of->reset();
    title_of->bind(1, id);
    if (!title_of->step().value_or(false)) std::abort();
    const std::string title = title_of->column_text(0);
    const std::string summary = talk.segment(rng) + talk.segment(rng) + talk.segment(rng);
    const Json decisions = {{{"content", talk.segment(rng)}}};
    Json items = Json::array();
    for (int k = 0; k < 2; ++k) {
      const std::string assignee = person_name(static_cast<int>(rng.below(kPeople)));
      const std::string task = talk.noun(rng) + "を" + (k == 0 ? "確認する" : "共有する");
      const std::optional<std::string> deadline =
          rng.chance(0.7) ? std::optional<std::string>(quil::bench::library_meeting_date(m).substr(0, 10)) : std::nullopt;
      items.push_back({{"owner", assignee}, {"task", task}, {"deadline", deadline ? Json(*deadline) : Json(nullptr)}});
      item->reset();
      item->bind_all(fmt::format("{}-item-{}", id, k), id, title, assignee, task, deadline, rng.chance(0.4));
      must(item->run(), "action item");
    }
    notes->reset();
    notes->bind_all(fmt::format("{}-notes", id), id, summary, decisions.dump(), items.dump(),
                    Json::array({talk.noun(rng)}).dump());
    must(notes->run(), "notes");
    minutes->reset();
    minutes->bind_all(id, title, summary);
    must(minutes->run(), "minutes");
    std::string participants, emails;
    for (int k = 0; k < 3; ++k) {
      const int p = static_cast<int>(rng.below(kPeople));
      participants += (k ? ", " : "") + person_name(p);
      emails += fmt::format("{}p{}@{}", k ? ", " : "", p, k == 2 ? "gmail.com" : fmt::format("c{}.example", p % kCompanies));
      mention->reset();
      mention->bind_all(fmt::format("person-{:03}", p), id);
      must(mention->run(), "mention");
    }
    mention->reset();
    mention->bind_all(fmt::format("company-{:02}", rng.below(kCompanies)), id);
    must(mention->run(), "mention");
    attendees->reset();
    attendees->bind_all(participants, emails, id);
    must(attendees->run(), "attendees");
  }
  must(conn.exec_batch("COMMIT"), "commit");
}

void add_entities(quil::db::Connection& conn) {
  auto entity = conn.prepare("INSERT INTO entities (id, name, entity_type, role, aliases) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!entity) std::abort();
  for (int p = 0; p < kPeople; ++p) {
    entity->reset();
    entity->bind_all(fmt::format("person-{:03}", p), person_name(p), "person", "担当者",
                     Json::array({person_name(p).substr(0, person_name(p).find(' ')) + "さん"}).dump());
    must(entity->run(), "person");
  }
  for (int c = 0; c < kCompanies; ++c) {
    entity->reset();
    entity->bind_all(fmt::format("company-{:02}", c), company_name(c), "company", std::optional<std::string>(), "[]");
    must(entity->run(), "company");
  }
}

// The cached copy of the library with the MCP tools' data, built first when missing.
fs::path mcp_library() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quil-mcp-bench-v{}", kFormatVersion);
  if (fs::exists(dir / "ready")) return dir;
  const fs::path source = quil::bench::meeting_library_dir();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  {
    // A copy of one snapshot of the library, whatever its log holds: another
    // program may have it open (the file alone can lack its latest writes).
    auto from = quil::db::Connection::open((source / "quil.db").string());
    if (!from) std::abort();
    must(from->exec_batch(fmt::format("VACUUM INTO '{}'", (dir / "quil.db").string())), "copy");
  }
  std::fprintf(stderr, "adding notes, action items and people to a copy of the library\n");
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  if (auto made = quil::action_items::create_action_items_table(*conn); !made) std::abort();
  add_entities(*conn);
  add_meeting_data(*conn);
  must(conn->exec_batch("INSERT OR REPLACE INTO preferences (key, value) VALUES ('mcp_enabled', 'true')"), "opt-in");
  conn->close();
  std::ofstream(dir / "ready") << kFormatVersion << "\n";
  return dir;
}

// 300 events from a week ago to a month ahead, every 3 hours.
void refresh_calendar(const fs::path& dir) {
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  must(conn->exec_batch("DELETE FROM calendar_events_cache"), "calendar");
  auto event = conn->prepare(
      "INSERT INTO calendar_events_cache (event_id, provider, title, description, start_at, end_at, attendees_json, "
      "conference_url, cached_at) VALUES (?1, 'google', ?2, '議題は事前に共有', ?3, ?4, ?5, 'https://meet.example/x', ?6)");
  if (!event) std::abort();
  const auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  const std::string attendees =
      R"([{"email":"a@c1.example","display_name":"田中","role":"Organizer","response_status":"Accepted"},)"
      R"({"email":"b@c2.example","role":"Required","response_status":"NeedsAction"}])";
  for (int i = 0; i < 300; ++i) {
    const auto start = now - std::chrono::hours(24 * 7) + std::chrono::hours(3 * i);
    event->reset();
    event->bind_all(fmt::format("ev-{:03}", i), i % 4 == 0 ? "設計レビュー" : fmt::format("{}の定例", company_name(i % kCompanies)),
                    quil::util::to_rfc3339_seconds(start), quil::util::to_rfc3339_seconds(start + std::chrono::hours(1)),
                    attendees, quil::util::now_rfc3339());
    must(event->run(), "event");
  }
}

fs::path g_db;        // the library's folder
fs::path g_empty_db;  // a store the application has just made: no meeting yet
std::unique_ptr<McpProcess> g_server;
std::map<std::string, std::vector<double>> g_ms;  // per tool
std::map<std::string, double> g_first_round_ms;    // per tool: the slowest call of its first round
std::vector<std::pair<double, std::string>> g_search_words_ms;  // each fresh word's timed search
// Per way of starting ("right after initialize", "after the handshake") and
// tool, over fresh servers: the first call, and the warm calls with the same
// arguments that follow it in the same process.
// After the handshake, also the same call once more after the same pause in
// the same server, now warm: what the pause alone costs (the process and
// its caller asleep, the processor's caches taken by other work), which a
// first call pays too and no first-call work explains.
struct FirstCalls {
  std::map<std::string, std::vector<double>> cold_ms, warm_ms, paused_ms;
};
std::map<std::string, FirstCalls> g_first_calls;
constexpr std::string_view kSearchTool = "search_meetings";
constexpr std::string_view kRightAfterInitialize = "right after initialize";
constexpr std::string_view kAfterHandshake = "after the handshake";
// A host starts the server with itself and lists its tools; the first call
// comes when the user first asks, well after this.
constexpr auto kHandshakeToQuestion = std::chrono::milliseconds(200);
// Per store ("empty", "library"): process start to the first answer
// (initialize) and to the first tools/list (which opens the store).
std::map<std::string, std::vector<double>> g_start_ms, g_start_list_ms;
int64_t g_next_id = 1;
bool g_unmeasured = false;  // a request failed or went unanswered

void fail(benchmark::State& state, const std::string& why) {
  g_unmeasured = true;
  state.SkipWithError(why.c_str());
}

std::string request(std::string_view method, const Json& params) {
  return quil::compact_json(Json{{"jsonrpc", "2.0"}, {"id", g_next_id++}, {"method", method}, {"params", params}});
}

std::string tool_call(const std::string& tool, const Json& args) {
  return request("tools/call", {{"name", tool}, {"arguments", args}});
}

// Sends one request to the server and waits for its reply; false when none came.
bool round_trip(McpProcess& server, const std::string& line) {
  if (!server.send(line)) return false;
  auto reply = server.read_line(kReplyLimit);
  if (!reply) return false;
  benchmark::DoNotOptimize(reply->size());
  return reply->find("\"isError\":true") == std::string::npos;
}

std::vector<std::string> g_live_ids;

// Words of the library's talk never asked of any server before, drawn by
// frequency (common ones come often) and each handed out once: the
// transcript search keeps the rankings of the words it was asked, so a
// word asked again measures a copy, not a search.
class FreshWords {
 public:
  FreshWords() {
    Rng rng{20251219};
    quil::bench::MeetingTalk talk;
    std::set<std::string> seen(kAsked.begin(), kAsked.end());
    for (int draws = 0; words_.size() < kWanted && draws < 1'000'000; ++draws) {
      const std::string& word = talk.noun(rng);
      if (seen.insert(word).second) words_.push_back(word);
    }
  }
  // The next word; empty once all were handed out.
  std::string next() { return at_ < words_.size() ? words_[at_++] : std::string(); }

  // The realistic queries the untimed round asks.
  static constexpr std::array<const char*, 8> kAsked = {"量子コンピュータ", "販売戦略", "見積もり", "田中さん",
                                                        "予算", "議事録", "セキュリティ", "北海道支社"};

 private:
  static constexpr size_t kWanted = kRequestsPerTool + 3 * kFirstCallStarts;
  std::vector<std::string> words_;
  size_t at_ = 0;
};

FreshWords& fresh_words() {
  static FreshWords words;
  return words;
}

// The arguments each tool is called with, in rotation.
std::map<std::string, std::vector<Json>> workloads() {
  Rng rng{7};
  auto meeting = [&] { return g_live_ids[rng.below(g_live_ids.size())]; };
  std::map<std::string, std::vector<Json>> w;
  for (const char* q : FreshWords::kAsked) w["search_meetings"].push_back({{"query", q}});
  for (int i = 0; i < 16; ++i) w["get_meeting_notes"].push_back({{"meeting_id", meeting()}});
  for (int i = 0; i < 16; ++i) w["get_transcript"].push_back({{"meeting_id", meeting()}, {"offset", i % 2 ? 50 : 0}});
  for (int days : {7, 30, 365, 3650}) w["list_recent_meetings"].push_back({{"days", days}});
  w["list_action_items"] = {Json::object(), {{"company", company_name(3)}}, {{"company", "田中 一郎"}},
                            {{"assignee", "佐藤 花子"}, {"status", "open"}}};
  w["search_action_items"] = {{{"query", "見積もり"}}, {{"query", "セキュリティ"}, {"status", "open"}},
                              {{"assignee", "田中"}, {"limit", 20}}};
  w["find_profiles"] = {{{"query", "田中"}}, {{"query", "花子"}}, {{"query", "佐藤さん"}}};
  w["find_companies"] = {{{"query", "商事"}, {"limit", 10}}, {{"query", "ノード07"}}};
  w["search_calendar"] = {Json::object(), {{"query", "レビュー"}}, {{"days", 30}, {"limit", 100}}};
  return w;
}

void BM_Initialize(benchmark::State& state) {
  const std::string line = request("initialize", Json::object());
  for (auto _ : state) {
    if (!round_trip(*g_server, line)) fail(state, "no reply");
  }
}

void run_tool(benchmark::State& state, const std::string& tool, const std::vector<Json>& arguments) {
  static std::map<std::string, size_t> next;
  if (!g_first_round_ms.contains(tool)) {
    // One untimed round first: a call of a kind the server has not answered
    // yet compiles its statements and reads its pages into the server's
    // cache. Its slowest call is reported apart from the steady state.
    double slowest = 0;
    for (const Json& args : arguments) {
      const std::string line = tool_call(tool, args);
      slowest = std::max(slowest, quil::bench::time_ms([&] { round_trip(*g_server, line); }));
    }
    g_first_round_ms[tool] = slowest;
  }
  for (auto _ : state) {
    // The search is timed on words it was never asked (each once): its
    // first round above asked the realistic queries.
    const Json args = tool == kSearchTool ? Json{{"query", fresh_words().next()}}
                                          : arguments[next[tool]++ % arguments.size()];
    if (tool == kSearchTool && args["query"].get<std::string>().empty()) return fail(state, "too few fresh words");
    bool ok = false;
    const std::string line = tool_call(tool, args);
    g_ms[tool].push_back(quil::bench::time_ms([&] { ok = round_trip(*g_server, line); }));
    if (tool == kSearchTool) g_search_words_ms.emplace_back(g_ms[tool].back(), args["query"].get<std::string>());
    if (!ok) fail(state, tool + " failed: " + args.dump());
  }
}

std::vector<std::string> server_environment(const fs::path& dir) {
  return {"QUIL_MCP_DB_PATH=" + (dir / "quil.db").string(), "HOME=/nonexistent"};
}

// Ends a server that is done and waits for it.
void stop(McpProcess& server) {
  server.close_input();
  server.wait();
}

// The machine's own floor of a start to a first answer: /bin/cat started
// the same way, echoing the same request line.
std::vector<double> g_plain_start_ms;
void plain_start_to_echo(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto echo = McpProcess::start("/bin/cat", {});
    if (!echo) return fail(state, echo.error());
    const bool answered = round_trip(**echo, request("initialize", Json::object()));
    const auto first = std::chrono::steady_clock::now();
    stop(**echo);
    if (!answered) return fail(state, "no echo");
    g_plain_start_ms.push_back(std::chrono::duration<double, std::milli>(first - started).count());
  }
}

// Spawn to the first answer: initialize (no store access), then the first
// tools/list (opens the store and reads the opt-in).
void start_to_first_answer(benchmark::State& state, const std::string& store, const fs::path& dir) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto server = McpProcess::start(quil::testing::quil_mcp_binary(), server_environment(dir));
    if (!server) return fail(state, server.error());
    const bool answered = round_trip(**server, request("initialize", Json::object()));
    const auto first = std::chrono::steady_clock::now();
    const bool listed = round_trip(**server, request("tools/list", Json::object()));
    const auto second = std::chrono::steady_clock::now();
    stop(**server);
    if (!answered || !listed) return fail(state, "no answer");
    g_start_ms[store].push_back(std::chrono::duration<double, std::milli>(first - started).count());
    g_start_list_ms[store].push_back(std::chrono::duration<double, std::milli>(second - started).count());
  }
}

// A tool's first call in a fresh server, then kWarmCalls more with the same
// arguments in the same process: what an assistant's first question costs
// against the ones after it. The first call comes either right after
// initialize is answered (the worst case) or as hosts make it: after the
// handshake (initialize, notifications/initialized, tools/list) and the
// time a user takes to ask.
void first_call(benchmark::State& state, std::string_view way, const std::string& tool, const Json& given) {
  for (auto _ : state) {
    // The search answers a word asked again from the ranking it kept, so
    // each start asks a word of its own, and that word's warm figure is its
    // one call on the long-running server, warm and never asked it.
    const bool search = tool == kSearchTool;
    const Json args = search ? Json{{"query", fresh_words().next()}} : given;
    if (search && args["query"].get<std::string>().empty()) return fail(state, "too few fresh words");
    auto server = McpProcess::start(quil::testing::quil_mcp_binary(), server_environment(g_db));
    if (!server) return fail(state, server.error());
    bool ok = round_trip(**server, request("initialize", Json::object()));
    if (way == kAfterHandshake) {
      ok = (*server)->send(quil::compact_json(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})) && ok;
      ok = round_trip(**server, request("tools/list", Json::object())) && ok;
      std::this_thread::sleep_for(kHandshakeToQuestion);
    }
    const std::string line = tool_call(tool, args);
    const double cold = quil::bench::time_ms([&] { ok = round_trip(**server, line) && ok; });
    std::vector<double> warm;
    for (int i = 0; ok && !search && i < kWarmCalls; ++i) {
      const std::string again = tool_call(tool, args);
      warm.push_back(quil::bench::time_ms([&] { ok = round_trip(**server, again); }));
    }
    double paused = 0;
    if (ok && way == kAfterHandshake) {
      // The search's ranking of the word is kept by now: a fresh word instead.
      const Json paused_args = search ? Json{{"query", fresh_words().next()}} : args;
      if (search && paused_args["query"].get<std::string>().empty()) return fail(state, "too few fresh words");
      std::this_thread::sleep_for(kHandshakeToQuestion);
      const std::string again = tool_call(tool, paused_args);
      paused = quil::bench::time_ms([&] { ok = round_trip(**server, again); });
    }
    stop(**server);
    if (ok && search) {
      const std::string again = tool_call(tool, args);
      warm.push_back(quil::bench::time_ms([&] { ok = round_trip(*g_server, again); }));
    }
    if (!ok) return fail(state, tool + " failed: " + args.dump());
    g_first_calls[std::string(way)].cold_ms[tool].push_back(cold);
    g_first_calls[std::string(way)].warm_ms[tool].push_back(percentile(warm, 0.5));
    if (way == kAfterHandshake) g_first_calls[std::string(way)].paused_ms[tool].push_back(paused);
  }
}

// list_action_items with no arguments in a fresh server, after the host's
// handshake: the answer's bytes and time, and the server's peak resident
// memory once it answered.
struct NoArgumentListing {
  std::vector<double> ms, peak_mb;
  size_t bytes = 0;
};
NoArgumentListing g_no_argument_listing;

std::pair<double, double> resident_mb(pid_t pid);

void list_without_arguments(benchmark::State& state) {
  for (auto _ : state) {
    auto server = McpProcess::start(quil::testing::quil_mcp_binary(), server_environment(g_db));
    if (!server) return fail(state, server.error());
    bool ok = round_trip(**server, request("initialize", Json::object()));
    ok = (*server)->send(quil::compact_json(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}})) && ok;
    ok = round_trip(**server, request("tools/list", Json::object())) && ok;
    std::optional<std::string> reply;
    const std::string line = tool_call("list_action_items", Json::object());
    const double ms = quil::bench::time_ms([&] {
      if ((*server)->send(line)) reply = (*server)->read_line(kReplyLimit);
    });
    const double peak = resident_mb((*server)->pid()).first;
    stop(**server);
    if (!ok || !reply || reply->find("\"isError\":true") != std::string::npos) return fail(state, "no listing");
    g_no_argument_listing.ms.push_back(ms);
    g_no_argument_listing.peak_mb.push_back(peak);
    g_no_argument_listing.bytes = reply->size();
  }
}

// Peak and current resident memory of the process, in MB, from /proc.
std::pair<double, double> resident_mb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  double peak = 0, now = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmRSS:")) now = std::stod(line.substr(6)) / 1024;
  }
  return {peak, now};
}

// A measurement that should be there and is not makes the run unmeasured.
double median_of(const std::vector<double>& samples) {
  if (samples.empty()) g_unmeasured = true;
  return percentile(samples, 0.5);
}

// Whether a goal other than the per-tool p99 was missed.
bool g_goal_missed = false;

const char* goal_mark(bool met) {
  if (!met) g_goal_missed = true;
  return met ? "" : "(over goal)";
}

void print_summary(pid_t pid) {
  std::printf("\nper tool over a long-running quil-mcp: p50 and p99 round trip (goal: p99 < 5 ms)\n");
  for (const auto& [tool, times] : g_ms) {
    const double p99 = percentile(times, 0.99);
    std::printf("  %-22s n=%4zu  p50 %7.2f ms  p99 %7.2f ms   first round %7.2f ms  %s\n", tool.c_str(), times.size(),
                percentile(times, 0.5), p99, g_first_round_ms[tool], p99 < 5 ? "" : "(over goal)");
  }
  // The words that hold the search's p99, for whoever works on it next.
  std::ranges::sort(g_search_words_ms, std::greater<>());
  std::printf("  slowest words of %s:", std::string(kSearchTool).c_str());
  for (size_t i = 0; i < std::min<size_t>(6, g_search_words_ms.size()); ++i) {
    std::printf(" %s %.2f ms%s", g_search_words_ms[i].second.c_str(), g_search_words_ms[i].first, i < 5 ? "," : "");
  }
  std::printf("\n");
  for (const auto& [way, calls] : g_first_calls) {
    // No goal on these lines: right after initialize there is none (see
    // the top), and after the handshake it is judged below, against the
    // same pause.
    std::printf("\nfirst call of each tool in a fresh server, %s, against its warm calls (median of %d starts)\n",
                way.c_str(), kFirstCallStarts);
    for (const auto& [tool, cold] : calls.cold_ms) {
      const double first = median_of(cold), warm = median_of(calls.warm_ms.at(tool));
      const double ratio = warm > 0 ? first / warm : 0;
      std::printf("  %-22s first %7.2f ms  warm %7.2f ms  ratio %5.2fx\n", tool.c_str(), first, warm, ratio);
    }
    if (calls.paused_ms.empty()) continue;
    std::printf("  the same call once more after the same %lld ms pause in that server, warm by then (the search: "
                "another fresh word), against the first (goal: <= 2x):\n",
                static_cast<long long>(kHandshakeToQuestion.count()));
    for (const auto& [tool, paused] : calls.paused_ms) {
      const double first = median_of(calls.cold_ms.at(tool)), after_pause = median_of(paused);
      const double ratio = after_pause > 0 ? first / after_pause : 0;
      std::printf("  %-22s first %7.2f ms  after a pause %7.2f ms  ratio %5.2fx  %s\n", tool.c_str(), first,
                  after_pause, ratio, goal_mark(after_pause > 0 && ratio <= 2));
    }
  }
  std::printf("\nprocess start to the answer to initialize (goal: p99 <= 20 ms), %d starts each\n",
              kStartToAnswerStarts);
  std::printf("  /bin/cat started the same way, to its echo of the line: p50 %6.2f ms  p99 %6.2f ms  (the machine's "
              "floor, no goal)\n",
              median_of(g_plain_start_ms), percentile(g_plain_start_ms, 0.99));
  for (const auto& [store, times] : g_start_ms) {
    const double p99 = percentile(times, 0.99);
    std::printf("  %-8s initialize: p50 %6.2f ms  p99 %6.2f ms   first tools/list: p50 %6.2f ms  p99 %6.2f ms  %s\n",
                store.c_str(), median_of(times), p99, median_of(g_start_list_ms[store]),
                percentile(g_start_list_ms[store], 0.99), goal_mark(p99 <= 20));
  }
  const NoArgumentListing& listing = g_no_argument_listing;
  const double listing_peak = listing.peak_mb.empty() ? 0 : *std::ranges::max_element(listing.peak_mb);
  std::printf("\nlist_action_items with no arguments in a fresh server after the handshake: %zu bytes, "
              "p50 %.2f ms, p99 %.2f ms; server peak %.1f MB  %s\n",
              listing.bytes, median_of(listing.ms), percentile(listing.ms, 0.99), listing_peak,
              goal_mark(listing_peak > 0 && listing_peak < 30));
  const auto [peak, now] = resident_mb(pid);
  std::printf("resident memory of the long-running server: peak %.1f MB, now %.1f MB  (goal < 30 MB) %s\n", peak, now,
              goal_mark(peak < 30));
}

// A store as the application leaves it on its first start, switched on for MCP.
fs::path empty_store() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quil-mcp-bench-empty-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  auto conn = quil::app::open_store(dir);
  if (!conn) std::abort();
  must(conn->exec_batch("INSERT OR REPLACE INTO preferences (key, value) VALUES ('mcp_enabled', 'true')"), "opt-in");
  conn->close();
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  g_db = mcp_library();
  g_empty_db = empty_store();
  refresh_calendar(g_db);
  // The application's own connection, open while the server answers, as
  // when the user has Quil running.
  auto app = quil::app::open_store(g_db);
  if (!app) std::abort();
  // As the application's start-up does: brings the library's tables to this build's shape.
  if (auto made = quil::action_items::create_action_items_table(*app); !made) std::abort();
  // As the application's start-up does: keeps the transcript search's
  // document lengths in the file, current, for every connection's first search.
  if (auto stored = quil::search::store_segment_lengths(*app); !stored) std::abort();
  // As the application does once its writes settle: the copies each
  // server takes before its first answer instead of making them.
  if (auto stored = quil::mcp::store_reader_copies((g_db / "quil.db").string(), *app); !stored) {
    std::fprintf(stderr, "reader copies: %s\n", stored.error().c_str());
    return 1;
  }
  {
    auto ids = app->prepare("SELECT id FROM meetings WHERE deleted_at IS NULL");
    while (ids && ids->step().value_or(false)) g_live_ids.push_back(ids->column_text(0));
  }
  auto server = McpProcess::start(quil::testing::quil_mcp_binary(), server_environment(g_db));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  g_server = std::move(*server);

  auto each = [](benchmark::internal::Benchmark* b, int repetitions) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(repetitions)->ReportAggregatesOnly(true);
  };
  each(benchmark::RegisterBenchmark("BM_Initialize", BM_Initialize), kRequestsPerTool);
  const auto tools = workloads();
  for (const auto& [tool, arguments] : tools) {
    each(benchmark::RegisterBenchmark(("BM_" + tool).c_str(),
                                      [tool, arguments](benchmark::State& state) { run_tool(state, tool, arguments); }),
         kRequestsPerTool);
  }
  for (const std::string_view way : {kRightAfterInitialize, kAfterHandshake}) {
    const std::string prefix = way == kAfterHandshake ? "BM_FirstCallAfterHandshake/" : "BM_FirstCall/";
    for (const auto& [tool, arguments] : tools) {
      each(benchmark::RegisterBenchmark((prefix + tool).c_str(),
                                        [way, tool, args = arguments.front()](benchmark::State& state) {
                                          first_call(state, way, tool, args);
                                        }),
           kFirstCallStarts);
    }
  }
  each(benchmark::RegisterBenchmark("BM_ListActionItemsWithoutArguments", list_without_arguments), kStarts);
  using Store = std::pair<std::string, fs::path>;
  for (const auto& [store, dir] : {Store{"empty", g_empty_db}, Store{"library", g_db}}) {
    each(benchmark::RegisterBenchmark(("BM_StartToFirstAnswer/" + store).c_str(),
                                      [store, dir](benchmark::State& state) { start_to_first_answer(state, store, dir); }),
         kStartToAnswerStarts);
  }
  each(benchmark::RegisterBenchmark("BM_PlainStartToEcho", plain_start_to_echo), kStartToAnswerStarts);

  int rc = quil::bench::run_with_ratios(argc, argv, "BM_Initialize");
  print_summary(g_server->pid());
  stop(*g_server);
  std::error_code ec;
  fs::remove_all(g_empty_db, ec);
  if (g_unmeasured) {
    std::fprintf(stderr, "mcp_bench: some requests failed or went unanswered; the figures above are incomplete\n");
    return 1;
  }
  if (g_goal_missed) {
    std::fprintf(stderr, "mcp_bench: a goal was missed (marked above)\n");
    return rc != 0 ? rc : 2;
  }
  return rc;
}

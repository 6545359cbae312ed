#include "sync/client.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

#include "http/base_url.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/record_events.hpp"
#include "sync/backfill.hpp"
#include "sync/crypto.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "auth/backend.hpp"

namespace quil::sync {
namespace {

std::mutex& run_lock() {
  static std::mutex lock;
  return lock;
}

struct FailureGroup {
  uint64_t count = 0;
  std::string example;
};
using FailureGroups = std::map<std::pair<std::string, std::string>, FailureGroup>;

void record_push_failure(FailureGroups& groups, const std::string& table, const std::string& code,
                         std::string_view detail) {
  auto [it, added] = groups.try_emplace({table, code});
  if (added) it->second.example = util::utf8_truncate(detail, 300);
  ++it->second.count;
}

// A pair that fails run after run is reported in its 1st, 2nd, 4th, 8th...
// failing run, so a lasting outage does not flood the log.
void log_grouped_failures(const FailureGroups& groups) {
  if (groups.empty()) return;
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, uint32_t> streaks;
  std::lock_guard guard(lock);
  for (const auto& [key, group] : groups) {
    const uint32_t streak = ++streaks[key];
    if (streak < 3 || (streak & (streak - 1)) == 0) {
      util::logger("quil::sync")->warn("sync push failed: {} push: {}件失敗 ({}, streak {}) 例: {}", key.first, group.count,
                       key.second, streak, group.example);
    }
  }
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A value inside a PostgREST or=(...) list, quoted so that commas, dots
// and parentheses in it stay part of the value.
std::string filter_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool after(const Watermark& a, const Watermark& b) {
  return std::tie(a.updated_at, a.key) > std::tie(b.updated_at, b.key);
}

// Where a pull starts reading: overlap before the stored watermark (a
// watermark that is not a time is used as it is).
Watermark read_from(const Watermark& stored, std::chrono::hours overlap) {
  if (stored.updated_at == kEpoch) return stored;
  auto time = util::parse_rfc3339(stored.updated_at);
  if (!time) return stored;
  return Watermark{util::to_rfc3339(*time - overlap), ""};
}

// An update answered with the rows it changed: true when it changed none.
bool matched_no_row(std::string_view body) {
  auto parsed = util::parse_json(body);
  return parsed && parsed->is_array() && parsed->empty();
}

// The notes a page changed reach the notes owner, so the task list, the
// minutes index and the entity mentions follow them.
void hand_notes_to_owner(db::Connection& conn, const std::vector<std::string>& meeting_ids) {
  std::vector<std::string> done;
  for (const std::string& id : meeting_ids) {
    if (std::find(done.begin(), done.end(), id) != done.end()) continue;
    done.push_back(id);
    auto record = record_payload(conn, "notes", id);
    if (!record || !*record) {
      util::logger("quil::sync")->warn("device sync: pulled notes of {} unreadable: {}", id,
                                       record ? std::string("gone") : record.error());
      continue;
    }
    nlohmann::json fields = std::move(**record);
    const std::string model = fields.value("model", nlohmann::json()).is_string() ? fields["model"].get<std::string>() : "";
    for (const char* member : {"meeting_id", "model", "fields_updated_at", "updated_at"}) fields.erase(member);
    if (auto stored = meetings::store_synced_notes(conn, id, fields, model); !stored) {
      util::logger("quil::sync")->warn("device sync: pulled notes of {} not stored whole: {}", id, stored.error());
    }
  }
}

// One "segments replaced" per meeting whose pulled segments changed.
void announce_segment_changes(db::Connection& conn, const std::vector<std::string>& meeting_ids) {
  std::vector<std::string> done;
  for (const std::string& id : meeting_ids) {
    if (std::find(done.begin(), done.end(), id) != done.end()) continue;
    done.push_back(id);
    meetings::announce(conn, meetings::RecordChange::SegmentsReplaced, id);
  }
}

}  // namespace

OrderedJson to_json(const SyncReport& report) {
  return QUIL_JSON_FIELDS(report, pushed, pulled, conflicts);
}

std::string null_empty_timestamps(std::string_view payload) {
  auto parsed = util::parse_json(payload);
  if (!parsed) return std::string(payload);
  if (parsed->is_object()) {
    for (auto& [name, value] : parsed->items()) {
      if ((name == "date" || name.ends_with("_at")) && value.is_string() && value.get_ref<const std::string&>().empty()) {
        value = nullptr;
      }
    }
  }
  return compact_json(*parsed);
}

std::string stamp_meeting_user_id(std::string_view table, std::string_view payload,
                                  const std::optional<std::string>& user_id) {
  if (table != "meetings" || !user_id) return std::string(payload);
  auto parsed = util::parse_json(payload);
  if (!parsed) return std::string(payload);
  if (parsed->is_object()) (*parsed)["user_id"] = *user_id;
  return compact_json(*parsed);
}

std::string error_code_label(int status, std::string_view body) {
  if (auto parsed = util::parse_json(body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return std::to_string(status);
}

SyncClient::SyncClient(SyncSettings settings, security::KeyManager keys, recordings::RecordingFolders folders,
                       http::Client client)
    : settings_(std::move(settings)), keys_(std::move(keys)), folders_(std::move(folders)), client_(std::move(client)) {
  settings_.base_url = trimmed_base(std::move(settings_.base_url));
}

http::Request SyncClient::with_auth(http::Request request) const {
  return auth::BackendClient(settings_.base_url, settings_.anon_key, settings_.access_token.value_or(""))
      .sign(std::move(request));
}

std::optional<std::string> SyncClient::prepare_body(const SyncItem& item) const {
  std::string body = null_empty_timestamps(item.data);
  body = stamp_meeting_user_id(item.table_name, body, settings_.user_id);
  if (!*settings_.e2ee) return body;
  auto sealed = encrypt_item(keys_, item.table_name, body);
  if (!sealed) {
    util::logger("quil::sync")->warn("sync: encrypt failed for table {}: {}", item.table_name, sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::optional<std::pair<std::string, std::string>> SyncClient::upsert_whole_record(const SyncQueue& queue,
                                                                                 const SyncItem& item) {
  const std::string key_field(key_member(item.table_name));
  auto parsed = util::parse_json(item.data);
  if (!parsed || !parsed->is_object() || !parsed->contains(key_field) || !(*parsed)[key_field].is_string()) {
    return std::pair<std::string, std::string>{"no_row", "the change names no record"};
  }
  auto conn = queue.open();
  if (!conn) return std::pair<std::string, std::string>{"no_row", conn.error()};
  auto record = record_payload(*conn, item.table_name, (*parsed)[key_field].get<std::string>());
  if (!record) return std::pair<std::string, std::string>{"no_row", record.error()};
  if (!*record) return std::pair<std::string, std::string>{"no_row", "the record is no longer on this device"};
  if (settings_.device_id) (**record)["device_id"] = *settings_.device_id;
  SyncItem whole = item;
  whole.data = compact_json(**record);
  auto body = prepare_body(whole);
  if (!body) return std::pair<std::string, std::string>{"encrypt", "the record could not be encrypted"};
  http::Request request = http::Request::post(
      fmt::format("{}/rest/v1/{}?on_conflict={}", settings_.base_url, util::percent_encode(item.table_name), key_field));
  request.bytes(*body, "application/json");
  request.header("Prefer", "resolution=merge-duplicates,return=minimal");
  auto response = client_.send(with_auth(std::move(request)));
  if (!response) return std::pair<std::string, std::string>{"network", response.error().message()};
  if (!response->success()) {
    return std::pair<std::string, std::string>{error_code_label(response->status, response->body), response->body};
  }
  return std::nullopt;
}

std::expected<std::vector<SyncItem>, std::string> SyncClient::push_changes(const SyncQueue& queue,
                                                                           const std::vector<SyncItem>& pending) {
  if (!settings_.access_token) return std::unexpected(std::string(kNotAuthenticated));
  std::vector<SyncItem> accepted;
  if (pending.empty()) return accepted;
  if (!settings_.e2ee) {
    // Whether the text must be encrypted is unknown: send nothing rather
    // than risk sending it in clear.
    util::logger("quil::sync")->warn("sync: the end-to-end encryption setting could not be read; nothing is pushed this time");
    return accepted;
  }
  // A meeting goes before its transcript and notes, which the backend
  // keeps only for a meeting it holds; otherwise queue order.
  std::vector<const SyncItem*> ordered;
  for (const SyncItem& item : pending) ordered.push_back(&item);
  std::stable_partition(ordered.begin(), ordered.end(), [](const SyncItem* item) { return item->table_name == "meetings"; });
  FailureGroups failures;
  for (const SyncItem* next : ordered) {
    const SyncItem& item = *next;
    const std::string key_field(key_member(item.table_name));
    std::string record_id;
    if (auto parsed = util::parse_json(item.data); parsed && parsed->is_object()) {
      if (auto it = parsed->find(key_field); it != parsed->end() && it->is_string()) record_id = it->get<std::string>();
    }
    auto body = prepare_body(item);
    if (!body) {
      util::logger("quil::sync")->warn("sync: encrypt failed for {} ({}); skipping push (E2EE opted-in, refusing plaintext)", item.id,
                       item.table_name);
      continue;
    }
    const std::string table_url = fmt::format("{}/rest/v1/{}", settings_.base_url, util::percent_encode(item.table_name));
    const std::string filter = fmt::format("{}?{}=eq.{}", table_url, key_field, util::percent_encode(record_id));
    http::Request request;
    switch (item.operation) {
      case db::SyncOp::Insert:
        request = http::Request::post(fmt::format("{}?on_conflict={}", table_url, key_field));
        request.bytes(*body, "application/json");
        request.header("Prefer", "resolution=merge-duplicates,return=minimal");
        break;
      case db::SyncOp::Update:
        // The changed rows come back, so an update that matched none (a
        // record the backend never got) is told from one that took.
        request = http::Request::patch(filter);
        request.bytes(*body, "application/json");
        request.header("Prefer", "return=representation");
        break;
      case db::SyncOp::Delete:
        request = http::Request::del(filter);
        break;
    }
    auto response = client_.send(with_auth(std::move(request)));
    if (!response) {
      record_push_failure(failures, item.table_name, "network", response.error().message());
    } else if (response->success()) {
      if (item.operation == db::SyncOp::Update && matched_no_row(response->body)) {
        if (auto failed = upsert_whole_record(queue, item)) {
          record_push_failure(failures, item.table_name, failed->first, failed->second);
          continue;
        }
      }
      accepted.push_back(item);
    } else {
      record_push_failure(failures, item.table_name, error_code_label(response->status, response->body),
                          response->body);
    }
  }
  log_grouped_failures(failures);
  return accepted;
}

std::expected<std::vector<nlohmann::json>, std::string> SyncClient::fetch_rows(std::string_view table,
                                                                               const Watermark& after_mark) {
  const std::string key(key_member(table));
  std::string url = fmt::format("{}/rest/v1/{}?select=*&updated_at=gte.{}", settings_.base_url,
                                util::percent_encode(table), util::percent_encode(after_mark.updated_at));
  // Keyset paging: rows after (updated_at, key), so a page boundary inside
  // a run of equal times moves on instead of reading the same page again.
  url += "&or=" + util::percent_encode(fmt::format("(updated_at.gt.{},{}.gt.{})", filter_value(after_mark.updated_at), key,
                                                   filter_value(after_mark.key)));
  url += fmt::format("&order=updated_at.asc,{}.asc&limit={}", key, kPullPageSize);
  if (settings_.device_id) url += "&device_id=neq." + util::percent_encode(*settings_.device_id);
  auto response = client_.send(with_auth(http::Request::get(url)));
  if (!response) return std::unexpected(response.error().message());
  if (!response->success()) {
    return std::unexpected(fmt::format("HTTP {}: {}", response->status, util::utf8_truncate(response->body, 300)));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected("unreadable rows: " + parsed.error());
  if (!parsed->is_array()) return std::unexpected("unreadable rows: not a JSON array");
  std::vector<nlohmann::json> rows;
  rows.reserve(parsed->size());
  for (auto& row : *parsed) rows.push_back(std::move(row));
  return rows;
}

namespace {

// What one table's pull reads with.
struct PullContext {
  db::Connection& conn;
  std::string_view table;
  const std::string& key;
  const SyncSettings& settings;
  const security::KeyManager& keys;
};

// A pull's counts so far and the watermark it will store. The stored
// watermark stays before a row that could not be taken yet (no key to open
// it, its meeting not here), so a later run meets it again; rows within
// the overlap are met again anyway.
struct PullTally {
  uint64_t pulled = 0;
  uint64_t refused = 0;
  Watermark stored;
  bool held_back = false;
};

// What became of one pulled row; an error when the store refused its write.
std::expected<Applied, std::string> take_pulled_row(const PullContext& in, nlohmann::json& row, PageOutcome& outcome) {
  if (!row.is_object()) {
    util::logger("quil::sync")->warn("device sync: a pulled {} row was refused: not an object", in.table);
    return Applied::Refused;
  }
  if (auto plain = in.settings.e2ee != false ? plain_protected_field(in.table, row) : std::nullopt) {
    // With end-to-end encryption on, text in clear did not come from a
    // paired device. While the setting is unreadable the row waits.
    util::logger("quil::sync")->warn("device sync: a pulled {} row was refused: {} is not encrypted", in.table, *plain);
    return in.settings.e2ee ? Applied::Refused : Applied::Held;
  }
  if (!decrypt_row(in.keys, in.table, row)) return Applied::Held;
  return apply_row(in.conn, in.table, row, in.settings.user_id, outcome);
}

// Applies one page in the open transaction, counting into tally; page_end
// is moved to the newest time met. False when a write failed (the rest of
// the page is not applied).
bool apply_pulled_page(const PullContext& in, std::vector<nlohmann::json>& page, PullTally& tally,
                       PageOutcome& outcome, Watermark& page_end) {
  for (nlohmann::json& row : page) {
    Watermark mark;
    const bool has_time = row.is_object() && row.contains("updated_at") && row["updated_at"].is_string();
    if (has_time) mark.updated_at = row["updated_at"].get<std::string>();
    if (row.is_object() && row.contains(in.key) && row[in.key].is_string()) mark.key = row[in.key].get<std::string>();
    auto result = take_pulled_row(in, row, outcome);
    if (!result) {
      util::logger("quil::sync")->warn("device sync apply {}: {}", in.table, result.error());
      return false;
    }
    if (*result == Applied::Taken) ++tally.pulled;
    if (*result == Applied::Refused) ++tally.refused;
    if (*result == Applied::Held && (!has_time || after(mark, tally.stored))) tally.held_back = true;
    if (*result != Applied::Held && has_time && !tally.held_back && after(mark, tally.stored)) tally.stored = mark;
    if (has_time && after(mark, page_end)) page_end = mark;
  }
  return true;
}

// What a committed page changed, told to whoever listens.
void announce_pulled_page(db::Connection& conn, const PageOutcome& outcome) {
  for (const auto& [id, trashed] : outcome.trash_moves) {
    meetings::announce(conn, trashed ? meetings::RecordChange::Trashed : meetings::RecordChange::Restored, id);
  }
  for (const std::string& id : outcome.became_ready) {
    meetings::announce_synced(conn, meetings::RecordChange::MeetingReady, id);
  }
  announce_segment_changes(conn, outcome.segments_changed);
  hand_notes_to_owner(conn, outcome.notes_changed);
}

}  // namespace

std::expected<uint64_t, std::string> SyncClient::pull_table(db::Connection& conn, std::string_view table,
                                                            std::chrono::steady_clock::time_point deadline) {
  const std::string key(key_member(table));
  const PullContext in{conn, table, key, settings_, keys_};
  PullTally tally{.stored = get_pull(conn, table)};
  // Rows already held are met again and skipped; a row stamped behind the
  // watermark but sent only now is found.
  Watermark cursor = read_from(tally.stored, settings_.pull_overlap);
  for (size_t pages = 0;; ++pages) {
    if (pages == settings_.max_pull_pages || std::chrono::steady_clock::now() > deadline) {
      util::logger("quil::sync")->warn("device sync pull {}: stopped after {} pages; the next run goes on", table, pages);
      break;
    }
    auto page = fetch_rows(table, cursor);
    if (!page) {
      util::logger("quil::sync")->warn("device sync pull {}: {}", table, page.error());
      break;
    }
    if (page->empty()) break;
    auto tx = conn.execute("BEGIN IMMEDIATE");
    if (!tx) return std::unexpected("pull open db: " + tx.error().message());
    PageOutcome outcome;
    Watermark page_end = cursor;
    const bool failed = !apply_pulled_page(in, *page, tally, outcome, page_end);
    if (auto saved = set_pull(conn, table, tally.stored); !saved) {
      util::logger("quil::sync")->warn("device sync watermark {}: {}", table, saved.error());
    }
    if (auto done = conn.execute("COMMIT"); !done) {
      conn.execute("ROLLBACK");
      return std::unexpected("pull open db: " + done.error().message());
    }
    announce_pulled_page(conn, outcome);
    if (failed || page->size() < kPullPageSize) break;
    // A full page that does not move the cursor (rows without times, a
    // filter the backend ignored, the same page again) would be asked for
    // again and again.
    if (!after(page_end, cursor)) {
      refused_ += tally.refused;
      return std::unexpected(fmt::format("device sync pull {}: the backend sent a full page that does not move past {}",
                                         table, cursor.updated_at));
    }
    cursor = page_end;
  }
  if (tally.refused > 0) util::logger("quil::sync")->warn("device sync pull {}: {} row(s) refused", table, tally.refused);
  refused_ += tally.refused;
  return tally.pulled;
}

std::expected<uint64_t, std::string> SyncClient::pull_and_apply(const SyncQueue& queue) {
  uint64_t pulled = 0;
  const auto deadline = std::chrono::steady_clock::now() + settings_.max_pull_time;
  for (std::string_view table : {"meetings", "notes", "segments"}) {
    auto conn = queue.open();
    if (!conn) return std::unexpected("pull open db: " + conn.error());
    auto taken = pull_table(*conn, table, deadline);
    if (!taken) return std::unexpected(taken.error());
    pulled += *taken;
  }
  return pulled;
}

std::expected<SyncReport, std::string> SyncClient::sync(const SyncQueue& queue) {
  std::lock_guard guard(run_lock());
  refused_ = 0;
  if (auto conn = queue.open()) {
    auto queued = queue_unqueued_records(*conn);
    if (!queued) {
      util::logger("quil::sync")->warn("device sync: {}", queued.error());
    } else if (*queued > 0) {
      util::logger("quil::sync")->info("device sync: queued {} record(s) never sent before", *queued);
    }
  }
  auto pending = queue.get_pending();
  if (!pending) return std::unexpected(pending.error());
  auto accepted = push_changes(queue, *pending);
  if (!accepted) return std::unexpected(accepted.error());
  SyncReport report;
  for (const SyncItem& item : *accepted) {
    auto marked = queue.mark_synced(item);
    if (!marked) {
      util::logger("quil::sync")->warn("failed to mark {} as synced: {}", item.id, marked.error());
      continue;
    }
    ++report.pushed;
  }
  auto pulled = pull_and_apply(queue);
  if (!pulled) return std::unexpected(pulled.error());
  report.pulled = *pulled;
  report.refused = refused_;
  return report;
}

}  // namespace quil::sync

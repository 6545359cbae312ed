// A small minutes library for the search suites: a store in a temporary
// folder, notes written by the real notes writer, and the embedding fake
// behind a real Gemini client.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "library/trash.hpp"
#include "llm/gemini.hpp"
#include "http/shared_clients.hpp"
#include "rag/hybrid.hpp"
#include "support/embedding_fake.hpp"
#include "support/meeting_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::rag {

// Today's UTC date, as the meetings' date column holds it.
inline std::string days_ago(int days) {
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return util::to_rfc3339(t);
}

inline rag::Embedder gemini_embedder(const quil::testing::FakeEmbeddingService& fake) {
  auto client = std::make_shared<llm::GeminiClient>("embed-secret-key", "gemini-2.5-flash", fake.url(), http::client(5));
  return [client](std::string_view text) -> std::expected<std::vector<float>, std::string> {
    auto values = client->embed_text(text);
    if (!values) return std::unexpected(values.error().message());
    return std::move(*values);
  };
}

class SearchLibrary {
 public:
  SearchLibrary() {
    auto opened = app::open_store(dir_.path());
    if (!opened) throw std::runtime_error(opened.error().message());
    conn_ = std::move(*opened);
    (void)action_items::create_action_items_table(conn_);  // start-up makes it; the notes writer fills it
  }

  std::string path() const { return (dir_.path() / db::kDbFileName).string(); }
  db::Connection& conn() { return conn_; }
  db::Connection fresh() {
    auto c = db::Connection::open(path());
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  void add(const std::string& id, const std::string& title, const std::string& summary,
           std::vector<std::string> decisions = {}, int age_days = 1) {
    quil::testing::insert_meeting_row(conn_, {.id = id, .title = title, .date = days_ago(age_days)});
    save_notes(id, summary, std::move(decisions));
  }

  void save_notes(const std::string& id, const std::string& summary, std::vector<std::string> decisions) {
    meetings::MeetingNotes notes{.summary = summary};
    for (auto& d : decisions) notes.decisions.push_back({.content = std::move(d)});
    auto saved = meetings::store_notes(conn_, id, notes, "test");
    if (!saved) throw std::runtime_error(saved.error());
  }

  void trash(const std::string& id) { (void)library::soft_delete_meetings(conn_, std::vector<std::string>{id}); }
  void restore(const std::string& id) { (void)library::restore_meetings(conn_, std::vector<std::string>{id}); }

  // The start-up back-fill against the fake, without its pauses.
  void backfill(const quil::testing::FakeEmbeddingService& fake) {
    backfill_embeddings(path(), gemini_embedder(fake), [this](std::chrono::milliseconds ms) { pauses.push_back(ms); });
  }

  std::vector<std::string> search_ids(const quil::testing::FakeEmbeddingService& fake, std::string_view query,
                                      SearchScope scope = {}) {
    auto hits = hybrid_search(fresh(), gemini_embedder(fake), query, nullptr, scope);
    std::vector<std::string> ids;
    for (const auto& hit : *hits) ids.push_back(hit.candidate.meeting_id);
    return ids;
  }

  std::vector<std::chrono::milliseconds> pauses;

 private:
  quil::testing::TempDir dir_;
  db::Connection conn_;
};

}  // namespace quil::rag

// The Sentinel's watches and signals: per user, the titles and subreddits
// followed inside a signal vertical, and one row per source item a crawl
// found. The tables sentinel_watches and sentinel_signals are this
// module's (the store's set-up creates them); every operation opens its own connection on the database file
// (read-write, created when missing, 5,000 ms busy wait) for the length of
// the call and never borrows the shared DbState.
//
// Errors are SentinelError; its message() is what the commands answer:
// "storage: <step>: <database text>" (steps "open", "prepare", "query",
// "collect", "insert", "select", "update", "delete"), "unknown vertical:
// <name>", a source's own text, or "not permitted: watch <id> belongs to
// another user" when a user touches a watch that is not theirs.
//
// Signals are only ever added, with INSERT OR IGNORE against the key
// (user_id, watch_id, signal_kind, title); SignalBatchWriter writes one page
// of them in one transaction. No state is kept between calls, so any thread
// may call at any time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"
#include "util/retry.hpp"

namespace quil::verticals {
class Vertical;
}
namespace quil::security {
class KeyManager;
}
namespace quil::util {
class WorkLane;
}

namespace quil::sentinel {

struct SentinelError {
  enum class Kind { Storage, UnknownVertical, Source, NotPermitted };
  Kind kind = Kind::Storage;
  std::string text;
  // A storage failure's step ("open", "prepare", ...) and the store's own
  // text, which text holds as "<step>: <detail>"; empty for other kinds.
  std::string step;
  std::string detail;
  // A storage failure's kind as a page sees it: the store's (db::error_kind:
  // a store another connection holds is a conflict), Storage when the
  // failure came without one.
  ErrorKind store_kind = ErrorKind::Storage;

  std::string message() const;
  static SentinelError storage(std::string_view step, std::string_view detail);
  static SentinelError storage(std::string_view step, const db::DbError& error);
  // The same storage failure told as failing at another step.
  SentinelError at_step(std::string_view other_step) const;
  static SentinelError source(std::string text) { return {Kind::Source, std::move(text)}; }
};
ErrorKind error_kind(const SentinelError& error);

template <class T>
using SentinelResult = std::expected<T, SentinelError>;

struct Watch {
  int64_t id = 0;
  std::string user_id;
  std::string vertical;
  std::string topic;
  bool enabled = true;
  std::string created_at;
  std::string watch_type = "topic";
};

struct Signal {
  int64_t id = 0;
  std::string user_id;
  std::optional<int64_t> watch_id;
  std::string vertical;
  std::string topic;
  std::string signal_kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> url;
  std::string captured_at;
  std::optional<std::string> language;
};

// The pages' forms: every key, in the table's column order.
OrderedJson to_json(const Watch& watch);
OrderedJson to_json(const Signal& signal);

inline constexpr std::string_view kTopicWatch = "topic";
inline constexpr std::string_view kSubredditWatch = "subreddit";

// The watch of (user, vertical, topic), added enabled when missing; an
// existing one comes back unchanged (its type, flag and time too).
SentinelResult<Watch> add_watch(const std::string& db_path, std::string_view user_id, std::string_view vertical,
                                std::string_view topic, std::string_view watch_type);
// The owner of the watches and signals made while nobody is signed in. A
// signed-in user's view of the Sentinel is their own rows and these: the
// watches made before sign-in stay listed, crawled and counted after it.
inline constexpr std::string_view kLocalOwner = "local";

// Every watch of the user (exactly that owner), newest first, disabled ones
// included: what one crawl run walks.
SentinelResult<std::vector<Watch>> list_watches(const std::string& db_path, std::string_view user_id);
// The watches the user sees: their own and the local ones, newest first.
SentinelResult<std::vector<Watch>> list_visible_watches(const std::string& db_path, std::string_view user_id);
// Every owner that has at least one watch, "local" first: whom the hourly
// crawl runs for.
SentinelResult<std::vector<std::string>> watch_owners(const std::string& db_path);
// Switches or removes a watch the user sees (their own or a local one): an
// id that does not exist changes nothing and succeeds; one of another user
// is refused (NotPermitted) and left as it was. A removed watch's signals
// stay.
SentinelResult<void> toggle_watch(const std::string& db_path, std::string_view user_id, int64_t watch_id,
                                  bool enabled);
SentinelResult<void> remove_watch(const std::string& db_path, std::string_view user_id, int64_t watch_id);
// The watches of (user, vertical, topic), whatever their type and flag.
// Only a failed open is an error ("open: ..."); a failed count reads as 0.
SentinelResult<int64_t> count_topic_watches(const std::string& db_path, std::string_view user_id,
                                            std::string_view vertical, std::string_view topic);
// Up to limit newest signals the user sees (their own and the local ones),
// only of the topics given when any (compared exactly).
SentinelResult<std::vector<Signal>> recent_signals_filtered(const std::string& db_path, std::string_view user_id,
                                                            uint32_t limit, const std::vector<std::string>& topics);
// The signals the user sees (their own and the local ones) of one topic captured at or after since (text
// comparison), newest first, at most limit; rows that cannot be read are
// skipped. For the title tracker's derivations.
SentinelResult<std::vector<Signal>> topic_signals_since(const std::string& db_path, std::string_view user_id,
                                                        std::string_view topic, std::string_view since,
                                                        uint32_t limit);
struct KindDayCount {
  std::string signal_kind;
  std::string day;  // DATE(captured_at), UTC
  int64_t count = 0;
};
// The same signals counted per (kind, UTC day); unreadable groups skipped.
SentinelResult<std::vector<KindDayCount>> topic_signal_day_counts(const std::string& db_path, std::string_view user_id,
                                                                  std::string_view topic, std::string_view since);

// One row a crawl adds.
struct NewSignal {
  std::optional<std::string> topic;  // the writer's topic when absent
  std::string signal_kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> url;
  std::optional<std::string> language;
};

// Writes a crawl's rows for one watch, a page at a time: each page in one
// write transaction on the writer's own connection. A busy store is waited
// for (the 5,000 ms busy wait, then again, with the sleeper between tries)
// rather than failing the run. The insert step's error text is the caller's
// ("insert signal", "insert post", ...).
class SignalBatchWriter {
 public:
  struct Target {
    std::string user_id;
    std::optional<int64_t> watch_id;
    std::string vertical;
    std::string topic;
    std::string captured_at;
  };
  // Opens the connection ("open: ...") and prepares the insert
  // (prepare_step: ...).
  static SentinelResult<SignalBatchWriter> open(const std::string& db_path, Target target,
                                                std::string_view prepare_step, util::Sleeper sleep = util::sleep_for_real);
  SignalBatchWriter(SignalBatchWriter&&) noexcept = default;
  SignalBatchWriter& operator=(SignalBatchWriter&&) noexcept = default;

  // Inserts the page; for each row whether it was added. The whole page
  // lands or none of it (a failed row rolls the page back: insert_step:
  // ...).
  SentinelResult<std::vector<bool>> write_page(const std::vector<NewSignal>& rows, std::string_view insert_step);

 private:
  SignalBatchWriter() = default;
  SentinelResult<std::vector<bool>> try_page(const std::vector<NewSignal>& rows, std::string_view insert_step,
                                             bool& busy);
  std::unique_ptr<db::Connection> conn_;
  Target target_;
  util::Sleeper sleep_;
};

// The rows of one page a crawl writes at once.
inline constexpr size_t kSignalPageRows = 500;

// One row of a back-fill of past posts: unlike a crawl's rows, each keeps
// its own time stamp (the post's own time, as the back-fill decides).
struct BackfillSignal {
  std::string signal_kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> url;
  std::string captured_at;
};

// The back-fill's writer for one (user, watch, vertical, topic): one
// statement a row, each committing by itself, on a connection of its own.
// Rows go in with INSERT OR IGNORE against the key; as the key never
// matches a row without a watch id, such a row is also skipped when the
// user already holds a row without a watch of the same vertical, topic and
// kind with the same link (or, without a link or with an empty one, the
// same title), so a
// repeated back-fill does not store the same past posts again. Errors are
// the database's own texts; the caller words them. One thread at a time.
class BackfillSignalWriter {
 public:
  struct Target {
    std::string user_id;
    std::optional<int64_t> watch_id;
    std::string vertical;
    std::string topic;
  };
  static std::expected<BackfillSignalWriter, std::string> open(const std::string& db_path, Target target);
  BackfillSignalWriter(BackfillSignalWriter&&) noexcept = default;
  BackfillSignalWriter& operator=(BackfillSignalWriter&&) noexcept = default;

  // Prepares the insert ahead of the first row (insert does it otherwise).
  std::expected<void, std::string> prepare();
  // 1 when the row was added, 0 when it was already there.
  std::expected<int64_t, std::string> insert(const BackfillSignal& row);

 private:
  BackfillSignalWriter() = default;
  std::unique_ptr<db::Connection> conn_;
  Target target_;
};

// The title of a source item's JSON: a text "title"; else the first text
// of "english", "romaji", "native" inside a "title" object; else fallback.
// A blank text counts as none.
std::string extract_title(const nlohmann::json& value, std::string_view fallback);
// A text "description", else a text "summary", else nothing.
std::optional<std::string> extract_body(const nlohmann::json& value);
// Whether the value carries a title extract_title would find.
bool has_own_title(const nlohmann::json& value);
// "anime-ip" (exactly) gives the anime vertical; any other name nothing.
// Without keys its clients read the environment only; without a lane its
// gatherings start a lane of their own.
std::shared_ptr<const verticals::Vertical> resolve_vertical(std::string_view name);
// Whether resolve_vertical knows the name, without building its clients.
bool is_known_vertical(std::string_view name);
std::shared_ptr<const verticals::Vertical> resolve_vertical(std::string_view name, const security::KeyManager* keys,
                                                            std::shared_ptr<util::WorkLane> lane);
// QUIL_SENTINEL_LOCAL_CRAWL trimmed and lower-cased is "1", "on", "yes" or
// "true"; read afresh at each call.
bool local_crawl_enabled();

// The current UTC time as the Sentinel writes it (util::to_rfc3339).
std::string now_text();

}  // namespace quil::sentinel

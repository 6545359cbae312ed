#include "audio/auto_stop_optout.hpp"

#include "audio/preference_accessors.hpp"
#include "command/command.hpp"
#include "db/preference_accessors.hpp"
#include "util/time.hpp"

namespace quil::audio {

std::expected<void, std::string> set_optout(db::Connection& conn, std::string_view meeting_key, bool always_manual) {
  if (always_manual) {
    auto done = conn.execute(
        "INSERT OR REPLACE INTO meeting_auto_stop_optout (meeting_key, always_manual, decided_at) VALUES (?1, 1, ?2)",
        std::string(meeting_key), util::now_rfc3339());
    if (!done) return std::unexpected("optout insert failed: " + done.error().message());
    return {};
  }
  auto done = conn.execute("DELETE FROM meeting_auto_stop_optout WHERE meeting_key = ?1", std::string(meeting_key));
  if (!done) return std::unexpected("optout delete failed: " + done.error().message());
  return {};
}

std::expected<bool, std::string> is_opted_out(db::Connection& conn, std::string_view meeting_key) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM meeting_auto_stop_optout WHERE meeting_key = ?1");
  if (!stmt) return std::unexpected("optout check failed: " + stmt.error().message());
  stmt->bind_all(std::string(meeting_key));
  auto row = stmt->step();
  if (!row) return std::unexpected("optout check failed: " + row.error().message());
  return *row && stmt->column_int(0) > 0;
}

namespace {

// Runs f on the locked shared connection; "DB lock error: {}".
template <class F>
CommandResult with_store(CallContext& c, F&& f) {
  auto held = c.state<db::DbState>().lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock error: " + held.error().message()});
  return f(**held);
}

CommandResult optout_answer(std::expected<void, std::string> done) {
  if (!done) return std::unexpected("auto_stop_optout DB error: " + done.error());
  return OrderedJson(nullptr);
}

}  // namespace

void register_auto_stop_settings_commands(CommandTable& table) {
  table.at_once("auto_stop_optout_set", kStore, [](CallContext& c) -> CommandResult {
    auto [key, manual] = c.args<std::string, bool>("meetingKey", "alwaysManual");
    return with_store(c, [&](db::Connection& conn) { return optout_answer(set_optout(conn, key, manual)); });
  });
  table.at_once("auto_stop_optout_clear", kStore, [](CallContext& c) -> CommandResult {
    auto key = c.arg<std::string>("meetingKey");
    return with_store(c, [&](db::Connection& conn) { return optout_answer(set_optout(conn, key, false)); });
  });
  table.at_once("auto_stop_optout_is_set", kStore, [](CallContext& c) -> CommandResult {
    auto key = c.arg<std::string>("meetingKey");
    return with_store(c, [&](db::Connection& conn) -> CommandResult {
      auto set = is_opted_out(conn, key);
      if (!set) return std::unexpected("auto_stop_optout DB error: " + set.error());
      return OrderedJson(*set);
    });
  });
  table.when_done("auto_record_silence_timeout_get", kStore, [](CallContext& c) -> CommandResult {
    return with_store(c, [](db::Connection& conn) -> CommandResult {
      auto seconds = audio::get_auto_record_silence_timeout_sec(conn);
      if (!seconds) return std::unexpected("get_auto_record_silence_timeout_sec failed: " + seconds.error());
      return OrderedJson(*seconds);
    });
  });
  table.when_done("auto_record_silence_timeout_set", kStore, [](CallContext& c) -> CommandResult {
    auto value = c.arg<int64_t>("value");
    if (auto refused = audio::silence_timeout_refusal(value)) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, std::move(*refused)});
    }
    return with_store(c, [value](db::Connection& conn) -> CommandResult {
      if (auto done = audio::set_auto_record_silence_timeout_sec(conn, value); !done) {
        return std::unexpected(CommandError{ErrorKind::Storage, "set_auto_record_silence_timeout_sec failed: " + done.error()});
      }
      return OrderedJson(nullptr);
    });
  });
}

}  // namespace quil::audio

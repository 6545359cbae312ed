#include "module/module.hpp"

#include <fmt/format.h>

#include "util/guarded.hpp"

namespace quil::module {

std::unexpected<StepError> fatal_stop(std::string_view what, std::string_view detail) {
  return std::unexpected(StepError{StepError::Kind::Fatal, fmt::format("{}: {}", what, detail)});
}

std::optional<std::string_view> FollowUpCall::taken_over(db::Connection& conn) const {
  for (const WorkTool* tool : taken_over_by) {
    if (tool->rules_enabled != nullptr && tool->rules_enabled(conn)) return tool->action_type;
  }
  return std::nullopt;
}

std::unexpected<db::DbError> tables_failed(std::string_view what, std::string_view detail) {
  return std::unexpected(db::DbError{db::DbError::Kind::Sqlite, 0, fmt::format("{}: {}", what, detail)});
}

std::unexpected<StepError> lock_stop(std::string_view what) { return fatal_stop(what, util::LockError{}.message()); }

std::expected<void, std::string> BackgroundThreads::start(util::ThreadName name,
                                                          std::function<void(std::stop_token)> f) {
  return threads_.start(name, std::move(f));
}

void BackgroundThreads::join_all() { threads_.stop_and_join(); }

void BackgroundThreads::request_stop() { threads_.request_stop(); }

ThreadStarter BackgroundThreads::starter() {
  return [this](std::function<void(std::stop_token)> f) { return start("quil-startup", std::move(f)); };
}

}  // namespace quil::module

namespace quil::module {

void repeat_every(const DelayedStart& after, std::chrono::seconds period, const std::function<void()>& cycle) {
  cycle();
  after(period, [after, period, cycle] { repeat_every(after, period, cycle); });
}

}  // namespace quil::module

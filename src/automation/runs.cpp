#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "automation/actions.hpp"
#include "automation/approvals.hpp"
#include "meetings/follow_ups.hpp"
#include "util/log.hpp"

namespace quil::automation {

namespace {

auto runs_log() { return util::logger("quil::automation::actions"); }

using SteadyTime = std::chrono::steady_clock::time_point;

// The (rule, meeting) pairs a run of this process is carrying out, and when
// each pair's latest run in this process ended (and its latest run over
// past meetings). A pipeline run and a retroactive run of the same rule on
// the same meeting take turns; the second looks at what the first did
// before it posts anything.
class RulePairClaims {
 public:
  using Key = std::pair<std::string, std::string>;
  struct Finished {
    std::optional<SteadyTime> any;
    std::optional<SteadyTime> retroactive;
  };

  class Hold {
   public:
    Hold(RulePairClaims& owner, Key key) : owner_(owner), key_(std::move(key)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { owner_.release(key_); }
    // When this pair's latest runs in this process ended.
    Finished last_finished() const { return owner_.finished_at(key_); }
    void mark_finished(bool retroactive) { owner_.mark_finished(key_, retroactive); }
    const Key& key() const { return key_; }

   private:
    RulePairClaims& owner_;
    Key key_;
  };

  // The pair, once no one else holds it.
  std::unique_ptr<Hold> claim(std::string_view rule_id, std::string_view meeting_id) {
    Key key{std::string(rule_id), std::string(meeting_id)};
    std::unique_lock lock(mutex_);
    if (held_.contains(key)) {
      ++waiting_[key];
      waiters_.fetch_add(1, std::memory_order_relaxed);
      freed_.wait(lock, [&] { return !held_.contains(key); });
      waiters_.fetch_sub(1, std::memory_order_relaxed);
      if (--waiting_[key] == 0) waiting_.erase(key);
    }
    held_.insert(key);
    return std::make_unique<Hold>(*this, std::move(key));
  }
  // The pair when no one holds it; null at once otherwise.
  std::unique_ptr<Hold> try_claim(std::string_view rule_id, std::string_view meeting_id) {
    Key key{std::string(rule_id), std::string(meeting_id)};
    std::scoped_lock lock(mutex_);
    if (held_.contains(key)) return nullptr;
    held_.insert(key);
    return std::make_unique<Hold>(*this, std::move(key));
  }
  // Whether a claim waits for one of these held pairs.
  template <class Holds>
  bool any_awaited(const Holds& holds) {
    if (waiters_.load(std::memory_order_relaxed) == 0) return false;
    std::scoped_lock lock(mutex_);
    for (const auto& hold : holds) {
      if (waiting_.contains(hold.key())) return true;
    }
    return false;
  }

 private:
  void release(const Key& key) {
    {
      std::scoped_lock lock(mutex_);
      held_.erase(key);
    }
    freed_.notify_all();
  }
  Finished finished_at(const Key& key) {
    std::scoped_lock lock(mutex_);
    auto it = finished_.find(key);
    return it == finished_.end() ? Finished{} : it->second;
  }
  void mark_finished(const Key& key, bool retroactive) {
    std::scoped_lock lock(mutex_);
    const SteadyTime now = std::chrono::steady_clock::now();
    Finished& f = finished_[key];
    f.any = now;
    if (retroactive) f.retroactive = now;
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<Key> held_;
  std::map<Key, size_t> waiting_;  // claims waiting per held pair
  std::atomic<size_t> waiters_{0};
  std::map<Key, Finished> finished_;
};

RulePairClaims& rule_pair_claims() {
  static RulePairClaims claims;
  return claims;
}

// One action of a chain that failed: its type and its error.
struct ActionFailure {
  std::string action_type;
  CommandError error;
};

// What a rule's chain did: the failures, and whether any action wrote
// something.
struct ChainOutcome {
  std::vector<ActionFailure> failures;
  bool wrote = false;
  // The run log's status: "error", "nothing" (no action wrote anything) or "ok".
  std::string_view status() const { return !failures.empty() ? "error" : wrote ? "ok" : "nothing"; }
  // A failed chain's kind, the first failure's: it speaks for the run.
  std::optional<ErrorKind> kind() const {
    return failures.empty() ? std::nullopt : std::optional(failures.front().error.kind);
  }
};

// Every element of the chain in order.
ChainOutcome run_rule_chain(const RunEnvironment& env, const AutomationRule& rule, std::string_view meeting_id,
                            const MeetingBundle& bundle, const std::optional<NotionClientHandle>& notion,
                            bool log_each) {
  ChainOutcome outcome;
  std::vector<ActionFailure>& failures = outcome.failures;
  for (const ActionSpec& action : action_chain(rule)) {
    auto done = dispatch_action(meeting_id, env.host, action, bundle, notion, rule.id);
    // The application quits: the action was cut short, not refused, and
    // the rest of the chain waits for no service.
    if (!done && meetings::follow_ups_stopping()) {
      runs_log()->info("[automation] rule '{}' action '{}' for {} cut short by the quit", rule.name,
                       action.action_type, meeting_id);
      failures.push_back({action.action_type, std::move(done.error())});
      break;
    }
    if (done) {
      const bool wrote = *done == ActionEffect::Wrote;
      outcome.wrote = outcome.wrote || wrote;
      if (log_each) {
        runs_log()->info("[automation] rule '{}' action '{}' {} for {}", rule.name, action.action_type,
                         wrote ? "ok" : "wrote nothing", meeting_id);
      }
      continue;
    }
    if (log_each) {
      runs_log()->warn("[automation] rule '{}' action '{}' failed for {}: {}", rule.name, action.action_type,
                       meeting_id, done.error().text());
    }
    failures.push_back({action.action_type, std::move(done.error())});
  }
  return outcome;
}

// A run over past meetings writes its run-log rows this many at a time.
constexpr size_t kRunLogBatch = 256;

bool chain_posts_to_notion(const AutomationRule& rule) {
  for (const ActionSpec& action : action_chain(rule)) {
    if (action.action_type == "notion_post") return true;
  }
  return false;
}

// One rule over past meetings on one store connection, opened when the
// first meeting needs it (and again for the next meeting after a failed
// open). A meeting's run-log row waits in a batch with its pair still
// held, so no other run of the pair reads the run log before the row is
// there. The batch is written when it is full, before this run waits for
// a pair someone else holds (who may wait for one of ours), before the
// next meeting when another run waits for one of its pairs, and at the
// end. No transaction is open while an action talks to its service.
class RetroactiveRun {
 public:
  RetroactiveRun(const RunEnvironment& env, std::string_view rule_id) : env_(env), rule_id_(rule_id) {}
  RetroactiveRun(const RetroactiveRun&) = delete;
  RetroactiveRun& operator=(const RetroactiveRun&) = delete;
  ~RetroactiveRun() { finish(); }

  // The meeting's outcome; never fails.
  RetroactiveOutcome meeting(std::string_view meeting_id);
  // Writes the rows still waiting and lets their pairs go.
  void finish();

 private:
  struct Pending {
    RunLogRow row;
    std::unique_ptr<RulePairClaims::Hold> hold;
    const RulePairClaims::Key& key() const { return hold->key(); }
  };

  // The rule and, when it may send nothing now, why.
  struct RuleCheck {
    std::optional<AutomationRule> rule;
    std::optional<std::string> refusal;
  };

  std::expected<db::Connection*, std::string> connection();
  // Read afresh whenever another connection changed the store since the
  // last read (a rule saved or approved meanwhile counts from the next
  // meeting on), so a run over many meetings reads the rule once.
  const RuleCheck& rule_check(db::Connection& conn);
  std::unique_ptr<RulePairClaims::Hold> claim(std::string_view rule_id, std::string_view meeting_id);

  const RunEnvironment& env_;
  std::string rule_id_;
  std::optional<db::Connection> conn_;
  std::optional<RuleCheck> rule_check_;
  std::optional<int64_t> rule_read_at_;  // the store's data_version then
  std::vector<Pending> pending_;
};

// SQLite's count of commits by other connections; nullopt when unread.
std::optional<int64_t> store_version(db::Connection& conn) {
  auto stmt = conn.prepare_cached("PRAGMA data_version");
  if (!stmt) return std::nullopt;
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  return (*stmt)->column_int(0);
}

const RetroactiveRun::RuleCheck& RetroactiveRun::rule_check(db::Connection& conn) {
  const std::optional<int64_t> version = store_version(conn);
  if (rule_check_ && version && version == rule_read_at_) return *rule_check_;
  RuleCheck check{.rule = load_rule_by_id(conn, rule_id_)};
  if (check.rule && check.rule->enabled) {
    auto waiting = rules_awaiting_approval(conn, {*check.rule});
    if (!waiting) {
      check.refusal = "load rule approvals failed: " + waiting.error().message();
    } else if (!waiting->empty()) {
      check.refusal = std::string(kAwaitingApproval);
    }
  }
  rule_check_ = std::move(check);
  rule_read_at_ = version;
  return *rule_check_;
}

std::expected<db::Connection*, std::string> RetroactiveRun::connection() {
  if (!conn_) {
    auto opened = env_.open();
    if (!opened) return std::unexpected(opened.error().message());
    conn_.emplace(std::move(*opened));
  }
  return &*conn_;
}

std::unique_ptr<RulePairClaims::Hold> RetroactiveRun::claim(std::string_view rule_id, std::string_view meeting_id) {
  if (auto hold = rule_pair_claims().try_claim(rule_id, meeting_id)) return hold;
  // The pair is held (by this run too, for a meeting listed twice): the
  // rows written first, so the holder finds them and no one waits on us.
  finish();
  return rule_pair_claims().claim(rule_id, meeting_id);
}

void RetroactiveRun::finish() {
  if (pending_.empty() || !conn_) return;
  std::vector<RunLogRow> rows;
  rows.reserve(pending_.size());
  for (Pending& p : pending_) rows.push_back(std::move(p.row));
  record_runs(*conn_, rows);
  pending_.clear();
}

RetroactiveOutcome RetroactiveRun::meeting(std::string_view meeting_id) {
  RetroactiveOutcome outcome{.meeting_id = std::string(meeting_id)};
  auto decided = [&](RetroactiveStatus status, std::optional<std::string> detail = std::nullopt) {
    outcome.status = status;
    outcome.detail = std::move(detail);
    return outcome;
  };
  if (rule_pair_claims().any_awaited(pending_)) finish();
  auto opened = connection();
  if (!opened) return decided(RetroactiveStatus::Error, "DB init failed: " + opened.error());
  db::Connection& conn = **opened;
  const RuleCheck& check = rule_check(conn);
  const std::optional<AutomationRule>& rule = check.rule;
  if (!rule) return decided(RetroactiveStatus::Error, "rule not found");
  if (!rule->enabled) return decided(RetroactiveStatus::SkippedDisabled);
  if (check.refusal) return decided(RetroactiveStatus::Error, *check.refusal);
  // The run log is read while this process holds the pair, so a pipeline
  // run of the same rule on the same meeting has either written its row
  // already or waits until this run has written its own.
  auto hold = claim(rule->id, meeting_id);
  std::optional<MeetingBundle> bundle;
  {
    // The checks' reads share one snapshot: a dozen statements a meeting
    // would each take and give back the store's read lock, over every
    // meeting of the run, most of which only get checked. It ends before
    // any action talks to its service.
    auto snapshot = db::ReadSnapshot::begin(conn);
    const bool ran_before = already_ran(conn, rule->id, meeting_id);
    bundle = load_meeting_bundle(conn, meeting_id, BundleSegments::Later);
    if (!bundle) return decided(RetroactiveStatus::SkippedNoNotes);
    if (!rule_matches(rule->meeting_type_filter, rule->conditions_json, bundle->match_context, rule->name)) {
      return decided(RetroactiveStatus::SkippedNoMatch);
    }
    if (ran_before) return decided(RetroactiveStatus::SkippedDuplicate);
    load_bundle_segments(conn, meeting_id, *bundle);
  }
  std::optional<NotionClientHandle> notion;
  if (chain_posts_to_notion(*rule)) notion = notion_client_on(conn, env_.host);
  const ChainOutcome chain = run_rule_chain(env_, *rule, meeting_id, *bundle, notion, false);
  hold->mark_finished(true);
  pending_.push_back(
      Pending{RunLogRow{rule->id, std::string(meeting_id), std::string(chain.status()), chain.kind()}, std::move(hold)});
  if (pending_.size() >= kRunLogBatch) finish();
  if (chain.failures.empty()) {
    return decided(chain.wrote ? RetroactiveStatus::Applied : RetroactiveStatus::SkippedNothingWritten);
  }
  std::string detail;
  for (const ActionFailure& failure : chain.failures) {
    detail += fmt::format("{}{}: {}", detail.empty() ? "" : "; ", failure.action_type, failure.error.text());
  }
  return decided(RetroactiveStatus::Error, std::move(detail));
}

}  // namespace

std::expected<void, CommandError> run_action_rules_for_meeting(
    const RunEnvironment& env, std::string_view meeting_id,
    std::optional<std::chrono::steady_clock::time_point> notes_stored_at) {
  const SteadyTime started = std::chrono::steady_clock::now();
  std::vector<AutomationRule> kept;
  std::optional<MeetingBundle> bundle;
  // The run's one connection: its reads, Notion's settings and the run log.
  auto conn = env.open();
  if (!conn) {
    runs_log()->warn("[automation] DB init failed for {}: {}", meeting_id, conn.error().message());
    return std::unexpected(CommandError{ErrorKind::Storage, "DB init failed: " + conn.error().message()});
  }
  {
    auto rules = load_all_rules(*conn);
    if (!rules) {
      runs_log()->warn("[automation] load rules failed: {}", rules.error().message());
      return std::unexpected(CommandError{ErrorKind::Storage, "load rules failed: " + rules.error().message()});
    }
    if (rules->empty()) return {};
    // A rule mirrored from a workspace sends nothing out before this user
    // approved it as it is now; an unreadable approval list stops the run.
    auto waiting = rules_awaiting_approval(*conn, *rules);
    if (!waiting) {
      runs_log()->warn("[automation] load rule approvals failed: {}", waiting.error().message());
      return std::unexpected(CommandError{ErrorKind::Storage, "load rule approvals failed: " + waiting.error().message()});
    }
    bundle = load_meeting_bundle(*conn, meeting_id);
    if (!bundle) return {};
    for (AutomationRule& rule : *rules) {
      if (!rule.enabled || !has_dispatchable_action(rule)) continue;
      if (!rule_matches(rule.meeting_type_filter, rule.conditions_json, bundle->match_context, rule.name)) continue;
      if (waiting->contains(rule.id)) {
        runs_log()->info("[automation] rule '{}' waits for approval; skipped for {}", rule.name, meeting_id);
        continue;
      }
      kept.push_back(std::move(rule));
    }
  }
  if (kept.empty()) return {};
  const std::optional<NotionClientHandle> notion = notion_client_on(*conn, env.host);
  std::string failed_actions;
  // What the failures are: the first one's kind speaks for the run.
  ErrorKind failed_kind = ErrorKind::Other;
  for (const AutomationRule& rule : kept) {
    auto hold = rule_pair_claims().claim(rule.id, meeting_id);
    // Another run carried the rule out for this meeting while this one was
    // on its way, or a run over past meetings did after these notes were
    // stored: either way these notes went out already.
    const auto last = hold->last_finished();
    const bool ran_meanwhile = last.any && *last.any >= started;
    const bool ran_on_these_notes = notes_stored_at && last.retroactive && *last.retroactive >= *notes_stored_at;
    if (ran_meanwhile || ran_on_these_notes) {
      runs_log()->info("[automation] rule '{}' already ran for {} meanwhile; not repeated", rule.name, meeting_id);
      continue;
    }
    const ChainOutcome outcome = run_rule_chain(env, rule, meeting_id, *bundle, notion, true);
    const std::vector<ActionFailure>& failures = outcome.failures;
    if (meetings::follow_ups_stopping()) {
      runs_log()->info("[automation] rule '{}' for {} cut short by the quit; not recorded", rule.name, meeting_id);
      return {};
    }
    record_run(*conn, rule.id, meeting_id, outcome.status(), outcome.kind());
    hold->mark_finished(false);
    for (const ActionFailure& f : failures) {
      if (failed_actions.empty()) failed_kind = f.error.kind;
      failed_actions += fmt::format("{}rule '{}' action '{}': {}", failed_actions.empty() ? "" : "; ", rule.name,
                                    f.action_type, f.error.text());
    }
  }
  if (!failed_actions.empty()) return std::unexpected(CommandError{failed_kind, failed_actions});
  return {};
}

std::string_view retroactive_status_name(RetroactiveStatus status) {
  switch (status) {
    case RetroactiveStatus::Applied: return "applied";
    case RetroactiveStatus::SkippedNoMatch: return "skipped_no_match";
    case RetroactiveStatus::SkippedDuplicate: return "skipped_duplicate";
    case RetroactiveStatus::SkippedNoNotes: return "skipped_no_notes";
    case RetroactiveStatus::SkippedDisabled: return "skipped_disabled";
    case RetroactiveStatus::SkippedNothingWritten: return "skipped_nothing_written";
    case RetroactiveStatus::Error: return "error";
  }
  return "error";
}

OrderedJson to_json(const RetroactiveOutcome& outcome) {
  OrderedJson out{{"meeting_id", outcome.meeting_id}, {"status", retroactive_status_name(outcome.status)}};
  out["detail"] = outcome.detail ? OrderedJson(*outcome.detail) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const RetroactiveSummary& summary) {
  OrderedJson results = OrderedJson::array();
  for (const RetroactiveOutcome& outcome : summary.results) results.push_back(to_json(outcome));
  return OrderedJson{
      {"applied", summary.applied}, {"skipped", summary.skipped}, {"errors", summary.errors}, {"results", results}};
}

RetroactiveOutcome run_single_rule_for_meeting(const RunEnvironment& env, std::string_view rule_id,
                                               std::string_view meeting_id) {
  RetroactiveRun run(env, rule_id);
  RetroactiveOutcome outcome = run.meeting(meeting_id);
  run.finish();
  return outcome;
}

RetroactiveSummary run_automation_retroactive(const RunEnvironment& env, std::string_view rule_id,
                                              const std::vector<std::string>& meeting_ids) {
  RetroactiveSummary summary;
  RetroactiveRun run(env, rule_id);
  for (const std::string& meeting_id : meeting_ids) {
    RetroactiveOutcome outcome = run.meeting(meeting_id);
    if (outcome.status == RetroactiveStatus::Applied) {
      ++summary.applied;
    } else if (outcome.status == RetroactiveStatus::Error) {
      ++summary.errors;
    } else {
      ++summary.skipped;
    }
    summary.results.push_back(std::move(outcome));
  }
  run.finish();
  return summary;
}

}  // namespace quil::automation

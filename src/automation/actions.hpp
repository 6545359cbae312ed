// The automation run: the rules as automation reads them, each rule's chain
// of actions, the snapshot of one finished meeting every action receives,
// the run log (one row per rule and meeting), one action's dispatch, the run
// over a finished meeting and the run of one rule over past meetings.
//
// Runs open their own store connections through a StoreOpener and hold no
// lock and no transaction while an action talks to an outside service. A
// rule never runs twice at once for one meeting: runs of the same (rule,
// meeting) pair queue behind each other in this process, and each looks at
// the run log again once it is its turn (see run_action_rules_for_meeting
// and run_single_rule_for_meeting). Everything here is safe from any
// thread; the runs and dispatch_action block and belong on the task runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/conditions.hpp"
#include "automation/rule_rows.hpp"
#include "automation/tools.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/transcript.hpp"
#include "util/json.hpp"

namespace quil::automation {

// The seven types a run carries out; "insight" is not one of them.
bool is_dispatchable_type(std::string_view action_type);

// Every rule in the table's own order; unreadable rows are left out.
db::Result<std::vector<AutomationRule>> load_all_rules(db::Connection& conn);
// The rule, or nullopt when there is none or it cannot be read.
std::optional<AutomationRule> load_rule_by_id(db::Connection& conn, std::string_view rule_id);

// The legacy pair first, then the items of actions_json when it reads as an
// array of {action_type, action_config} objects or [type, config] pairs
// (strings only; unknown keys skipped; a key twice, a missing type or a
// config written as an object rejects the whole array silently).
std::vector<ActionSpec> action_chain(const AutomationRule& rule);
bool has_dispatchable_action(const AutomationRule& rule);
// Whether an enabled rule's chain holds exactly this type; false when the
// store cannot be opened or read. Conditions are not looked at.
bool has_enabled_rules_of_type(db::Connection& conn, std::string_view action_type);
bool has_enabled_rules_of_type(const StoreOpener& open, std::string_view action_type);
bool has_enabled_rules_of_type(const std::filesystem::path& app_data, std::string_view action_type);

// The snapshot, or nullopt with its log line ("[automation] load meeting
// {} failed: {}", "[automation] no notes yet for {}, skipping action
// rules", "[automation] load notes {} failed: {}", "[automation] parse
// notes JSON for {} failed: {}", "[automation] notes summary empty for {},
// skipping action rules"). The notes are the meeting's newest notes row.
// With BundleSegments::Later the transcript is left empty, for checks
// that need none; load_bundle_segments reads it before the actions run.
enum class BundleSegments { Load, Later };
std::optional<MeetingBundle> load_meeting_bundle(db::Connection& conn, std::string_view meeting_id,
                                                 BundleSegments segments = BundleSegments::Load);
void load_bundle_segments(db::Connection& conn, std::string_view meeting_id, MeetingBundle& bundle);

// Upserts the rule's row for the meeting (run_at now, status "ok",
// "nothing" when no action of the chain wrote anything, or "error" with the
// failure's kind); a failed write is logged ("[automation] record_run
// failed for rule={} meeting={}: {}").
void record_run(db::Connection& conn, std::string_view rule_id, std::string_view meeting_id, std::string_view status,
                std::optional<ErrorKind> kind = std::nullopt);
// One run-log row as record_run writes it.
struct RunLogRow {
  std::string rule_id;
  std::string meeting_id;
  std::string status;
  std::optional<ErrorKind> kind;  // a failed run's
};
// The rows as record_run writes them, in one transaction (one commit for
// many rows). When the transaction cannot be begun or committed, each row
// is tried on its own as record_run does, with its log line on failure.
void record_runs(db::Connection& conn, const std::vector<RunLogRow>& rows);
// Whether a run-log row exists for the pair; false when the read fails.
bool already_ran(db::Connection& conn, std::string_view rule_id, std::string_view meeting_id);

// The Notion client of a run, built afresh from host's secret store; never
// connected while host offers no "notion_post" tool (host null, or its
// tools). nullopt (with "[automation] DB reopen for Notion failed: {}")
// when the store cannot be opened.
std::optional<NotionClientHandle> open_notion_client(const StoreOpener& open, const ActionHost* host);
// The same on a connection the caller already has open.
NotionClientHandle notion_client_on(db::Connection& conn, const ActionHost* host);

// One action for one meeting. "insight" succeeds at once; an unknown type
// logs "[automation] unknown action_type '{}' — skipping" and wrote
// nothing; a work tool that is not registered or not connected logs
// "[automation] <type> skipped for <meeting>: not connected" and wrote
// nothing. A webhook's secret comes from the secret store (its
// "secret_ref" under rule_id) and, for a configuration without one, from
// the configuration's "secret".
ActionResult dispatch_action(std::string_view meeting_id, const ActionHost* host, const ActionSpec& action,
                             const MeetingBundle& bundle, const std::optional<NotionClientHandle>& notion,
                             std::string_view rule_id = {});

// The trimmed string member key of a JSON object text; nullopt otherwise.
std::optional<std::string> parse_action_config_str(std::string_view action_config, std::string_view key);
// The notes with summary = prefix + "\n" + summary; nothing else changes.
meetings::MeetingNotes prepend_prefix_to_notes(const meetings::MeetingNotes& notes, std::string_view prefix);

// Where a run opens its connections and reaches the application's states.
struct RunEnvironment {
  StoreOpener open;
  const ActionHost* host = nullptr;  // null: no application handle
};

// Every enabled rule with a dispatchable action whose conditions match the
// meeting, one after another; each outcome goes to the run log. A rule
// that another run of this process carried out for the meeting after this
// run began, or that a run over past meetings carried out after
// notes_stored_at (when this process stored the notes the meeting became
// ready with), is not carried out again: those notes went out already.
// Reports through the log; the error lists the actions that failed
// ("rule '<name>' action '<type>': <error>", "; " between two). While the
// application quits (meetings::follow_ups_stopping) a rule's run is not
// recorded: its chain was cut short.
std::expected<void, CommandError> run_action_rules_for_meeting(const RunEnvironment& env, std::string_view meeting_id,
                                  std::optional<std::chrono::steady_clock::time_point> notes_stored_at = {});

// SkippedNothingWritten: the chain ran without a failure and no action
// wrote anything (counted as skipped).
enum class RetroactiveStatus {
  Applied,
  SkippedNoMatch,
  SkippedDuplicate,
  SkippedNoNotes,
  SkippedDisabled,
  SkippedNothingWritten,
  Error
};
std::string_view retroactive_status_name(RetroactiveStatus status);

struct RetroactiveOutcome {
  std::string meeting_id;
  RetroactiveStatus status = RetroactiveStatus::Error;
  std::optional<std::string> detail;  // the error text for Error only
};

struct RetroactiveSummary {
  uint64_t applied = 0;
  uint64_t skipped = 0;
  uint64_t errors = 0;
  std::vector<RetroactiveOutcome> results;
};

// {meeting_id, status, detail} and {applied, skipped, errors, results}.
OrderedJson to_json(const RetroactiveOutcome& outcome);
OrderedJson to_json(const RetroactiveSummary& summary);

// One rule over one past meeting, at most once per meeting ever: the run
// log is asked again while this process holds the (rule, meeting) pair.
// Never fails: every failure is an outcome.
RetroactiveOutcome run_single_rule_for_meeting(const RunEnvironment& env, std::string_view rule_id,
                                               std::string_view meeting_id);
// Each meeting in the order given, as run_single_rule_for_meeting would,
// over one store connection for the whole run (opened again for the next
// meeting only after a failed open). The run-log rows are written in
// batches, each in one short transaction between two meetings, never while
// an action is in flight; a meeting's pair stays held until its row is
// written, so no other run of the rule posts it again meanwhile.
RetroactiveSummary run_automation_retroactive(const RunEnvironment& env, std::string_view rule_id,
                                              const std::vector<std::string>& meeting_ids);

// One run-log row for the pages.
struct AutomationRun {
  std::string rule_id;
  std::string rule_name;  // "" when the rule is gone
  std::string meeting_id;
  std::string meeting_title;  // "無題の会議" when untitled; "" when the meeting is gone
  std::string run_at;
  std::string status;
  // A failed run's error kind by name; "other" for a failed run kept
  // without one, "" for a run that did not fail.
  std::string kind;
};
// The newest limit rows (1..500), newest first. Error: the store's.
db::Result<std::vector<AutomationRun>> list_automation_runs(db::Connection& conn, int64_t limit);
// {rule_id, rule_name, meeting_id, meeting_title, run_at, status, kind};
// kind null for a run that did not fail.
OrderedJson to_json(const AutomationRun& run);

// A webhook action's secret lives in the secret store, never in its
// configuration. The configuration names it by "secret_ref", a UUID the
// save gives the action once, so the secret follows its action when
// actions are added, removed or reordered. The key is
// "automation_webhook_secret.<rule id>.<secret_ref>", the id as
// "x.<hexadecimal of its bytes>" when it holds a character other than a
// letter, a digit, '_' or '-' (the store refuses other names): another
// rule never finds it.
inline constexpr std::string_view kWebhookSecretRefKey = "secret_ref";
std::string webhook_secret_key(std::string_view rule_id, std::string_view secret_ref);
// The action's "secret_ref" when it is a UUID; nullopt otherwise.
std::optional<std::string> webhook_secret_ref(std::string_view action_config);

// A webhook URL that carries a credential is kept in the secret store too:
// one with a user name or password before its host, a query, a path on a
// service whose webhook paths are tokens (Slack, Discord, Microsoft Teams,
// Zapier, Google Chat), or a path segment that reads as a token (16 or
// more letters, digits, '-' or '_', letters and digits mixed). Its
// configuration keeps only webhook_url_shown in "url", "url_stored": true,
// and the action's "secret_ref", under which the store holds the URL as
// webhook_url_key names it.
inline constexpr std::string_view kWebhookUrlStoredKey = "url_stored";
bool webhook_url_has_credential(std::string_view url);
// "scheme://host[:port]/…": what may be shown of such a URL.
std::string webhook_url_shown(std::string_view url);
// "automation_webhook_url.<rule id>.<secret_ref>", the id as in
// webhook_secret_key.
std::string webhook_url_key(std::string_view rule_id, std::string_view secret_ref);

// Where the save puts a webhook secret.
struct RuleSecretsSink {
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view secret)> set_secret;
};

// Checks a rule about to be saved and moves every webhook "secret" out of
// its action configurations into the secret store (set_secret), leaving in
// each configuration its "secret_ref" (kept when it has one, else new) in
// place of the secret. A blank secret is dropped and the stored one kept.
// A "url" that carries a credential moves the same way; a configuration
// whose "url" is still the shown form of its stored one keeps it.
// Errors: "invalid condition tree: <why>" (nothing stored), and
// set_secret's text.
std::expected<void, CommandError> prepare_rule_for_save(AutomationRule& rule, const RuleSecretsSink& sink);

// The same move for a rule already stored (a rule written before secrets
// left the configuration): true when the rule changed and must be written
// back. The condition tree is not looked at.
std::expected<bool, std::string> move_webhook_secrets(AutomationRule& rule, const RuleSecretsSink& sink);

// move_webhook_secrets over every stored rule, each written back unless it
// was saved meanwhile. Logs "[automation] moved the webhook secrets of {}
// rules into the secret store" when any moved, and a warning naming the
// rule for each that could not be moved (it keeps working as it is).
void move_stored_webhook_secrets(db::Connection& conn, const RuleSecretsSink& sink);

}  // namespace quil::automation

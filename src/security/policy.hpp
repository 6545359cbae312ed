// The security policy: one record of installation-wide security settings
// (session length, encryption and screen-lock requirements, whether cloud
// speech recognition, export and sharing are allowed, how long recordings
// are kept, which meeting applications may be recorded), kept as the one
// row (id 1) of the table security_policies, and the compliance report that
// checks the installation against it.
//
// The store operations take no lock: they run on the connection the caller
// holds. The DbState operations hold the shared connection's lock from
// their first statement to their last and answer a broken lock with the
// lock's own text, "poisoned lock: another task failed inside".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::security {

// Field order is the key order of the JSON form and the column order of the
// row; each JSON key equals the field name. A value-initialised record holds
// the defaults of a fresh installation.
struct SecurityPolicy {
  uint32_t max_session_duration_min = 0;  // idle minutes before sign-out; 0: no limit
  bool require_encryption = true;
  bool allow_cloud_asr = true;
  bool allow_data_export = true;
  bool allow_sharing = true;
  int32_t audio_retention_days = 30;  // -1: keep recordings forever
  bool require_screen_lock = true;
  std::vector<std::string> allowed_meeting_apps;  // empty: every application

  bool operator==(const SecurityPolicy&) const = default;
};

// {"max_session_duration_min", "require_encryption", "allow_cloud_asr",
//  "allow_data_export", "allow_sharing", "audio_retention_days",
//  "require_screen_lock", "allowed_meeting_apps"} in this order.
OrderedJson to_json(const SecurityPolicy& policy);

// Decodes a policy sent by a page (the argument "policy" of
// update_security_policy). An object must carry all eight keys, in any
// order; keys compare exactly and unknown keys are skipped without looking
// at their value. An array of exactly eight values in field order is read
// the same way. Kinds: an integer 0..4294967295 for max_session_duration_min,
// an integer in the signed 32-bit range for audio_retention_days, true/false
// for the flags, an array of strings (possibly empty) for
// allowed_meeting_apps; fractions, strings and null never pass. Nothing is
// applied unless everything fits. Errors (the first failure wins; values are
// described by their kind, never echoed):
//   "invalid type: expected struct SecurityPolicy, found <kind>"
//   "invalid length <n>, expected struct SecurityPolicy with 8 elements"
//   "invalid type: field `<key>` expects <kind>, found <kind>"
//   "invalid value: field `<key>` expects <kind>, found an integer out of range"
//   "missing field `<key>`"  (the first missing key in field order)
std::expected<SecurityPolicy, std::string> security_policy_from_json(const nlohmann::json& value);

// Start-up step, after the audit table: creates security_policies when
// missing. Error: "failed to create security_policies table: <db error>".
std::expected<void, std::string> create_security_policies_table(db::Connection& conn);

// Reads the policy, first creating the row with the column defaults when it
// is missing. allowed_meeting_apps text that is not a JSON array of strings
// reads as an empty list. Errors: "failed to seed security policy: <db
// error>"; "failed to load security policy: <db error>" when the row cannot
// be read or a column does not fit its field (a negative
// max_session_duration_min, a flag beyond 32 bits, a NULL, ...).
std::expected<SecurityPolicy, std::string> load_policy(db::Connection& conn);

// Replaces all eight values of row 1 (creating it when missing) and stamps
// updated_at. Errors: "failed to serialise allowed_meeting_apps: <reason>"
// (an application name that is not UTF-8 text; nothing is written) and
// "failed to save security policy: <db error>". Writes no audit record.
std::expected<void, std::string> save_policy(db::Connection& conn, const SecurityPolicy& policy);

// The result of a compliance check; the JSON keys follow the field order.
struct ComplianceReport {
  bool encryption_enabled = false;
  bool audit_logging_enabled = false;
  bool data_retention_compliant = false;
  std::string cloud_processing_status;
  std::string last_security_scan;  // UTC RFC 3339 time of the check
};

inline constexpr std::string_view kCloudAsrEnabledStatus = "enabled — ElevenLabs Scribe (US servers)";
inline constexpr std::string_view kCloudAsrDisabledStatus = "disabled — on-device ASR only (enterprise policy)";

OrderedJson to_json(const ComplianceReport& report);

// Checks the installation against the policy (load_policy, which also seeds
// the row; its error is the only error):
// - encryption_enabled: the caller's encryption_enabled, which must say
//   whether field encryption is actually on now (the encryption key is
//   loaded), not what the policy or a preference asks for;
// - audit_logging_enabled: audit_log can be counted and holds a record;
// - data_retention_compliant: with the user's audio_retention_days as read
//   by load_preferences (its default when no usable row is stored, or when
//   the preferences cannot be read): true when the policy keeps recordings
//   forever (-1); otherwise false when the user keeps them longer than the
//   policy allows, or keeps them for 0 days or forever (a value below 1);
//   else true;
// - cloud_processing_status: kCloudAsrEnabledStatus when the policy allows
//   cloud speech recognition, else kCloudAsrDisabledStatus;
// - last_security_scan: the current time.
std::expected<ComplianceReport, std::string> build_compliance_report(db::Connection& conn, bool encryption_enabled);

// load_policy on the shared connection.
std::expected<SecurityPolicy, CommandError> get_security_policy(db::DbState& state);

// save_policy, then the audit record (user "admin", SettingsChanged,
// resource "security_policy"/"enterprise", no details), then the policy as
// stored. Unlike other settings changes, a failed audit write fails the call
// with log_audit's error, although the new policy stays stored.
std::expected<SecurityPolicy, CommandError> update_security_policy(db::DbState& state, const SecurityPolicy& policy);

// build_compliance_report on the shared connection.
std::expected<ComplianceReport, CommandError> check_compliance_status(db::DbState& state, bool encryption_enabled);

}  // namespace quil::security

// Page commands; safe to call from any thread. Each answers the record's
// JSON form or the error text of the operation above.
namespace quil::security::cmd {

// get_security_policy: no arguments.
CommandResult get_security_policy(db::DbState& state);

// update_security_policy: {"policy": <SecurityPolicy object>}, decoded by
// security_policy_from_json before this runs, so a policy that does not
// decode stores nothing and writes no audit record.
CommandResult update_security_policy(db::DbState& state, const SecurityPolicy& policy);

// check_compliance_status: no page arguments. The command layer passes
// encryption_enabled from the field-encryption state: true only while the
// encryption key is loaded.
CommandResult check_compliance_status(db::DbState& state, bool encryption_enabled);

}  // namespace quil::security::cmd

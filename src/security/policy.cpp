#include "security/policy.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include "audit/audit.hpp"
#include "preferences/preferences.hpp"
#include "util/json_fields.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::security {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCreateTable = R"SQL(
CREATE TABLE IF NOT EXISTS security_policies (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  max_session_duration_min INTEGER NOT NULL DEFAULT 0,
  require_encryption INTEGER NOT NULL DEFAULT 1,
  allow_cloud_asr INTEGER NOT NULL DEFAULT 1,
  allow_data_export INTEGER NOT NULL DEFAULT 1,
  allow_sharing INTEGER NOT NULL DEFAULT 1,
  audio_retention_days INTEGER NOT NULL DEFAULT 30,
  require_screen_lock INTEGER NOT NULL DEFAULT 1,
  allowed_meeting_apps TEXT NOT NULL DEFAULT '[]',
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
)
)SQL";

constexpr std::string_view kSeed = "INSERT OR IGNORE INTO security_policies (id) VALUES (1)";

constexpr std::string_view kPolicySelect =
    "SELECT max_session_duration_min, require_encryption, allow_cloud_asr, allow_data_export, allow_sharing, "
    "audio_retention_days, require_screen_lock, allowed_meeting_apps FROM security_policies WHERE id = 1";

constexpr std::string_view kUpsert =
    "INSERT INTO security_policies (id, max_session_duration_min, require_encryption, allow_cloud_asr, "
    "allow_data_export, allow_sharing, audio_retention_days, require_screen_lock, allowed_meeting_apps, "
    "updated_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET max_session_duration_min = excluded.max_session_duration_min, "
    "require_encryption = excluded.require_encryption, allow_cloud_asr = excluded.allow_cloud_asr, "
    "allow_data_export = excluded.allow_data_export, allow_sharing = excluded.allow_sharing, "
    "audio_retention_days = excluded.audio_retention_days, require_screen_lock = excluded.require_screen_lock, "
    "allowed_meeting_apps = excluded.allowed_meeting_apps, updated_at = CURRENT_TIMESTAMP";

// ---- decoding a page's policy ----

using Member = std::variant<uint32_t SecurityPolicy::*, int32_t SecurityPolicy::*, bool SecurityPolicy::*,
                            std::vector<std::string> SecurityPolicy::*>;

struct Field {
  std::string_view key;
  Member member;
};

// Ties each key to the field of the same name, so the two cannot drift apart.
#define QUIL_POLICY_FIELD(name) Field{#name, &SecurityPolicy::name}

// Field order: the JSON key order and the positions of the array form.
constexpr std::array<Field, 8> kFields = {{
    QUIL_POLICY_FIELD(max_session_duration_min),
    QUIL_POLICY_FIELD(require_encryption),
    QUIL_POLICY_FIELD(allow_cloud_asr),
    QUIL_POLICY_FIELD(allow_data_export),
    QUIL_POLICY_FIELD(allow_sharing),
    QUIL_POLICY_FIELD(audio_retention_days),
    QUIL_POLICY_FIELD(require_screen_lock),
    QUIL_POLICY_FIELD(allowed_meeting_apps),
}};

#undef QUIL_POLICY_FIELD

std::optional<size_t> field_index(std::string_view key) {
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].key == key) return i;
  }
  return std::nullopt;
}

// How a value is named in an error; never the value itself, since page
// input has no place in error texts that may be logged.
std::string describe(const Json& v) {
  if (v.is_number_float()) return "a number with a fraction or exponent";
  if (v.is_number()) return "an integer";
  if (v.is_boolean()) return "a boolean";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

std::string_view expected_kind(const Member& member) {
  switch (member.index()) {
    case 0: return "an unsigned 32-bit integer";
    case 1: return "a signed 32-bit integer";
    case 2: return "a boolean";
    default: return "an array of strings";
  }
}

std::string wrong_type(const Field& field, std::string_view found) {
  return fmt::format("invalid type: field `{}` expects {}, found {}", field.key, expected_kind(field.member), found);
}

template <class T>
std::expected<T, std::string> integer_of(const Field& field, const Json& v) {
  if (!v.is_number_integer()) return std::unexpected(wrong_type(field, describe(v)));
  bool fits = v.is_number_unsigned() ? std::in_range<T>(v.get<uint64_t>()) : std::in_range<T>(v.get<int64_t>());
  if (!fits) {
    return std::unexpected(fmt::format("invalid value: field `{}` expects {}, found an integer out of range",
                                       field.key, expected_kind(field.member)));
  }
  return static_cast<T>(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>());
}

std::expected<bool, std::string> flag_of(const Field& field, const Json& v) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(field, describe(v)));
  return v.get<bool>();
}

std::expected<std::vector<std::string>, std::string> texts_of(const Field& field, const Json& v) {
  if (!v.is_array()) return std::unexpected(wrong_type(field, describe(v)));
  std::vector<std::string> texts;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      return std::unexpected(wrong_type(field, fmt::format("an array holding {} at index {}", describe(v[i]), i)));
    }
    texts.push_back(v[i].get<std::string>());
  }
  return texts;
}

// Checks the value against the field's kind and stores it in policy.
std::expected<void, std::string> decode_field(const Field& field, const Json& v, SecurityPolicy& policy) {
  return std::visit(
      [&](auto member) -> std::expected<void, std::string> {
        using T = std::remove_reference_t<decltype(policy.*member)>;
        std::expected<T, std::string> value;
        if constexpr (std::is_same_v<T, bool>) {
          value = flag_of(field, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          value = texts_of(field, v);
        } else {
          value = integer_of<T>(field, v);
        }
        if (!value) return std::unexpected(std::move(value.error()));
        policy.*member = std::move(*value);
        return {};
      },
      field.member);
}

std::expected<SecurityPolicy, std::string> decode_object(const Json& object) {
  SecurityPolicy policy;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, v] : object.items()) {
    auto index = field_index(key);
    if (!index) continue;
    if (auto done = decode_field(kFields[*index], v, policy); !done) return std::unexpected(done.error());
    seen[*index] = true;
  }
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kFields[i].key));
  }
  return policy;
}

std::expected<SecurityPolicy, std::string> decode_array(const Json& array) {
  if (array.size() != kFields.size()) {
    return std::unexpected(
        fmt::format("invalid length {}, expected struct SecurityPolicy with {} elements", array.size(), kFields.size()));
  }
  SecurityPolicy policy;
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (auto done = decode_field(kFields[i], array[i], policy); !done) return std::unexpected(done.error());
  }
  return policy;
}

// ---- the row ----

// Reads integer columns into the record's narrower types, keeping the first
// failure: a foreign storage class (RowReader's error) or a value that does
// not fit the field.
class PolicyRowReader {
 public:
  explicit PolicyRowReader(const db::Statement& stmt) : row_(stmt) {}

  template <class T>
  T integer(int column) {
    int64_t v = row_.integer(column);
    if (error_) return T{};
    if (row_.failed()) {
      error_ = row_.error();
      return T{};
    }
    if (!std::in_range<T>(v)) {
      error_ = out_of_range(v, column);
      return T{};
    }
    return static_cast<T>(v);
  }
  bool flag(int column) { return integer<int32_t>(column) != 0; }
  std::string text(int column) {
    std::string v = row_.text(column);
    if (!error_ && row_.failed()) error_ = row_.error();
    return v;
  }
  const std::optional<db::DbError>& error() const { return error_; }

 private:
  db::DbError out_of_range(int64_t v, int column) const {
    return db::DbError{db::DbError::Kind::ColumnType, 0,
                       fmt::format("Integer {} out of range at index: {}, name: {}", v, column,
                                   kFields[static_cast<size_t>(column)].key)};
  }
  db::RowReader row_;
  std::optional<db::DbError> error_;
};

// Stored text that is not a JSON array of strings gives an empty list.
std::vector<std::string> apps_from_text(const std::string& text) {
  Json parsed = util::parse_json(text).value_or(Json());
  std::vector<std::string> apps;
  if (!parsed.is_array()) return apps;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    apps.push_back(item.get<std::string>());
  }
  return apps;
}

db::Result<SecurityPolicy> read_policy(const db::Statement& stmt) {
  PolicyRowReader r(stmt);
  SecurityPolicy policy{
      .max_session_duration_min = r.integer<uint32_t>(0),
      .require_encryption = r.flag(1),
      .allow_cloud_asr = r.flag(2),
      .allow_data_export = r.flag(3),
      .allow_sharing = r.flag(4),
      .audio_retention_days = r.integer<int32_t>(5),
      .require_screen_lock = r.flag(6),
      .allowed_meeting_apps = apps_from_text(r.text(7)),
  };
  if (r.error()) return std::unexpected(*r.error());
  return policy;
}

db::Result<SecurityPolicy> select_policy(db::Connection& conn) {
  auto stmt = conn.prepare(kPolicySelect);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return read_policy(*stmt);
}

// compact_json would quietly replace bytes that are not UTF-8; a name
// changed behind the administrator's back is refused instead.
std::expected<std::string, std::string> apps_to_text(const std::vector<std::string>& apps) {
  for (size_t i = 0; i < apps.size(); ++i) {
    if (!util::is_valid_utf8(apps[i])) {
      return std::unexpected(fmt::format("failed to serialise allowed_meeting_apps: entry {} is not UTF-8 text", i));
    }
  }
  return compact_json(Json(apps));
}

// ---- compliance ----

// The user's retention setting as the retention clean-up sees it.
int64_t user_retention_days(db::Connection& conn) {
  auto prefs = preferences::load_preferences(conn);
  return prefs ? prefs->audio_retention_days : preferences::UserPreferences{}.audio_retention_days;
}

bool retention_compliant(int32_t policy_days, int64_t user_days) {
  if (policy_days == -1) return true;
  if (user_days > policy_days) return false;
  return user_days > 0;
}

template <class T>
CommandResult as_command_result(std::expected<T, CommandError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return to_json(*value);
}

}  // namespace

OrderedJson to_json(const SecurityPolicy& policy) {
  OrderedJson out = OrderedJson::object();
  for (const Field& field : kFields) {
    std::visit([&](auto member) { out[std::string(field.key)] = policy.*member; }, field.member);
  }
  return out;
}

std::expected<SecurityPolicy, std::string> security_policy_from_json(const nlohmann::json& value) {
  if (value.is_object()) return decode_object(value);
  if (value.is_array()) return decode_array(value);
  return std::unexpected("invalid type: expected struct SecurityPolicy, found " + describe(value));
}

std::expected<void, std::string> create_security_policies_table(db::Connection& conn) {
  if (auto done = conn.exec_batch(kCreateTable); !done) {
    return std::unexpected("failed to create security_policies table: " + done.error().message());
  }
  return {};
}

std::expected<SecurityPolicy, std::string> load_policy(db::Connection& conn) {
  if (auto seeded = conn.execute(kSeed); !seeded) {
    return std::unexpected("failed to seed security policy: " + seeded.error().message());
  }
  auto policy = select_policy(conn);
  if (!policy) return std::unexpected("failed to load security policy: " + policy.error().message());
  return std::move(*policy);
}

std::expected<void, std::string> save_policy(db::Connection& conn, const SecurityPolicy& policy) {
  auto apps = apps_to_text(policy.allowed_meeting_apps);
  if (!apps) return std::unexpected(apps.error());
  auto saved = conn.execute(kUpsert, static_cast<int64_t>(policy.max_session_duration_min), policy.require_encryption,
                            policy.allow_cloud_asr, policy.allow_data_export, policy.allow_sharing,
                            static_cast<int64_t>(policy.audio_retention_days), policy.require_screen_lock, *apps);
  if (!saved) return std::unexpected("failed to save security policy: " + saved.error().message());
  return {};
}

OrderedJson to_json(const ComplianceReport& report) {
  return QUIL_JSON_FIELDS(report, encryption_enabled, audit_logging_enabled, data_retention_compliant,
                          cloud_processing_status, last_security_scan);
}

std::expected<ComplianceReport, std::string> build_compliance_report(db::Connection& conn, bool encryption_enabled) {
  auto policy = load_policy(conn);
  if (!policy) return std::unexpected(policy.error());
  return ComplianceReport{
      .encryption_enabled = encryption_enabled,
      .audit_logging_enabled = audit::audit_log_has_records(conn),
      .data_retention_compliant = retention_compliant(policy->audio_retention_days, user_retention_days(conn)),
      .cloud_processing_status =
          std::string(policy->allow_cloud_asr ? kCloudAsrEnabledStatus : kCloudAsrDisabledStatus),
      .last_security_scan = util::now_rfc3339(),
  };
}

namespace {

// The shared connection's broken lock, in the lock's own words: the store's.
CommandError store_lock_error(const util::LockError& error) { return CommandError{ErrorKind::Storage, error.message()}; }

}  // namespace

std::expected<SecurityPolicy, CommandError> get_security_policy(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(store_lock_error(held.error()));
  return load_policy(**held);
}

std::expected<SecurityPolicy, CommandError> update_security_policy(db::DbState& state, const SecurityPolicy& policy) {
  auto held = state.lock();
  if (!held) return std::unexpected(store_lock_error(held.error()));
  db::Connection& conn = **held;
  if (auto saved = save_policy(conn, policy); !saved) return std::unexpected(saved.error());
  auto audited = audit::log_audit(conn, "admin", audit::AuditAction::SettingsChanged, "security_policy", "enterprise", std::nullopt);
  if (!audited) return std::unexpected(audited.error());
  return load_policy(conn);
}

std::expected<ComplianceReport, CommandError> check_compliance_status(db::DbState& state, bool encryption_enabled) {
  auto held = state.lock();
  if (!held) return std::unexpected(store_lock_error(held.error()));
  return build_compliance_report(**held, encryption_enabled);
}

namespace cmd {

CommandResult get_security_policy(db::DbState& state) { return as_command_result(security::get_security_policy(state)); }

CommandResult update_security_policy(db::DbState& state, const SecurityPolicy& policy) {
  return as_command_result(security::update_security_policy(state, policy));
}

CommandResult check_compliance_status(db::DbState& state, bool encryption_enabled) {
  return as_command_result(security::check_compliance_status(state, encryption_enabled));
}

}  // namespace cmd
}  // namespace quil::security

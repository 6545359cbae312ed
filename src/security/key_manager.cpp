#include "security/key_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "audit/audit.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quil::security {
namespace {

namespace fs = std::filesystem;

auto key_manager_log() { return util::logger("quil::security::keychain"); }

std::string lock_failure(const util::LockError& error) { return "keychain lock error: " + error.message(); }

// ---- Unicode white space, for trimming lines and values ----

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at s[i] and its length in bytes. Text here is
// valid UTF-8; a stray byte reads as itself with length 1.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) return {c, 1};
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return {cp, n};
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start).first)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// ---- secrets.toml lines ----

constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct Entry {
  std::string_view key;
  std::string_view raw_value;
  bool spaced;  // white space on both sides of "=", as this store writes it
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The key and raw value of an entry line; nullopt for blank lines,
// comments and lines without "=".
std::optional<Entry> parse_entry(std::string_view line) {
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = trim_unicode(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  bool spaced = eq > 0 && is_blank(line[eq - 1]) && eq + 1 < line.size() && is_blank(line[eq + 1]);
  return Entry{trim_unicode(line.substr(0, eq)), trim_unicode(line.substr(eq + 1)), spaced};
}

// The code point written as hexadecimal digits; nullopt for anything else,
// a surrogate or a value beyond U+10FFFF.
std::optional<char32_t> hex_code_point(std::string_view digits) {
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// raw as exactly one TOML basic string ("..." with the escapes \b \t \n
// \f \r \" \\ \uXXXX \UXXXXXXXX), decoded; nullopt when it is not one.
std::optional<std::string> decode_basic_string(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;  // the string ends early: more text follows it
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        size_t digits = body[i] == 'u' ? 4 : 8;
        if (i + digits >= body.size()) return std::nullopt;
        auto cp = hex_code_point(body.substr(i + 1, digits));
        if (!cp) return std::nullopt;
        util::append_utf8(out, *cp);
        i += digits;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

std::string_view strip_all(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return s;
}

// The lenient reading of older and hand-written lines: quotes of either
// kind come off both ends, then \" stands for ".
std::string clean_value(std::string_view raw) {
  std::string_view v = trim_unicode(strip_all(strip_all(raw, '"'), '\''));
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '"') continue;
    out.push_back(v[i]);
  }
  return out;
}

// A line this store wrote reads back exactly; any other line the lenient way.
std::string entry_value(const Entry& entry) {
  if (entry.spaced) {
    if (auto exact = decode_basic_string(entry.raw_value)) return std::move(*exact);
  }
  return clean_value(entry.raw_value);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b);
}

bool key_matches(std::string_view key, std::string_view name) {
  if (equals_ignore_ascii_case(key, name)) return true;
  if (name != "elevenlabs_api_key") return false;
  static constexpr std::array<std::string_view, 3> kAliases = {"elevenlabs", "xi_api_key", "xi-api-key"};
  return std::ranges::any_of(kAliases, [&](std::string_view alias) { return equals_ignore_ascii_case(key, alias); });
}

// Lines without their LF or CRLF ends; no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// name = "value" with the value as a TOML basic string, so every value
// (quotes, backslashes, line breaks, white space at either end) reads back
// exactly as it was.
std::string format_line(std::string_view name, std::string_view value) {
  std::string line(name);
  line += " = \"";
  for (char c : value) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\b': line += "\\b"; break;
      case '\t': line += "\\t"; break;
      case '\n': line += "\\n"; break;
      case '\f': line += "\\f"; break;
      case '\r': line += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          line += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          line += c;
        }
    }
  }
  line += '"';
  return line;
}

// Names that can only ever read back as themselves: anything else (spaces,
// "=", quotes, a leading "#", line breaks) could forge or hide a line.
bool file_safe_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

void warn_if_suspicious_secret(std::string_view name, std::string_view value) {
  bool suspicious = std::ranges::any_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F;  // white space, control or not ASCII
  });
  if (!suspicious) return;
  key_manager_log()->warn(
      "secrets.toml: key '{}' value looks malformed (whitespace/control/non-ascii) — "
      "手入力時のコピペ崩れの可能性。再設定を検討してください",
      name);
}

// ---- the file on disk ----

std::string system_error(int err) { return std::strerror(err); }

// Why the file was not read. unsafe: another user could have written what
// it says (its folder or the file is writable by others or not ours, or it
// is a link or not a regular file), so it is never used.
struct ReadFailure {
  std::string text;
  bool unsafe = false;
};

std::unexpected<ReadFailure> io_failure(const fs::path& path, int err) {
  return std::unexpected(ReadFailure{fmt::format("read {}: {}", path.string(), system_error(err))});
}

std::unexpected<ReadFailure> unsafe_place(const fs::path& path, std::string_view why) {
  return std::unexpected(ReadFailure{fmt::format("{}: {}", path.string(), why), true});
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::expected<std::string, ReadFailure> read_all(int fd, const fs::path& path) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_failure(path, errno);
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The file's text; nullopt when it (or its folder) does not exist; an error
// when it cannot be read, is not UTF-8 text, or is in an unsafe place.
std::expected<std::optional<std::string>, ReadFailure> read_text(const fs::path& path) {
  OwnedFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_failure(path, errno);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return io_failure(path, errno);
  if (st.st_uid != ::geteuid()) return unsafe_place(path, "its folder belongs to another user");
  if (others_may_write(st)) return unsafe_place(path, "its folder can be written by other users");
  OwnedFd file(::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return unsafe_place(path, "a symbolic link is not followed");
    return io_failure(path, errno);
  }
  if (::fstat(file.get(), &st) != 0) return io_failure(path, errno);
  if (!S_ISREG(st.st_mode)) return unsafe_place(path, "not a regular file");
  if (st.st_uid != ::geteuid()) return unsafe_place(path, "it belongs to another user");
  if (others_may_write(st)) return unsafe_place(path, "it can be written by other users");
  auto text = read_all(file.get(), path);
  if (!text) return std::unexpected(text.error());
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(ReadFailure{fmt::format("read {}: not UTF-8 text", path.string())});
  }
  return std::optional<std::string>(std::move(*text));
}

// Every rewrite of the file in this process runs under this lock, so two
// writers never both start from the same old text and drop each other's line.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The file's lines except those for name.
std::pair<std::vector<std::string>, size_t> without_name(std::string_view text, std::string_view name) {
  std::vector<std::string> kept;
  size_t removed = 0;
  for (auto line : split_lines(text)) {
    auto entry = parse_entry(line);
    if (entry && key_matches(entry->key, name)) {
      ++removed;
    } else {
      kept.emplace_back(line);
    }
  }
  return {std::move(kept), removed};
}

// Replaces name's lines with one new line at the end.
std::expected<void, std::string> write_secrets_toml(std::string_view name, std::string_view value) {
  auto path = secrets_path();
  if (!path) return std::unexpected("HOME env not set");
  if (!file_safe_name(name)) {
    return std::unexpected(fmt::format(
        "the name `{}` cannot be written to secrets.toml (only letters, digits, '_', '-' and '.')", name));
  }
  if (!util::is_valid_utf8(value)) return std::unexpected("the value is not UTF-8 text; secrets.toml holds text only");
  std::lock_guard lock(file_mutex());
  if (auto folder = util::ensure_private_folder(path->parent_path()); !folder) return folder;
  auto text = read_text(*path);
  if (!text) return std::unexpected(text.error().text);
  auto [lines, removed] = without_name(text->value_or(""), name);
  lines.push_back(format_line(name, value));
  return util::write_private_file(*path, join_lines(lines));
}

// Drops name's lines; a missing or unreadable file, or one without such a
// line, is left untouched.
std::expected<void, std::string> remove_secret_from_file(std::string_view name) {
  auto path = secrets_path();
  if (!path) return {};
  std::lock_guard lock(file_mutex());
  auto text = read_text(*path);
  if (!text && text.error().unsafe) return std::unexpected(text.error().text);
  if (!text || !*text) return {};
  auto [lines, removed] = without_name(**text, name);
  if (removed == 0) return {};
  return util::write_private_file(*path, join_lines(lines));
}

void drop_file_line(std::string_view name) {
  if (auto removed = remove_secret_from_file(name); !removed) {
    key_manager_log()->warn("remove_secrets_toml failed for {}: {}", name, removed.error());
  }
}

// ---- the environment ----

// The variable's value when it is set, UTF-8 and not empty. Names with "="
// or NUL would make getenv read a different variable, so they find nothing.
std::optional<std::string> env_value(std::string_view variable) {
  if (variable.empty() || variable.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string env_name_of(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

struct MigrationPair {
  std::string_view secret;
  std::string_view variable;
};

constexpr std::array<MigrationPair, 6> kMigrations = {{
    {"deepgram_api_key", "DEEPGRAM_API_KEY"},
    {"anthropic_api_key", "ANTHROPIC_API_KEY"},
    {"openai_api_key", "OPENAI_API_KEY"},
    {"supabase_url", "SUPABASE_URL"},
    {"supabase_anon_key", "SUPABASE_ANON_KEY"},
    {"soniox_api_key", "SONIOX_API_KEY"},
}};

std::expected<void, std::string> remember(SecretCache& cache, std::string_view name, std::string_view value) {
  auto held = cache.lock();
  if (!held) return std::unexpected(lock_failure(held.error()));
  (*held)->insert_or_assign(std::string(name), std::string(value));
  return {};
}

}  // namespace

std::optional<fs::path> secrets_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !util::is_valid_utf8(home)) return std::nullopt;
  return fs::path(home) / ".quil" / "secrets.toml";
}

KeyManager::KeyManager(std::shared_ptr<pal::SecretStore> secret_store, std::shared_ptr<SecretCache> cache)
    : account_(kSecretStoreAccount), secret_store_(std::move(secret_store)), cache_(std::move(cache)) {}

std::string KeyManager::service_of(std::string_view name) const { return account_ + "." + std::string(name); }

std::optional<std::string> KeyManager::from_file(std::string_view name) const {
  auto path = secrets_path();
  if (!path) return std::nullopt;
  auto text = read_text(*path);
  if (!text && text.error().unsafe) key_manager_log()->warn("secrets.toml not read: {}", text.error().text);
  if (!text || !*text) return std::nullopt;
  for (auto line : split_lines(**text)) {
    auto entry = parse_entry(line);
    if (!entry || !key_matches(entry->key, name)) continue;
    std::string value = entry_value(*entry);
    if (value.empty()) continue;
    warn_if_suspicious_secret(name, value);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> KeyManager::from_system_store(std::string_view name) const {
  if (!secret_store_->available()) return std::nullopt;
  auto found = secret_store_->get(service_of(name), account_);
  if (!found) {
    key_manager_log()->warn("keychain lookup failed for {}: {}", name, found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  std::string_view value = trim_unicode(**found);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::expected<std::optional<std::string>, std::string> KeyManager::get_key(std::string_view name) const {
  {
    auto held = cache_->lock();
    if (!held) return std::unexpected(lock_failure(held.error()));
    auto it = (*held)->find(name);
    if (it != (*held)->end() && !it->second.empty()) return std::optional<std::string>(it->second);
  }
  auto found = from_file(name);
  if (!found) found = from_system_store(name);
  if (!found) found = env_value(env_name_of(name));
  if (!found) return std::optional<std::string>();
  if (auto cached = remember(*cache_, name, *found); !cached) return std::unexpected(cached.error());
  return found;
}

std::expected<KeyManager::StoredIn, std::string> KeyManager::store(std::string_view name,
                                                                            std::string_view value,
                                                                            bool file_allowed) const {
  if (secret_store_->available()) {
    auto set = secret_store_->set(service_of(name), account_, value);
    if (set) {
      drop_file_line(name);  // an older line would be read before the system store
      return StoredIn::SystemStore;
    }
    if (file_allowed) {
      key_manager_log()->warn("keychain_set failed for {}: {} (falling back to secrets.toml)", name, set.error());
    } else {
      key_manager_log()->warn("keychain_set failed for {}: {} (kept in memory only)", name, set.error());
    }
  }
  if (!file_allowed) return StoredIn::CacheOnly;
  if (auto written = write_secrets_toml(name, value); !written) {
    key_manager_log()->warn("write_secrets_toml failed for {}: {}", name, written.error());
    return std::unexpected(written.error());
  }
  return StoredIn::File;
}

std::expected<void, std::string> KeyManager::set_key(std::string_view name, std::string_view value) const {
  if (auto stored = store(name, value, /*file_allowed=*/true); !stored) {
    return std::unexpected(fmt::format("the secret {} was not stored: {}", name, stored.error()));
  }
  return remember(*cache_, name, value);
}

KeyLocation KeyManager::storage() const {
  if (secret_store_->available()) return {KeyLocation::Kind::SystemStore, std::nullopt};
  if (auto path = secrets_path()) return {KeyLocation::Kind::File, std::move(*path)};
  return {KeyLocation::Kind::None, std::nullopt};
}

std::expected<void, std::string> KeyManager::delete_key(std::string_view name) const {
  drop_file_line(name);
  if (secret_store_->available()) {
    if (auto removed = secret_store_->remove(service_of(name), account_); !removed) {
      key_manager_log()->warn("keychain_delete failed for {}: {}", name, removed.error());
    }
  }
  auto held = cache_->lock();
  if (!held) return std::unexpected(lock_failure(held.error()));
  (*held)->erase(std::string(name));
  return {};
}

std::expected<bool, std::string> KeyManager::migrate_from_env(std::string_view secret_name,
                                                                   std::string_view variable) const {
  auto value = env_value(variable);
  if (!value) return false;
  StoredIn where = store(secret_name, *value, /*file_allowed=*/false).value_or(StoredIn::CacheOnly);
  if (auto cached = remember(*cache_, secret_name, *value); !cached) return std::unexpected(cached.error());
  if (where == StoredIn::SystemStore) {
    key_manager_log()->info("migrated {} → Keychain ({})", variable, secret_name);
  } else {
    key_manager_log()->info("kept {} in memory only: no system secret store ({})", variable, secret_name);
  }
  return true;
}

std::expected<std::string, std::string> KeyManager::get_or_create_device_id() const {
  auto stored = get_key(kDeviceIdName);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    std::string_view id = trim_unicode(**stored);
    if (!id.empty()) return std::string(id);
  }
  std::string id;
  try {
    id = util::new_uuid_v4();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("failed to create device id: ") + e.what());
  }
  if (auto set = set_key(kDeviceIdName, id); !set) return std::unexpected(set.error());
  return id;
}

std::optional<std::string> service_key(const KeyManager* keys, std::string_view name) {
  if (keys != nullptr) {
    auto stored = keys->get_key(name);
    if (stored && *stored) return std::move(**stored);
    if (!stored) key_manager_log()->warn("key lookup for {} passed over the secret store: {}", name, stored.error());
  }
  return env_value(env_name_of(name));
}

std::string missing_service_key_error(std::string_view name) {
  const std::string variable = env_name_of(name);
  const char* value = std::getenv(variable.c_str());
  return variable + (value != nullptr && *value == '\0' ? " is empty" : " not set");
}

void migrate_env_secrets(const KeyManager& manager) {
  for (const auto& pair : kMigrations) {
    auto migrated = manager.migrate_from_env(pair.secret, pair.variable);
    if (!migrated) {
      key_manager_log()->warn("keychain migration failed for {}: {}", pair.variable, migrated.error());
    } else if (*migrated) {
      key_manager_log()->info("keychain: migrated {}", pair.variable);
    }
  }
}

pal::PalResult<std::optional<std::string>> KeyManagerStorage::get(std::string_view name) {
  auto value = manager_.get_key(name);
  if (!value) return std::unexpected(pal::PalError::platform(value.error()));
  return *value;
}

pal::PalResult<void> KeyManagerStorage::set(std::string_view name, std::string_view value) {
  if (auto stored = manager_.set_key(name, value); !stored) {
    return std::unexpected(pal::PalError::platform(stored.error()));
  }
  return {};
}

pal::PalResult<void> KeyManagerStorage::remove(std::string_view name) {
  if (auto removed = manager_.delete_key(name); !removed) {
    return std::unexpected(pal::PalError::platform(removed.error()));
  }
  return {};
}

bool KeyManagerStorage::has(std::string_view name) {
  auto value = manager_.get_key(name);
  return value && value->has_value();
}

}  // namespace quil::security

namespace quil::security::cmd {
namespace {

void audit_key_change(db::DbState& db, std::string_view name) {
  auto conn = db.lock();
  if (!conn) return;  // a broken store lock skips the audit; the key is stored
  auto logged = audit::log_audit(**conn, "", audit::AuditAction::SettingsChanged, "api_key", name,
                          std::string_view(R"({"action":"api_key_updated"})"));
  if (!logged) key_manager_log()->warn("audit log failed for API key change: {}", logged.error());
}

}  // namespace

CommandResult get_api_key_status(KeyManagerState& keys, std::string_view name) {
  auto held = keys.lock();
  if (!held) return std::unexpected(held.error().message());
  auto found = (*held)->get_key(name);
  if (!found) return std::unexpected(found.error());
  return OrderedJson(found->has_value());
}

CommandResult set_api_key(KeyManagerState& keys, db::DbState& db, std::string_view name, std::string_view value) {
  auto held = keys.lock();
  if (!held) return std::unexpected(held.error().message());
  if (auto set = (*held)->set_key(name, value); !set) return std::unexpected(set.error());
  audit_key_change(db, name);
  return OrderedJson(nullptr);
}

CommandResult delete_api_key(KeyManagerState& keys, db::DbState& db, std::string_view name) {
  auto held = keys.lock();
  if (!held) return std::unexpected(held.error().message());
  if (auto removed = (*held)->delete_key(name); !removed) return std::unexpected(removed.error());
  if (auto conn = db.lock()) {
    auto logged = audit::log_audit(**conn, "", audit::AuditAction::SettingsChanged, "api_key", name,
                            std::string_view(R"({"action":"api_key_removed"})"));
    if (!logged) key_manager_log()->warn("audit log failed for API key removal: {}", logged.error());
  }
  return OrderedJson(nullptr);
}

CommandResult get_api_key_storage(KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return std::unexpected(held.error().message());
  KeyLocation storage = (*held)->storage();
  OrderedJson out = OrderedJson::object();
  switch (storage.kind) {
    case KeyLocation::Kind::SystemStore: out["store"] = "system"; break;
    case KeyLocation::Kind::File: out["store"] = "file"; break;
    case KeyLocation::Kind::None: out["store"] = "none"; break;
  }
  out["path"] = storage.path ? OrderedJson(storage.path->string()) : OrderedJson(nullptr);
  return out;
}

CommandResult get_device_id(KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return std::unexpected(held.error().message());
  auto id = (*held)->get_or_create_device_id();
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

}  // namespace quil::security::cmd

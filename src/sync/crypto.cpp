#include "sync/crypto.hpp"

#include <mutex>
#include <span>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::sync {
namespace {

std::span<const std::string_view> protected_fields(std::string_view table) {
  static constexpr std::string_view kNotes[] = {"summary", "decisions", "action_items", "open_topics"};
  // The speaker's name is stored encrypted like the text, so it travels so.
  static constexpr std::string_view kSegments[] = {"text", "speaker"};
  if (table == "notes") return kNotes;
  if (table == "segments") return kSegments;
  return {};
}

std::mutex& creation_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::expected<db::EncryptionKey, std::string> load_key(const security::KeyManager& keys) {
  auto stored = keys.get_key(kSyncKeyName);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored || util::trim_white_space(**stored).empty()) return std::unexpected("no sync key on this device");
  return db::EncryptionKey::from_base64(util::trim_white_space(**stored));
}

std::expected<db::EncryptionKey, std::string> load_or_create_key(const security::KeyManager& keys) {
  std::lock_guard guard(creation_lock());
  auto stored = keys.get_key(kSyncKeyName);
  if (!stored) return std::unexpected(stored.error());
  if (*stored && !util::trim_white_space(**stored).empty()) {
    return db::EncryptionKey::from_base64(util::trim_white_space(**stored));
  }
  auto key = db::EncryptionKey::generate();
  if (!key) return std::unexpected(key.error());
  std::string text = key->to_base64();
  auto saved = keys.set_key(kSyncKeyName, text);
  db::wipe_text(text);
  if (!saved) return std::unexpected(saved.error());
  util::logger("quil::sync")->info("device sync: generated a fresh sync key (share it to the other device to pair)");
  return std::move(*key);
}

std::expected<std::string, std::string> encrypt_item(const security::KeyManager& keys, std::string_view table,
                                                     std::string_view payload) {
  const auto fields = protected_fields(table);
  if (fields.empty()) return std::string(payload);
  auto parsed = util::parse_json(payload);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected("encrypt_item parse: " + (parsed ? std::string("not a JSON object") : parsed.error()));
  }
  auto key = load_key(keys);
  if (!key) return std::unexpected(key.error());
  for (std::string_view field : fields) {
    auto it = parsed->find(field);
    if (it == parsed->end() || it->is_null()) continue;
    const std::string plain = it->is_string() ? it->get<std::string>() : compact_json(*it);
    auto sealed = db::encrypt_field(*key, plain);
    if (!sealed) return std::unexpected(sealed.error());
    *it = fmt::format("{}{}.{}", kEncryptedPrefix, sealed->first, sealed->second);
  }
  return compact_json(*parsed);
}

bool decrypt_row(const security::KeyManager& keys, std::string_view table, nlohmann::json& row) {
  const auto fields = protected_fields(table);
  if (fields.empty() || !row.is_object()) return true;
  std::optional<db::EncryptionKey> key;
  bool all_opened = true;
  for (std::string_view field : fields) {
    auto it = row.find(field);
    if (it == row.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (!value.starts_with(kEncryptedPrefix)) continue;
    const std::string_view sealed = std::string_view(value).substr(kEncryptedPrefix.size());
    const size_t dot = sealed.find('.');
    if (dot == std::string_view::npos) {
      util::logger("quil::sync")->warn("device sync: field decrypt failed: {}.{} has no nonce", table, field);
      all_opened = false;
      continue;
    }
    if (!key) {
      auto loaded = load_key(keys);
      if (!loaded) {
        util::logger("quil::sync")->warn("device sync: sync key unavailable for decrypt: {}", loaded.error());
        return false;
      }
      key.emplace(std::move(*loaded));
    }
    auto plain = db::decrypt_field(*key, sealed.substr(0, dot), sealed.substr(dot + 1));
    if (!plain) {
      util::logger("quil::sync")->warn("device sync: field decrypt failed: {}", plain.error());
      all_opened = false;
      continue;
    }
    *it = std::move(*plain);
  }
  return all_opened;
}

std::optional<std::string_view> plain_protected_field(std::string_view table, const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  for (std::string_view field : protected_fields(table)) {
    auto it = row.find(field);
    if (it == row.end() || it->is_null()) continue;
    if (!it->is_string() || !it->get_ref<const std::string&>().starts_with(kEncryptedPrefix)) return field;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> export_sync_key(const security::KeyManager& keys) {
  auto key = load_or_create_key(keys);
  if (!key) return std::unexpected(key.error());
  return key->to_base64();
}

std::expected<void, std::string> import_sync_key(const security::KeyManager& keys, std::string_view text) {
  auto key = db::EncryptionKey::from_base64(util::trim_white_space(text));
  if (!key) return std::unexpected(key.error());
  std::string encoded = key->to_base64();
  auto saved = keys.set_key(kSyncKeyName, encoded);
  db::wipe_text(encoded);
  if (!saved) return std::unexpected(saved.error());
  util::logger("quil::sync")->info("device sync: imported shared sync key");
  return {};
}

}  // namespace quil::sync

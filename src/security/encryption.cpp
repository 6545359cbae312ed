#include "security/encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sqlite3.h>

#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "db/protected_text.hpp"
#include "security/audit.hpp"
#include "security/keychain.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::security {
namespace {

using Bytes = std::vector<unsigned char>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

auto log() { return util::logger("quil::security::encryption"); }

// The reason OpenSSL queued for its last failure, clearing the queue.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Bytes that hold secret material are wiped before their memory is freed.
struct WipedBytes {
  Bytes data;
  ~WipedBytes() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

std::string encode_base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  return out;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Checks that text is canonical standard base64: whole quads, alphabet only,
// at most two "=" and only at the end, no stray bits in the last symbol.
// EVP_DecodeBlock alone is lenient about all of these.
std::expected<size_t, std::string> check_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));
  size_t data_end = text.size() - pad;
  for (size_t i = 0; i < data_end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (base64_value(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  if (pad > 0) {
    auto last = static_cast<unsigned char>(text[data_end - 1]);
    int stray_bits = pad == 1 ? 0x03 : 0x0F;
    if ((base64_value(last) & stray_bits) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, data_end - 1));
    }
  }
  return pad;
}

std::expected<Bytes, std::string> decode_base64(std::string_view text) {
  auto pad = check_canonical_base64(text);
  if (!pad) return std::unexpected(pad.error());
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (written < 0) return std::unexpected(openssl_reason("Invalid input"));
  out.resize(static_cast<size_t>(written) - *pad);
  return out;
}

// A GCM context with the cipher and key set; the nonce comes later.
std::expected<CipherCtx, std::string> gcm_context(const EncryptionKey& key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::unexpected(openssl_reason("cannot allocate cipher context"));
  int ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr, encrypt ? 1 : 0);
  if (ok != 1) return std::unexpected(openssl_reason("cipher set-up failed"));
  return ctx;
}

std::expected<std::string, std::string> seal(EVP_CIPHER_CTX* ctx, const unsigned char* nonce,
                                             std::string_view plaintext) {
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return std::unexpected(openssl_reason("nonce"));
  Bytes out(plaintext.size() + kTagBytes);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(openssl_reason("encryption failed"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) != 1) return std::unexpected(openssl_reason("finalise"));
  size_t body = static_cast<size_t>(len + tail);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + body) != 1) {
    return std::unexpected(openssl_reason("tag"));
  }
  return encode_base64(out.data(), body + kTagBytes);
}

// Decrypts ciphertext-plus-tag; any mismatch of key, data, tag or nonce
// fails the tag check.
std::expected<std::string, std::string> open_sealed(EVP_CIPHER_CTX* ctx, const Bytes& nonce, Bytes& sealed) {
  if (sealed.size() < kTagBytes) return std::unexpected(std::string("ciphertext shorter than its tag"));
  size_t body = sealed.size() - kTagBytes;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return std::unexpected(openssl_reason("nonce"));
  }
  std::string plain(body, '\0');
  int len = 0;
  if (body > 0 && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, sealed.data(),
                                    static_cast<int>(body)) != 1) {
    return std::unexpected(openssl_reason("decryption failed"));
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), sealed.data() + body) != 1 ||
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
    wipe_text(plain);
    ERR_clear_error();
    return std::unexpected(std::string("authentication failed"));
  }
  return plain;
}

constexpr std::string_view kIndexError = "failed to keep encrypted text out of the search indexes: ";

// The protected columns and their nonce columns, in the order every pass
// takes them. These are the only identifiers this module puts into SQL.
struct ProtectedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view nonce;
};

constexpr std::array<ProtectedColumn, 4> kProtectedColumns = {{
    {"segments", "text", "text_nonce"},
    {"dictation_history", "text", "text_nonce"},
    {"notes", "summary", "summary_nonce"},
    {"notes", "action_items", "action_items_nonce"},
}};

std::expected<bool, std::string> has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(fmt::format("PRAGMA table_info({}): {}", table, stmt.error().message()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("column check ({}): {}", table, row.error().message()));
    if (!*row) return false;
    if (auto name = stmt->required_text(1); name && *name == column) return true;
  }
}

const ProtectedColumn* find_protected(std::string_view table, std::string_view column) {
  for (const ProtectedColumn& p : kProtectedColumns) {
    if (p.table == table && p.column == column) return &p;
  }
  return nullptr;
}

// A row's id exactly as stored, so the update matches it whatever its type.
using RowId = std::variant<std::nullptr_t, int64_t, double, std::string, std::vector<unsigned char>>;

struct PlainRow {
  RowId id;
  std::string text;
};

RowId read_id(const db::Statement& stmt, int column) {
  switch (stmt.column_type(column)) {
    case SQLITE_INTEGER: return stmt.column_int(column);
    case SQLITE_FLOAT: return stmt.column_double(column);
    case SQLITE_TEXT: return stmt.column_text(column);
    case SQLITE_BLOB: return stmt.column_blob(column);
    default: return nullptr;
  }
}

void bind_id(db::Statement& stmt, int index, const RowId& id) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
          stmt.bind(index, db::Blob(value));
        } else {
          stmt.bind(index, value);
        }
      },
      id);
}

std::string where_of(const ProtectedColumn& p) { return fmt::format("{}.{}", p.table, p.column); }

// Every row with a value and no nonce, read in full before any update.
std::expected<std::vector<PlainRow>, std::string> select_plain_rows(db::Connection& conn, const ProtectedColumn& p) {
  auto stmt = conn.prepare(
      fmt::format("SELECT id, {1} FROM {0} WHERE {1} IS NOT NULL AND {2} IS NULL", p.table, p.column, p.nonce));
  if (!stmt) {
    return std::unexpected(fmt::format("encrypt_plaintext prepare ({}): {}", where_of(p), stmt.error().message()));
  }
  std::vector<PlainRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(fmt::format("encrypt_plaintext query ({}): {}", where_of(p), row.error().message()));
    }
    if (!*row) return rows;
    auto text = stmt->required_text(1);
    if (!text) continue;  // a value that is not text was never written by the store as text
    rows.push_back({read_id(*stmt, 0), std::move(*text)});
  }
}

std::expected<void, std::string> encrypt_rows(const EncryptionKey& key, db::Connection& conn,
                                              const ProtectedColumn& p, const std::vector<PlainRow>& rows) {
  auto stmt = conn.prepare(fmt::format("UPDATE {} SET {} = ?1, {} = ?2 WHERE id = ?3", p.table, p.column, p.nonce));
  if (!stmt) {
    return std::unexpected(fmt::format("encrypt_plaintext update ({}): {}", where_of(p), stmt.error().message()));
  }
  for (const PlainRow& row : rows) {
    auto sealed = encrypt_field(key, row.text);
    if (!sealed) return std::unexpected(sealed.error());
    stmt->reset();
    stmt->bind(1, sealed->first).bind(2, sealed->second);
    bind_id(*stmt, 3, row.id);
    if (auto done = stmt->run(); !done) {
      return std::unexpected(fmt::format("encrypt_plaintext update ({}): {}", where_of(p), done.error().message()));
    }
  }
  return {};
}

// Steps of enable_encryption that run on the shared connection.
std::expected<void, std::string> encrypt_store(const EncryptionKey& key, db::Connection& conn) {
  if (auto migrated = migrate_encryption_columns(conn); !migrated) return migrated;
  for (const ProtectedColumn& p : kProtectedColumns) {
    if (auto done = encrypt_plaintext_column(key, conn, p.table, p.column); !done) return done;
  }
  if (auto cleared = db::clear_encrypted_minutes_content(conn); !cleared) {
    return std::unexpected(std::string(kIndexError) + cleared.error().message());
  }
  auto set = conn.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES ('encryption_enabled', 'true')");
  if (!set) return std::unexpected("failed to set encryption preference: " + set.error().message());
  auto audited = log_audit(conn, "", AuditAction::SettingsChanged, "encryption", "field_level", R"({"action":"enabled"})");
  if (!audited) log()->warn("audit log failed for encryption enable: {}", audited.error());
  return {};
}

}  // namespace

void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::expected<EncryptionKey, std::string> EncryptionKey::from_base64(std::string_view text) {
  auto decoded = decode_base64(util::trim_white_space(text));
  if (!decoded) return std::unexpected("base64 decode error: " + decoded.error());
  WipedBytes bytes{std::move(*decoded)};
  if (bytes.data.size() != kEncryptionKeyBytes) {
    return std::unexpected(fmt::format("expected {} bytes, got {}", kEncryptionKeyBytes, bytes.data.size()));
  }
  EncryptionKey key;
  std::copy(bytes.data.begin(), bytes.data.end(), key.bytes_.begin());
  return key;
}

std::expected<EncryptionKey, std::string> EncryptionKey::generate() {
  EncryptionKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1) {
    return std::unexpected("random source failed: " + openssl_reason("no entropy"));
  }
  return key;
}

EncryptionKey::EncryptionKey(EncryptionKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

EncryptionKey& EncryptionKey::operator=(EncryptionKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::string EncryptionKey::to_base64() const { return encode_base64(bytes_.data(), bytes_.size()); }

bool EncryptionKey::operator==(const EncryptionKey& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::expected<std::pair<std::string, std::string>, std::string> encrypt_field(const EncryptionKey& key,
                                                                              std::string_view plaintext) {
  auto ctx = gcm_context(key, true);
  if (!ctx) return std::unexpected("invalid encryption key: " + ctx.error());
  std::array<unsigned char, kNonceBytes> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return std::unexpected("field encryption failed: " + openssl_reason("random source failed"));
  }
  auto sealed = seal(ctx->get(), nonce.data(), plaintext);
  if (!sealed) return std::unexpected("field encryption failed: " + sealed.error());
  return std::pair{std::move(*sealed), encode_base64(nonce.data(), nonce.size())};
}

std::expected<std::string, std::string> decrypt_field(const EncryptionKey& key, std::string_view ciphertext_b64,
                                                      std::string_view nonce_b64) {
  auto ctx = gcm_context(key, false);
  if (!ctx) return std::unexpected("invalid decryption key: " + ctx.error());
  auto sealed = decode_base64(ciphertext_b64);
  if (!sealed) return std::unexpected("ciphertext base64 decode error: " + sealed.error());
  auto nonce = decode_base64(nonce_b64);
  if (!nonce) return std::unexpected("nonce base64 decode error: " + nonce.error());
  if (nonce->size() != kNonceBytes) {
    return std::unexpected(fmt::format("nonce must be {} bytes, got {}", kNonceBytes, nonce->size()));
  }
  auto plain = open_sealed(ctx->get(), *nonce, *sealed);
  if (!plain) return std::unexpected("field decryption failed: " + plain.error());
  if (!util::is_valid_utf8(*plain)) {
    wipe_text(*plain);
    return std::unexpected(std::string("decrypted data is not valid UTF-8: invalid byte sequence"));
  }
  return plain;
}

std::expected<std::optional<EncryptionKey>, std::string> load_key_from_keychain(
    const std::shared_ptr<pal::SystemKeychain>& keychain) {
  auto stored = keychain->get(kEncryptionKeyService, kKeychainAccount);
  if (!stored) return std::unexpected("keychain read failed: " + stored.error());
  if (!*stored) return std::optional<EncryptionKey>{};
  auto key = EncryptionKey::from_base64(**stored);
  wipe_text(**stored);
  if (!key) return std::unexpected(key.error());
  return std::optional<EncryptionKey>{std::move(*key)};
}

std::expected<void, std::string> store_key_in_keychain(const EncryptionKey& key,
                                                       const std::shared_ptr<pal::SystemKeychain>& keychain) {
  std::string text = key.to_base64();
  auto stored = keychain->set(kEncryptionKeyService, kKeychainAccount, text);
  wipe_text(text);
  if (!stored) return std::unexpected("keychain store failed: " + stored.error());
  return {};
}

std::expected<EncryptionKey, std::string> get_or_create_key(const std::shared_ptr<pal::SystemKeychain>& keychain) {
  auto loaded = load_key_from_keychain(keychain);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return std::move(**loaded);
  auto key = EncryptionKey::generate();
  if (!key) return std::unexpected(key.error());
  if (auto stored = store_key_in_keychain(*key, keychain); !stored) return std::unexpected(stored.error());
  log()->info("created a new field-encryption key in the system secret store");
  return key;
}

std::expected<void, std::string> migrate_encryption_columns(db::Connection& conn) {
  for (const ProtectedColumn& p : kProtectedColumns) {
    auto present = has_column(conn, p.table, p.nonce);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    if (auto added = conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT;", p.table, p.nonce)); !added) {
      return std::unexpected(fmt::format("failed to add {} to {}: {}", p.nonce, p.table, added.error().message()));
    }
  }
  if (auto migrated = db::migrate_protected_text_index(conn); !migrated) {
    return std::unexpected(std::string(kIndexError) + migrated.error().message());
  }
  if (auto cleared = db::clear_encrypted_minutes_content(conn); !cleared) {
    return std::unexpected(std::string(kIndexError) + cleared.error().message());
  }
  auto seeded = conn.execute("INSERT OR IGNORE INTO preferences (key, value) VALUES ('encryption_enabled', 'false')");
  if (!seeded) return std::unexpected("failed to seed encryption preference: " + seeded.error().message());
  return {};
}

std::expected<void, std::string> encrypt_plaintext_column(const EncryptionKey& key, db::Connection& conn,
                                                          std::string_view table, std::string_view column) {
  const ProtectedColumn* p = find_protected(table, column);
  if (p == nullptr) return std::unexpected(fmt::format("not an encrypted column: {}.{}", table, column));
  auto rows = select_plain_rows(conn, *p);
  if (!rows) return std::unexpected(rows.error());
  return encrypt_rows(key, conn, *p, *rows);
}

std::expected<void, std::string> enable_encryption(EncryptionState& state, db::DbState& db,
                                                   const std::shared_ptr<pal::SystemKeychain>& keychain) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  if (held->get() != nullptr) return {};
  auto key = get_or_create_key(keychain);
  if (!key) return std::unexpected(key.error());
  auto conn = db.lock();
  if (!conn) return std::unexpected(conn.error().message());
  if (auto done = encrypt_store(*key, conn->get()); !done) return done;
  held->get() = std::make_shared<const EncryptionKey>(std::move(*key));
  conn->get().set_field_key(held->get());
  log()->info("field encryption enabled");
  return {};
}

std::shared_ptr<const EncryptionKey> install_field_key(db::Connection& conn, EncryptionKey key) {
  auto shared = std::make_shared<const EncryptionKey>(std::move(key));
  conn.set_field_key(shared);
  return shared;
}

bool encryption_switched_on(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM preferences WHERE key = 'encryption_enabled'");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->required_text(0);
  return value && *value == "true";
}

std::expected<void, std::string> attach_field_key(EncryptionState& state, db::Connection& conn) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  if (held->get() != nullptr) conn.set_field_key(held->get());
  return {};
}

std::expected<bool, std::string> is_encryption_enabled(EncryptionState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  return held->get() != nullptr;
}

}  // namespace quil::security

namespace quil::security::cmd {

CommandResult enable_encryption(EncryptionState& state, db::DbState& db,
                                const std::shared_ptr<pal::SystemKeychain>& keychain) {
  auto done = security::enable_encryption(state, db, keychain);
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

CommandResult is_encryption_enabled(EncryptionState& state) {
  auto enabled = security::is_encryption_enabled(state);
  if (!enabled) return std::unexpected(enabled.error());
  return OrderedJson(*enabled);
}

}  // namespace quil::security::cmd

#include "security/encryption.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "db/protected_text.hpp"
#include "security/audit.hpp"
#include "security/key_manager.hpp"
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

// Values per batch of the encryption pass. Each batch is one transaction
// with the shared connection borrowed, so other commands wait one batch at
// most, and a process killed part-way loses at most that batch's work.
constexpr int64_t kBatchRows = 500;

// A row of preferences that marks an encryption pass as still to be
// finished: set with encryption_enabled, cleared once the file is rewritten.
constexpr std::string_view kPendingKey = "encryption_pending";

using db::ProtectedColumnInfo;

std::string where_of(const ProtectedColumnInfo& p) { return fmt::format("{}.{}", p.table, p.column); }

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

const ProtectedColumnInfo* find_protected(std::string_view table, std::string_view column) {
  for (const ProtectedColumnInfo& p : db::protected_columns()) {
    if (p.table == table && p.column == column) return &p;
  }
  return nullptr;
}

// Whether the migration and the pass take the column on this file.
bool table_present(db::Connection& conn, const ProtectedColumnInfo& p) {
  return !p.table_may_be_missing || db::sqlite_table_exists(conn, p.table);
}

// The values still to encrypt: text with no nonce (a value that is not
// text was never written by the store as text and is passed over).
std::string plain_condition(const ProtectedColumnInfo& p) {
  return fmt::format("{0} IS NOT NULL AND {1} IS NULL AND typeof({0}) = 'text'", p.column, p.nonce);
}

std::expected<int64_t, std::string> count_plain(db::Connection& conn, const ProtectedColumnInfo& p) {
  auto stmt = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE {}", p.table, plain_condition(p)));
  if (!stmt) {
    return std::unexpected(fmt::format("encrypt_plaintext prepare ({}): {}", where_of(p), stmt.error().message()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("encrypt_plaintext query ({}): {}", where_of(p), row.error().message()));
  return *row ? stmt->column_int(0) : 0;
}

struct PlainRow {
  int64_t rowid = 0;
  std::string text;
};

// Up to kBatchRows plain values after the given rowid, read in full before
// any of them is updated.
std::expected<std::vector<PlainRow>, std::string> select_plain_rows(db::Connection& conn, const ProtectedColumnInfo& p,
                                                                    int64_t after) {
  auto stmt = conn.prepare(fmt::format("SELECT rowid, {} FROM {} WHERE rowid > ?1 AND {} ORDER BY rowid LIMIT ?2",
                                       p.column, p.table, plain_condition(p)));
  if (!stmt) {
    return std::unexpected(fmt::format("encrypt_plaintext prepare ({}): {}", where_of(p), stmt.error().message()));
  }
  stmt->bind_all(after, kBatchRows);
  std::vector<PlainRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(fmt::format("encrypt_plaintext query ({}): {}", where_of(p), row.error().message()));
    }
    if (!*row) return rows;
    rows.push_back({stmt->column_int(0), stmt->column_text(1)});
  }
}

struct Batch {
  int64_t encrypted = 0;
  int64_t last_rowid = 0;
  bool more = true;  // a full batch: there may be more after last_rowid
};

// One batch of a column, in one transaction of its own.
std::expected<Batch, std::string> encrypt_batch(const EncryptionKey& key, db::Connection& conn,
                                                const ProtectedColumnInfo& p, int64_t after) {
  auto update_error = [&](const db::DbError& e) {
    return std::unexpected(fmt::format("encrypt_plaintext update ({}): {}", where_of(p), e.message()));
  };
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return update_error(tx.error());
  auto rows = select_plain_rows(conn, p, after);
  if (!rows) return std::unexpected(rows.error());
  auto update = conn.prepare(fmt::format("UPDATE {} SET {} = ?1, {} = ?2 WHERE rowid = ?3", p.table, p.column, p.nonce));
  if (!update) return update_error(update.error());
  Batch batch{.encrypted = 0, .last_rowid = after, .more = static_cast<int64_t>(rows->size()) == kBatchRows};
  for (PlainRow& row : *rows) {
    auto sealed = encrypt_field(key, row.text);
    wipe_text(row.text);
    if (!sealed) return std::unexpected(sealed.error());
    update->reset();
    update->bind_all(sealed->first, sealed->second, row.rowid);
    if (auto done = update->run(); !done) return update_error(done.error());
    ++batch.encrypted;
    batch.last_rowid = row.rowid;
  }
  if (auto committed = tx->commit(); !committed) return update_error(committed.error());
  return batch;
}

std::expected<void, std::string> as_text_error(db::Result<void> done, std::string_view context) {
  if (!done) return std::unexpected(std::string(context) + done.error().message());
  return {};
}

// Switches encryption on and marks the pass pending, together.
std::expected<void, std::string> mark_switched_on(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected("failed to set encryption preference: " + tx.error().message());
  for (std::string_view key : {std::string_view("encryption_enabled"), kPendingKey}) {
    auto set = conn.execute("INSERT OR REPLACE INTO preferences (key, value) VALUES (?1, 'true')", key);
    if (!set) return std::unexpected("failed to set encryption preference: " + set.error().message());
  }
  return as_text_error(tx->commit(), "failed to set encryption preference: ");
}

bool pending_marked(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM preferences WHERE key = ?1");
  if (!stmt) return false;
  stmt->bind(1, kPendingKey);
  auto row = stmt->step();
  return row && *row;
}

// Ciphertext in the columns older builds encrypted, which switched the
// preference on only after their whole pass.
bool older_pass_interrupted(db::Connection& conn) {
  for (const ProtectedColumnInfo& p : db::protected_columns().first(4)) {
    auto present = has_column(conn, p.table, p.nonce);
    if (!present || !*present) continue;
    auto stmt = conn.prepare(fmt::format("SELECT 1 FROM {} WHERE {} IS NOT NULL LIMIT 1", p.table, p.nonce));
    if (!stmt) continue;
    if (auto row = stmt->step(); row && *row) return true;
  }
  return false;
}

// The key enable_encryption turns encryption on with: the stored one, or a
// new one stored first -- unless encryption is already on, when only the
// stored key can open what is encrypted.
std::expected<EncryptionKey, std::string> key_for_enabling(bool switched_on,
                                                           const std::shared_ptr<pal::SecretStore>& secret_store) {
  if (!switched_on) return get_or_create_key(secret_store);
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("the field-encryption key is not in the system secret store"));
  return std::move(**loaded);
}

// Step 2 of enable_encryption, on the shared connection, once the key is
// at hand (fetched without holding the connection: the secret store may
// wait for the user to unlock it).
std::expected<std::shared_ptr<const EncryptionKey>, std::string> switch_on(db::Connection& conn, EncryptionKey key,
                                                                         bool was_on) {
  if (auto migrated = migrate_encryption_columns(conn); !migrated) return std::unexpected(migrated.error());
  if (auto marked = mark_switched_on(conn); !marked) return std::unexpected(marked.error());
  auto shared = install_field_key(conn, std::move(key));
  if (!was_on) {
    auto audited = log_audit(conn, "", AuditAction::SettingsChanged, "encryption", "field_level", R"({"action":"enabled"})");
    if (!audited) log()->warn("audit log failed for encryption enable: {}", audited.error());
  }
  return shared;
}

// The end of a pass: no index, free page or log frame keeps what was plain.
std::expected<void, std::string> finish_pass(db::Connection& conn) {
  if (auto done = db::rebuild_indexes_without_encrypted_text(conn); !done) {
    return std::unexpected(std::string(kIndexError) + done.error().message());
  }
  if (auto done = db::rewrite_store_file(conn); !done) {
    return std::unexpected("failed to rewrite the store file: " + done.error().message());
  }
  auto cleared = conn.execute("DELETE FROM preferences WHERE key = ?1", kPendingKey);
  if (!cleared) return std::unexpected("failed to clear the encryption pass mark: " + cleared.error().message());
  return {};
}

// Runs f on the shared connection, borrowed for this one step.
template <class F>
auto on_store(db::DbState& db, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  auto held = db.lock();
  if (!held) return std::unexpected(held.error().message());
  return f(**held);
}

struct PassPlan {
  std::vector<const ProtectedColumnInfo*> columns;  // those with plain values
  int64_t total = 0;
  bool marked = false;
};

std::expected<PassPlan, std::string> plan_pass(db::Connection& conn) {
  PassPlan plan;
  for (const ProtectedColumnInfo& p : db::protected_columns()) {
    if (!table_present(conn, p)) continue;
    auto plain = count_plain(conn, p);
    if (!plain) return std::unexpected(plain.error());
    plan.total += *plain;
    if (*plain > 0) plan.columns.push_back(&p);
  }
  plan.marked = pending_marked(conn);
  return plan;
}

using Report = std::function<void(EncryptionProgress)>;

// Encrypts what is still plain, batch by batch, then finishes the pass.
// Does nothing when nothing is plain and no pass is marked pending.
std::expected<void, std::string> run_pass(db::DbState& db, const EncryptionKey& key, const Report& report) {
  auto plan = on_store(db, plan_pass);
  if (!plan) return std::unexpected(plan.error());
  if (plan->total == 0 && !plan->marked) return {};
  int64_t done = 0;
  report({.phase = "encrypting", .done = 0, .total = plan->total});
  for (const ProtectedColumnInfo* p : plan->columns) {
    for (Batch batch; batch.more;) {
      auto next = on_store(db, [&](db::Connection& conn) { return encrypt_batch(key, conn, *p, batch.last_rowid); });
      if (!next) return std::unexpected(next.error());
      batch = *next;
      done += batch.encrypted;
      // Rows written plain after the count (none through a keyed connection) still count.
      plan->total = std::max(plan->total, done);
      if (batch.encrypted > 0) report({.phase = "encrypting", .done = done, .total = plan->total});
    }
  }
  report({.phase = "compacting", .done = done, .total = plan->total});
  return on_store(db, finish_pass);
}

// Runs a pass for the state, which the caller marked running: keeps its
// progress, clears running (and pending on success) at the end, and
// reports the end when the pass did anything.
std::expected<void, std::string> run_pass_for(EncryptionState& state, db::DbState& db, const EncryptionKey& key,
                                              const EncryptionProgressFn& progress) {
  bool reported = false;
  EncryptionProgress last;
  auto report = [&](EncryptionProgress step) {
    if (auto held = state.lock()) {
      (*held)->done = step.done;
      (*held)->total = step.total;
    }
    reported = true;
    last = step;
    if (progress) progress(step);
  };
  auto result = run_pass(db, key, report);
  if (auto held = state.lock()) {
    (*held)->running = false;
    (*held)->pending = !result.has_value();
  }
  if (!result) {
    log()->error("field encryption pass failed: {}", result.error());
    if (progress) progress({.phase = "failed", .done = last.done, .total = last.total, .error = result.error()});
  } else if (reported) {
    log()->info("field encryption pass finished: {} values encrypted", last.done);
    if (progress) progress({.phase = "finished", .done = last.done, .total = last.total});
  }
  return result;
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

std::expected<std::optional<EncryptionKey>, std::string> load_key_from_secret_store(
    const std::shared_ptr<pal::SecretStore>& secret_store) {
  auto stored = secret_store->get(kEncryptionKeyService, kSecretStoreAccount);
  if (!stored) return std::unexpected("keychain read failed: " + stored.error());
  if (!*stored) return std::optional<EncryptionKey>{};
  auto key = EncryptionKey::from_base64(**stored);
  wipe_text(**stored);
  if (!key) return std::unexpected(key.error());
  return std::optional<EncryptionKey>{std::move(*key)};
}

std::expected<void, std::string> store_key_in_secret_store(const EncryptionKey& key,
                                                       const std::shared_ptr<pal::SecretStore>& secret_store) {
  std::string text = key.to_base64();
  auto stored = secret_store->set(kEncryptionKeyService, kSecretStoreAccount, text);
  wipe_text(text);
  if (!stored) return std::unexpected("keychain store failed: " + stored.error());
  return {};
}

std::expected<EncryptionKey, std::string> get_or_create_key(const std::shared_ptr<pal::SecretStore>& secret_store) {
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return std::move(**loaded);
  auto key = EncryptionKey::generate();
  if (!key) return std::unexpected(key.error());
  if (auto stored = store_key_in_secret_store(*key, secret_store); !stored) return std::unexpected(stored.error());
  log()->info("created a new field-encryption key in the system secret store");
  return key;
}

std::expected<void, std::string> migrate_encryption_columns(db::Connection& conn) {
  for (const ProtectedColumnInfo& p : db::protected_columns()) {
    if (!table_present(conn, p)) continue;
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
  const ProtectedColumnInfo* p = find_protected(table, column);
  if (p == nullptr) return std::unexpected(fmt::format("not an encrypted column: {}.{}", table, column));
  for (Batch batch; batch.more;) {
    auto next = encrypt_batch(key, conn, *p, batch.last_rowid);
    if (!next) return std::unexpected(next.error());
    batch = *next;
  }
  return {};
}

OrderedJson to_json(const EncryptionProgress& progress) {
  OrderedJson out = {{"phase", progress.phase}, {"done", progress.done}, {"total", progress.total}};
  if (progress.phase == "failed") out["error"] = progress.error;
  return out;
}

FieldEncryption load_field_encryption(db::Connection& conn, const std::shared_ptr<pal::SecretStore>& secret_store) {
  FieldEncryption out;
  bool on = db::encryption_switched_on(conn);
  if (!on && older_pass_interrupted(conn)) {
    log()->warn("field encryption was stopped part-way through being turned on; switching it on to finish it");
    auto marked = mark_switched_on(conn);
    if (!marked) log()->error("failed to switch field encryption on: {}", marked.error());
    on = marked.has_value();
  }
  if (!on) return out;
  auto loaded = load_key_from_secret_store(secret_store);
  if (!loaded) {
    log()->error("failed to load encryption key from Keychain: {}", loaded.error());
  } else if (!*loaded) {
    log()->warn("field encryption is on but its key is not in the system secret store");
  } else {
    out.key = install_field_key(conn, std::move(**loaded));
    out.pending = true;  // finish_encryption completes whatever is still plain
    return out;
  }
  out.key_missing = true;
  return out;
}

std::expected<void, std::string> enable_encryption(EncryptionState& state, db::DbState& db,
                                                   const std::shared_ptr<pal::SecretStore>& secret_store,
                                                   const EncryptionProgressFn& progress) {
  std::shared_ptr<const EncryptionKey> key;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(held.error().message());
    FieldEncryption& s = **held;
    if (s.running) return std::unexpected(std::string("field encryption is already being turned on"));
    if (s.key && !s.pending) return {};
    key = s.key;
    if (!key) {
      auto was_on = on_store(db, [](db::Connection& conn) -> std::expected<bool, std::string> {
        return db::encryption_switched_on(conn);
      });
      if (!was_on) return std::unexpected(was_on.error());
      auto created = key_for_enabling(*was_on, secret_store);
      if (!created) return std::unexpected(created.error());
      auto switched = on_store(db, [&](db::Connection& conn) { return switch_on(conn, std::move(*created), *was_on); });
      if (!switched) return std::unexpected(switched.error());
      key = std::move(*switched);
      log()->info("field encryption switched on; encrypting the stored text");
    }
    s = FieldEncryption{.key = key, .key_missing = false, .pending = true, .running = true};
  }
  return run_pass_for(state, db, *key, progress);
}

std::expected<void, std::string> finish_encryption(EncryptionState& state, db::DbState& db,
                                                   const EncryptionProgressFn& progress) {
  std::shared_ptr<const EncryptionKey> key;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(held.error().message());
    FieldEncryption& s = **held;
    if (!s.key || !s.pending || s.running) return {};
    s.running = true;
    s.done = s.total = 0;
    key = s.key;
  }
  return run_pass_for(state, db, *key, progress);
}

std::shared_ptr<const EncryptionKey> install_field_key(db::Connection& conn, EncryptionKey key) {
  auto shared = std::make_shared<const EncryptionKey>(std::move(key));
  conn.set_field_key(shared);
  return shared;
}

std::expected<void, std::string> attach_field_key(EncryptionState& state, db::Connection& conn) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  if ((*held)->key != nullptr) conn.set_field_key((*held)->key);
  return {};
}

std::expected<bool, std::string> is_encryption_enabled(EncryptionState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  return (*held)->key != nullptr;
}

}  // namespace quil::security

namespace quil::security::cmd {

CommandResult enable_encryption(EncryptionState& state, db::DbState& db,
                                const std::shared_ptr<pal::SecretStore>& secret_store,
                                const EncryptionProgressFn& progress) {
  auto done = security::enable_encryption(state, db, secret_store, progress);
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

CommandResult is_encryption_enabled(EncryptionState& state) {
  auto enabled = security::is_encryption_enabled(state);
  if (!enabled) return std::unexpected(enabled.error());
  return OrderedJson(*enabled);
}

CommandResult get_encryption_status(EncryptionState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  const FieldEncryption& s = **held;
  return OrderedJson{{"enabled", s.key != nullptr}, {"key_missing", s.key_missing}, {"encrypting", s.running},
                     {"done", s.done}, {"total", s.total}};
}

}  // namespace quil::security::cmd

#include "db/field_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::db {
namespace {

using Bytes = std::vector<unsigned char>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;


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
  return util::base64_encode(std::span<const uint8_t>(data, size));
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

}  // namespace

void wipe_text(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::expected<EncryptionKey, std::string> EncryptionKey::from_base64(std::string_view text) {
  auto decoded = util::base64_decode(util::trim_white_space(text));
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
  auto sealed = util::base64_decode(ciphertext_b64);
  if (!sealed) return std::unexpected("ciphertext base64 decode error: " + sealed.error());
  auto nonce = util::base64_decode(nonce_b64);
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

}  // namespace quil::db

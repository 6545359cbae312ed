// Packs plain values, texts and arrays of plain values into one byte string
// and reads them back, for copies a process keeps in memory and another
// process reads from a blob: lengths are 64-bit, values in this machine's
// byte order (a blob is read only by the build that wrote it: the reader
// checks a format mark first). Reading past the end, or a length beyond
// what is left, fails the reader for good instead of reading out of bounds.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quil::util {

class BytePacker {
 public:
  template <typename T>
    requires std::is_trivially_copyable_v<T>
  void value(const T& v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(std::string_view s) {
    value(static_cast<uint64_t>(s.size()));
    out_.append(s);
  }
  void optional_text(const std::optional<std::string>& s) {
    value(static_cast<uint8_t>(s.has_value()));
    if (s) text(*s);
  }
  template <typename T>
    requires std::is_trivially_copyable_v<T>
  void array(const std::vector<T>& items) {
    value(static_cast<uint64_t>(items.size()));
    out_.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : left_(bytes) {}

  template <typename T>
    requires std::is_trivially_copyable_v<T>
  T value() {
    T v{};
    if (take(sizeof v)) std::memcpy(&v, taken_.data(), sizeof v);
    return v;
  }
  std::string_view text() {
    const auto size = value<uint64_t>();
    return take(size) ? taken_ : std::string_view();
  }
  std::optional<std::string> optional_text() {
    if (value<uint8_t>() == 0) return std::nullopt;
    return std::string(text());
  }
  template <typename T>
    requires std::is_trivially_copyable_v<T>
  std::vector<T> array() {
    const auto size = value<uint64_t>();
    std::vector<T> items;
    if (!ok_ || size > left_.size() / sizeof(T) || !take(size * sizeof(T))) {
      ok_ = false;
      return items;
    }
    items.resize(size);
    std::memcpy(items.data(), taken_.data(), taken_.size());
    return items;
  }
  // Whether every read so far found its bytes.
  bool ok() const { return ok_; }
  // ok() and nothing left over.
  bool done() const { return ok_ && left_.empty(); }

 private:
  bool take(uint64_t n) {
    if (!ok_ || n > left_.size()) {
      ok_ = false;
      taken_ = {};
      return false;
    }
    taken_ = left_.substr(0, n);
    left_.remove_prefix(n);
    return true;
  }

  std::string_view left_;
  std::string_view taken_;
  bool ok_ = true;
};

}  // namespace quil::util

#include "benchmark/analysis_cache.hpp"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "db/sqlite.hpp"
#include "util/hex.hpp"

namespace quil::benchmark {

std::string query_hash(std::string_view a, std::string_view b) {
  std::string text;
  text.reserve(a.size() + b.size() + 1);
  text.append(a).append("|").append(b);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return util::hex_encode(std::span<const uint8_t>(digest));
}

std::expected<std::optional<std::string>, std::string> get_cached_analysis(const std::string& db_path,
                                                                           std::string_view target_ip_id,
                                                                           std::string_view key) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("get_cached_analysis: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("get_cached_analysis: ensure_tables failed: " + made.error());
  auto stmt = conn->prepare(
      "SELECT analysis_json FROM benchmark_analysis_cache WHERE target_ip_id = ?1 AND query_hash = ?2"
      " AND expires_at > datetime('now') ORDER BY created_at DESC LIMIT 1");
  if (!stmt) return std::unexpected("get_cached_analysis: prepare failed: " + stmt.error().message());
  stmt->bind(1, target_ip_id).bind(2, key);
  auto row = stmt->step();
  if (!row) return std::unexpected("get_cached_analysis: next failed: " + row.error().message());
  if (!*row) return std::optional<std::string>();
  auto json = stmt->required_text(0);
  if (!json) return std::unexpected("get_cached_analysis: get failed: " + json.error().message());
  return std::optional<std::string>(std::move(*json));
}

std::expected<void, std::string> save_cached_analysis(const std::string& db_path, std::string_view target_ip_id,
                                                      std::string_view key, std::string_view json,
                                                      int64_t lifetime_hours) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("save_cached_analysis: open DB failed: " + conn.error().message());
  if (auto made = ensure_tables(*conn); !made) return std::unexpected("save_cached_analysis: ensure_tables failed: " + made.error());
  // The lifetime is an integer of ours, the only value written into the text.
  auto saved = conn->execute(
      fmt::format("INSERT OR REPLACE INTO benchmark_analysis_cache (target_ip_id, query_hash, analysis_json, expires_at)"
                  " VALUES (?1, ?2, ?3, datetime('now', '+{} hours'))",
                  lifetime_hours),
      target_ip_id, key, json);
  if (!saved) return std::unexpected("save_cached_analysis: insert failed: " + saved.error().message());
  return {};
}

}  // namespace quil::benchmark

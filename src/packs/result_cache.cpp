#include "packs/result_cache.hpp"

#include <bit>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "packs/canonical_json.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quil::packs {
namespace {

// Read-write on an existing file only: a wrong path never leaves an empty
// store behind.
constexpr int kCacheOpenFlags = 0x00000002 | 0x00000040 | 0x00008000;

std::shared_ptr<spdlog::logger> cache_log() { return util::logger("quil::packs::result_cache"); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t sip_load_le(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

// One run of a key that other calls of the same key wait for.
struct Flight {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<PackOutcome> outcome;
};

std::mutex flights_mutex;
std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights;

PackOutcome run_and_store(const std::filesystem::path& db_path, std::string_view key, std::string_view user_id,
                          std::string_view pack, const PackAction& action, const std::function<PackOutcome()>& run) {
  PackOutcome outcome = std::unexpected(PackError::storage("pack ended without an answer"));
  try {
    outcome = run();
  } catch (const std::exception& e) {
    outcome = std::unexpected(PackError::storage(std::string("pack failed: ") + e.what()));
  }
  if (outcome) {
    if (auto written = write_cache(db_path, key, user_id, pack, action.name, *outcome); !written) {
      cache_log()->warn("pack_result_cache write failed: {}", written.error());
    }
  }
  return outcome;
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(sip_load_le(p + i, 8));
  s.compress(sip_load_le(p + i, n - i) | (static_cast<uint64_t>(n & 0xff) << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string cache_key(std::string_view user_id, std::string_view pack, const PackAction& action) {
  std::string joined = fmt::format("{}|{}|{}|{}", user_id, pack, action.name, canonical_json::text(action.params));
  joined.push_back(static_cast<char>(0xff));
  return fmt::format("{:016x}", siphash13(joined));
}

int64_t cache_now() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  return now < 0 ? 0 : now;
}

std::optional<PackResult> read_cache(const std::filesystem::path& db_path, std::string_view key, int64_t lifetime_sec,
                                     int64_t now_sec) {
  auto conn = db::Connection::open(db_path.string(), kCacheOpenFlags);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(
      "SELECT data_json, estimated_cost_jpy, used_tier, used_model, cached_at "
      "FROM pack_result_cache WHERE cache_key = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  std::string data_json, tier;
  double cost = 0;
  std::optional<std::string> model;
  int64_t cached_at = 0;
  if (!db::read_row(*stmt, data_json, cost, tier, model, cached_at)) return std::nullopt;
  if (now_sec - cached_at > lifetime_sec) return std::nullopt;
  auto data = util::parse_json(data_json);
  if (!data) return std::nullopt;
  return PackResult{std::move(*data), cost, std::move(tier), std::move(model)};
}

std::expected<void, std::string> write_cache(const std::filesystem::path& db_path, std::string_view key,
                                             std::string_view user_id, std::string_view pack, std::string_view action,
                                             const PackResult& result, int64_t now_sec) {
  auto conn = db::Connection::open(db_path.string(), kCacheOpenFlags);
  if (!conn) return std::unexpected("open: " + conn.error().message());
  std::string data_json;
  try {
    data_json = result.data.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("serialize: ") + e.what());
  }
  auto done = conn->execute(
      "INSERT INTO pack_result_cache (cache_key, user_id, pack, action, data_json, estimated_cost_jpy, used_tier, "
      "used_model, cached_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(cache_key) DO UPDATE SET data_json = excluded.data_json, "
      "estimated_cost_jpy = excluded.estimated_cost_jpy, used_tier = excluded.used_tier, "
      "used_model = excluded.used_model, cached_at = excluded.cached_at",
      key, user_id, pack, action, data_json, result.estimated_cost_jpy, result.used_tier, result.used_model, now_sec);
  if (!done) return std::unexpected("upsert: " + done.error().message());
  return {};
}

PackOutcome cached_execute(const std::filesystem::path& db_path, std::string_view user_id, std::string_view pack,
                           const PackAction& action, std::optional<int64_t> lifetime_sec, bool bypass,
                           const std::function<PackOutcome()>& run) {
  const int64_t lifetime = lifetime_sec.value_or(kCacheLifetimeSec);
  const std::string key = cache_key(user_id, pack, action);
  if (!bypass) {
    if (auto hit = read_cache(db_path, key, lifetime)) {
      cache_log()->info("pack_result_cache HIT user={} pack={} action={}", user_id, pack, action.name);
      return std::move(*hit);
    }
  }
  const std::string flight_key = db_path.string() + '\n' + key;
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mutex);
    auto found = flights.find(flight_key);
    if (found != flights.end()) {
      flight = found->second;
    } else {
      flight = std::make_shared<Flight>();
      flights.emplace(flight_key, flight);
      leader = true;
    }
  }
  if (!leader) {
    std::unique_lock lock(flight->mutex);
    flight->finished.wait(lock, [&] { return flight->outcome.has_value(); });
    return *flight->outcome;
  }
  PackOutcome outcome = run_and_store(db_path, key, user_id, pack, action, run);
  {
    std::lock_guard lock(flights_mutex);
    flights.erase(flight_key);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = outcome;
  }
  flight->finished.notify_all();
  return outcome;
}

}  // namespace quil::packs

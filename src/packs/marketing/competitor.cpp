// competitor_research: a competitor's pages compared with their last
// snapshots; the model names the most relevant change of each changed page.
#include "packs/marketing/competitor.hpp"

#include <iconv.h>

#include <array>
#include <bit>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "http/outbound_guard.hpp"
#include "packs/marketing/actions.hpp"
#include "packs/marketing/frame.hpp"
#include "util/html_text.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kCompetitorSystemPrompt =
    "あなたは競合分析アナリスト。提示された 旧 / 新 ページから・price / pricing / 料金・feature / 新機能 / 廃止・messaging / 訴求変更のいずれかに該当する変化を 1 件だけ抽出して JSON で返す。捏造禁止。違いが微小なら type=\"minor\", severity=\"low\" を返す。フォーマット: {\"change_type\": \"pricing|feature|messaging|minor\", \"severity\": \"high|medium|low\", \"summary\": \"...\", \"quote_old\": \"...\", \"quote_new\": \"...\"}";

constexpr std::array<FieldSpec, 2> kCompetitorParams = {{
    {"competitor_name", FieldKind::Text},
    {"urls", FieldKind::TextList},
}};

constexpr std::array<FieldSpec, 6> kCompetitorChangeFields = {{
    {"url", FieldKind::Text},
    {"change_type", FieldKind::Text},
    {"severity", FieldKind::Text},
    {"summary", FieldKind::Text},
    {"quote_old", FieldKind::Text},
    {"quote_new", FieldKind::Text},
}};
constexpr RecordSchema kCompetitorChange{"struct CompetitorChange", kCompetitorChangeFields};

constexpr size_t kCompetitorMaxUrls = 8;
constexpr size_t kCompetitorSampleChars = 12000;
constexpr size_t kCompetitorSampleHalf = 6000;
constexpr size_t kCompetitorFallbackChars = 280;

// Unicode White_Space: RE2's \s is only ASCII blanks without \v.
const RE2& competitor_white_space_runs() {
  static const RE2 re("[\\s\\x{0B}\\x{85}\\p{Z}]+");
  return re;
}

uint64_t competitor_sip_rotl(uint64_t x, int b) { return std::rotl(x, b); }

struct CompetitorSipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = competitor_sip_rotl(v1, 13);
    v1 ^= v0;
    v0 = competitor_sip_rotl(v0, 32);
    v2 += v3;
    v3 = competitor_sip_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = competitor_sip_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = competitor_sip_rotl(v1, 17);
    v1 ^= v2;
    v2 = competitor_sip_rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The charset a Content-Type names, lower-cased; empty when none.
std::string competitor_charset_of(std::string_view content_type) {
  const std::string lower = util::ascii_lower(content_type);
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = util::trim_ascii(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(util::trim_ascii(value));
}

std::optional<std::string> competitor_convert_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 8192> buffer{};
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    const size_t done = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (done != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An undecodable or cut-off sequence: one byte becomes U+FFFD.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

std::string competitor_now_text() {
  return util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

struct CompetitorSnapshot {
  std::string hash;
  std::string text;
};

struct CompetitorPageRow {
  std::string_view user_id;
  std::string_view competitor;
  std::string_view url;
};

std::expected<std::optional<CompetitorSnapshot>, PackError> competitor_previous_snapshot(const PackContext& context, const CompetitorPageRow& page) {
  auto conn = open_db_for_writing(context);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(
      "SELECT content_hash, content_text FROM competitor_snapshots\n"
      "                 WHERE user_id = ?1 AND competitor_name = ?2 AND url = ?3\n"
      "                 ORDER BY captured_at DESC LIMIT 1");
  if (!stmt) return std::unexpected(storage_failure("prepare", stmt.error()));
  stmt->bind_all(page.user_id, page.competitor, page.url);
  auto row = stmt->step();
  if (!row) return std::unexpected(storage_failure("query", row.error()));
  if (!*row) return std::optional<CompetitorSnapshot>();
  db::RowReader r(*stmt);
  CompetitorSnapshot found{r.text(0), r.text(1)};
  if (r.failed()) return std::unexpected(storage_failure("query", r.error()));
  return std::optional<CompetitorSnapshot>(std::move(found));
}

std::expected<void, PackError> competitor_insert_snapshot(const PackContext& context, const CompetitorPageRow& page, std::string_view hash,
                                               std::string_view text, std::string_view captured_at) {
  auto conn = open_db_for_writing(context);
  if (!conn) return std::unexpected(conn.error());
  auto stmt = conn->prepare(
      "INSERT INTO competitor_snapshots (user_id, competitor_name, url, content_hash, content_text, captured_at)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return std::unexpected(storage_failure("insert snapshot", stmt.error()));
  stmt->bind_all(page.user_id, page.competitor, page.url, hash, text, captured_at);
  if (auto done = stmt->step(); !done) return std::unexpected(storage_failure("insert snapshot", done.error()));
  return {};
}

nlohmann::json competitor_fallback_change(std::string_view url, std::string_view cleaned) {
  return {{"url", url},
          {"change_type", "minor"},
          {"severity", "low"},
          {"summary", util::utf8_truncate(cleaned, kCompetitorFallbackChars)},
          {"quote_old", ""},
          {"quote_new", ""}};
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // References stay as written, so a page reads as it did before and only
  // a real change of its text moves its fingerprint.
  std::string text = util::html_shown_text(html, util::CharacterReferences::kKeep);
  RE2::GlobalReplace(&text, competitor_white_space_runs(), " ");
  return std::string(util::trim_white_space(text));
}

std::string hash_text(std::string_view text) {
  CompetitorSipState s;
  std::string data(text);
  data.push_back(static_cast<char>(0xFF));
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<size_t>(k)]);
    s.block(m);
  }
  uint64_t last = static_cast<uint64_t>(data.size() & 0xFF) << 56;
  for (size_t k = 0; whole + k < data.size(); ++k) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(data[whole + k])) << (8 * k);
  }
  s.block(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return fmt::format("{:016x}", s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

std::string sample(std::string_view text) {
  const size_t length = util::utf8_length(text);
  if (length <= kCompetitorSampleChars) return std::string(text);
  const std::string head = util::utf8_truncate(text, kCompetitorSampleHalf);
  // The last kCompetitorSampleHalf characters start after length - kCompetitorSampleHalf of them.
  const std::string lead = util::utf8_truncate(text, length - kCompetitorSampleHalf);
  return head + "\n... [truncated] ...\n" + std::string(text.substr(lead.size()));
}

std::string add_url_to_json(std::string_view reply, std::string_view url) {
  const size_t brace = reply.find('{');
  if (brace == std::string_view::npos) return std::string(reply);
  return std::string(reply.substr(0, brace + 1)) + "\"url\":" + nlohmann::json(std::string(url)).dump() + "," +
         std::string(reply.substr(brace + 1));
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  const std::string charset = competitor_charset_of(content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto converted = competitor_convert_to_utf8(body, charset)) return std::move(*converted);
  }
  return util::utf8_sanitize(body);
}

std::expected<FetchedPage, std::string> fetch_page(const http::Client& client, std::string_view url) {
  auto reply = http::guarded_get(client, url, {{"User-Agent", "Quil/competitor-research"}}, kMaxPageBytes);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->response.success()) return std::unexpected(fmt::format("HTTP {}", reply->response.status));
  const std::string type = reply->response.header("Content-Type").value_or("");
  return FetchedPage{decode_body(reply->response.body, type)};
}

PackOutcome competitor_research(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kCompetitorParams}, "{competitor_name, urls[]}");
  if (!params) return std::unexpected(params.error());
  const std::string& competitor = (*params)["competitor_name"].get_ref<const std::string&>();
  std::vector<std::string> urls = (*params)["urls"].get<std::vector<std::string>>();
  if (urls.empty()) return std::unexpected(PackError::invalid_params("urls cannot be empty"));
  if (urls.size() > kCompetitorMaxUrls) urls.resize(kCompetitorMaxUrls);

  auto client = http::Client::build(kPageTimeoutSecs);
  if (!client) return std::unexpected(PackError::storage("http client: " + client.error().message()));
  const std::string captured_at = competitor_now_text();
  auto log = util::logger("quil::packs");

  nlohmann::json changes = nlohmann::json::array();
  uint32_t baseline = 0;
  std::optional<std::string> model;
  for (const std::string& url : urls) {
    auto page = fetch_page(*client, url);
    if (!page) {
      log->warn("competitor fetch failed {}: {}", url, page.error());
      continue;
    }
    const std::string text = html_to_text(page->text);
    const std::string hash = hash_text(text);
    const CompetitorPageRow row{context.user_id, competitor, url};
    auto previous = competitor_previous_snapshot(context, row);
    if (!previous) return std::unexpected(previous.error());
    if (*previous && (*previous)->hash != hash) {
      // The snapshot is written only once the change is told, so a change
      // whose model call failed is offered again on the next run.
      auto provider = choose_provider(context, Tier::Standard, WhenNoProvider::NoStandardTier);
      if (!provider) return std::unexpected(provider.error());
      const PromptFence fence;
      const std::string user = fence.header() + "URL: " + url + "\n\n=== 旧 ===\n" +
                               fence.fence("OLD_PAGE", sample((*previous)->text)) + "\n=== 新 ===\n" +
                               fence.fence("NEW_PAGE", sample(text));
      auto reply = generate(*provider, kCompetitorSystemPrompt, user, 600);
      if (!reply) {
        // The provider's own words, without the pack's "llm: ".
        log->warn("competitor LLM diff failed {}: {}", url, reply.error().llm.message());
        continue;
      }
      model = provider->model;
      const std::string cleaned = strip_code_fences(*reply);
      auto change = read_record_text(add_url_to_json(cleaned, url), kCompetitorChange);
      changes.push_back(change ? std::move(*change) : competitor_fallback_change(url, cleaned));
    }
    if (!*previous) ++baseline;
    if (auto stored = competitor_insert_snapshot(context, row, hash, text, captured_at); !stored) {
      return std::unexpected(stored.error());
    }
  }

  std::string summary;
  if (!changes.empty()) {
    summary = fmt::format("{} 件の変化を検知。", changes.size());
  } else if (baseline == urls.size()) {
    summary = fmt::format("{} URL を初回 baseline 化。次回以降から差分検知が始まる。", baseline);
  } else {
    summary = "監視中の URL に変化なし。";
  }
  nlohmann::json data = {{"competitor", competitor},
                         {"urls_checked", urls.size()},
                         {"baseline_established", baseline},
                         {"changes", std::move(changes)},
                         {"summary", std::move(summary)}};
  PackResult result = make_result(std::move(data), 2.0, Tier::Standard, model.value_or(""));
  result.used_model = model;
  return result;
}

}  // namespace quil::packs::marketing

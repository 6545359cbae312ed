#include "packs/marketing/market_channel_matrix.hpp"

#include <array>

#include <fmt/format.h>

#include "packs/marketing/figures.hpp"
#include "packs/marketing/frame.hpp"
#include "util/utf8.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kMatrixSystemPrompt =
    "あなたは IP × 市場 × チャネルの戦略マトリクス アナリスト。\n"
    "与えられた IP リスト × 市場リスト の各組合せについて、各チャネル(reddit/tiktok/twitter/instagram/tumblr/bluesky/"
    "mastodon/youtube/mal/anilist)の presence + 推奨アクション を構造化、 JSON 1 つだけで返す。コメント不要。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"cells\": [\n"
    "{ \"ip\": \"呪術廻戦\", \"market\": \"us\",\n"
    "\"fan_size_estimate\": \"large|medium|small|unknown\",\n"
    "\"channels\": [\n"
    "{ \"channel\": \"reddit\", \"presence_score\": F (0.0-1.0),\n"
    "\"level\": \"strong|moderate|weak|absent\",\n"
    "\"recommended_action\": \"...\" } x 8-10\n"
    "],\n"
    "\"priority_channel\": \"...\"\n"
    "} x (ips.len * markets.len)\n"
    "],\n"
    "\"overall_strategy\": \"全体戦略 200-400 字\",\n"
    "\"investment_priority\": [\"IP 名\"](高い順、ips の rerank),\n"
    "\"markdown\": \"# 市場 × IP × チャネル マトリクス\\n\\n...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- markets コード: us=米国 / uk=英国 / es_la=スペイン語圏ラテンアメリカ /br=ブラジル / jp=日本 / kr=韓国 / cn=中国 / "
    "ph=フィリピン 等\n"
    "- LLM training cutoff の知識ベースで推論、不明なものは presence_score=0 + level=\"absent\"\n"
    "- markdown 800-1200 字、エグゼが意思決定で読む粒度\n"
    "- investment_priority は ips 配列を再ランク、市場全体での優先度";

constexpr std::array<FieldSpec, 2> kMatrixParamFields = {{
    {"ips", FieldKind::TextList},
    {"markets", FieldKind::TextList, Presence::Defaulted},
}};
constexpr RecordSchema kMatrixParams{"struct Params", kMatrixParamFields};

constexpr std::array<FieldSpec, 4> kMatrixChannelCellFields = {{
    {"channel", FieldKind::Text},
    {"presence_score", FieldKind::F32},
    {"level", FieldKind::Text},
    {"recommended_action", FieldKind::Text},
}};
constexpr RecordSchema kMatrixChannelCell{"struct ChannelCell", kMatrixChannelCellFields};

constexpr std::array<FieldSpec, 5> kMatrixIpCellFields = {{
    {"ip", FieldKind::Text},
    {"market", FieldKind::Text},
    {"fan_size_estimate", FieldKind::Text},
    {"channels", FieldKind::RecordList, Presence::Required, 0, &kMatrixChannelCell},
    {"priority_channel", FieldKind::Text},
}};
constexpr RecordSchema kMatrixIpCell{"struct MarketIpCell", kMatrixIpCellFields};

// ips and markets of a reply are not read: the request's lists replace them.
constexpr std::array<FieldSpec, 4> kMatrixReplyFields = {{
    {"cells", FieldKind::RecordList, Presence::Required, 0, &kMatrixIpCell},
    {"overall_strategy", FieldKind::Text},
    {"investment_priority", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kMatrixReply{"struct MarketChannelMatrix", kMatrixReplyFields};

// The request's lists bound the prompt: short names, a handful of markets.
std::expected<void, PackError> check_matrix_lists(const std::vector<std::string>& ips,
                                                  const std::vector<std::string>& markets) {
  if (markets.size() > kMaxMatrixMarkets) {
    return std::unexpected(PackError::invalid_params(fmt::format("markets holds more than {} codes", kMaxMatrixMarkets)));
  }
  for (const auto* list : {&ips, &markets}) {
    for (const std::string& item : *list) {
      if (util::utf8_length(item) > kMaxMatrixNameChars) {
        return std::unexpected(PackError::invalid_params(fmt::format(
            "{} holds a name longer than {} characters", list == &ips ? "ips" : "markets", kMaxMatrixNameChars)));
      }
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> default_markets() { return {"us", "uk", "es_la"}; }

PackOutcome market_channel_matrix(const PackContext& context, const nlohmann::json& params) {
  auto read = read_params(params, kMatrixParams, "{ips, markets}");
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> ips = (*read)["ips"].get<std::vector<std::string>>();
  if (ips.empty()) return std::unexpected(PackError::invalid_params("ips cannot be empty"));
  if (ips.size() > kMaxMatrixIps) ips.resize(kMaxMatrixIps);
  const std::vector<std::string> markets =
      (*read)["markets"].is_array() ? (*read)["markets"].get<std::vector<std::string>>() : default_markets();

  if (auto bounded = check_matrix_lists(ips, markets); !bounded) return std::unexpected(bounded.error());

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  const std::string user = fmt::format("ips: {}\nmarkets: {}", debug_text_list(ips), debug_text_list(markets));
  auto reply = generate(*provider, kMatrixSystemPrompt, user, 4500);
  if (!reply) return std::unexpected(reply.error());
  auto matrix = read_reply(*reply, kMatrixReply);
  if (!matrix) return std::unexpected(matrix.error());

  // Scores as the model wrote them, without the digits a 32-bit value gains
  // when widened.
  for (auto& cell : (*matrix)["cells"]) {
    for (auto& channel : cell["channels"]) {
      channel["presence_score"] = shortest_double(static_cast<float>(channel["presence_score"].get<double>()));
    }
  }
  (*matrix)["ips"] = ips;
  (*matrix)["markets"] = markets;
  return make_result(std::move(*matrix), 50.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing

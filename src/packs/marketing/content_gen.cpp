// generate_blog_post: a Markdown blog draft on the user's topic, grounded in
// the knowledge-base entries that hold the topic.
#include <array>

#include <fmt/format.h>

#include "knowledge/kb.hpp"
#include "packs/marketing/actions.hpp"
#include "packs/marketing/frame.hpp"
#include "util/query_text.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kBlogSystemPrompt =
    "あなたはコンテンツライターです。与えられたトピックと過去の会議抜粋を参考に、Markdown 形式の blog 記事 Draft を作成してください。構成: ① キャッチータイトル(H1) ② リード(2-3行) ③ 本文(3-4 セクション、合計 600-1200 字) ④ まとめ。推測や捏造は禁止、抜粋のみを根拠とする。情報不足の場合は「[要確認]」マークを付ける。";

constexpr std::array<FieldSpec, 2> kBlogParams = {{
    {"topic", FieldKind::Text},
    {"tone", FieldKind::Text, Presence::Defaulted, 0, nullptr, "professional"},
}};

constexpr uint32_t kBlogSearchLimit = 5;
constexpr size_t kBlogExcerptChars = 400;

// The text of the reply's first level-1 heading ("# Title", indented or
// not, "#" runs after it dropped), or nullopt. A carriage return before a
// line feed belongs to the line end.
std::optional<std::string> blog_first_h1(std::string_view markdown) {
  while (!markdown.empty()) {
    const size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    markdown = end == std::string_view::npos ? std::string_view() : markdown.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = util::trim_white_space(line);
    if (trimmed.empty()) continue;
    std::string_view rest = line.substr(static_cast<size_t>(trimmed.data() - line.data()));
    if (!rest.starts_with("# ")) continue;
    while (rest.starts_with('#')) rest.remove_prefix(1);
    return std::string(util::trim_white_space(rest));
  }
  return std::nullopt;
}

}  // namespace

PackOutcome generate_blog_post(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kBlogParams}, "{topic, tone?}");
  if (!params) return std::unexpected(params.error());
  const std::string& topic = (*params)["topic"].get_ref<const std::string&>();
  const std::string& tone = (*params)["tone"].get_ref<const std::string&>();
  if (auto fits = util::check_query_length(topic); !fits) return std::unexpected(PackError::invalid_params(fits.error().text()));

  // The topic is one phrase to find, never an expression of the index.
  if (!context.data_dir) return std::unexpected(PackError::storage("Failed to open DB: no data folder"));
  auto found = knowledge::KnowledgeBase(*context.data_dir).search(util::fts_string(topic), kBlogSearchLimit);
  if (!found) return std::unexpected(PackError::storage(found.error()));
  const std::vector<knowledge::KnowledgeEntry> entries = std::move(*found);

  const PromptFence fence;
  std::string excerpts;
  for (const knowledge::KnowledgeEntry& entry : entries) {
    if (!excerpts.empty()) excerpts += "\n\n";
    excerpts += "[" + entry.title + "] " + util::utf8_truncate(entry.content, kBlogExcerptChars);
  }
  const std::string excerpt_text = entries.empty() ? std::string("(関連会議なし)") : fence.fence("EXCERPTS", excerpts);
  const std::string user =
      (entries.empty() ? std::string() : fence.header()) +
      fmt::format("## トピック\n{}\n\n## トーン\n{}\n\n## 関連会議抜粋\n{}\n\n上記を元に Markdown blog Draft を生成してください。",
                  topic, tone, excerpt_text);

  auto answer = ask(context, Tier::Standard, WhenNoProvider::NoLlmProvider, kBlogSystemPrompt, user, 2048);
  if (!answer) return std::unexpected(answer.error());

  nlohmann::json titles = nlohmann::json::array();
  for (const knowledge::KnowledgeEntry& entry : entries) titles.push_back(entry.title);
  nlohmann::json data = {{"title_suggestion", blog_first_h1(answer->text).value_or(topic)},
                         {"markdown", answer->text},
                         {"related_meeting_titles", std::move(titles)}};
  return make_result(std::move(data), 1.7, Tier::Standard, std::move(answer->model));
}

}  // namespace quil::packs::marketing

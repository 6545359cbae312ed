#include "workflow/followup_draft.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "llm/gemini.hpp"
#include "llm/sonnet.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::workflow {
namespace {

auto followup_log() { return util::logger("quil::workflow::followup"); }

bool followup_is_citation_tag(std::string_view entry) {
  if (entry.size() < 2 || entry.front() != '[' || entry.back() != ']') return false;
  const std::string_view inner = entry.substr(1, entry.size() - 2);
  bool digits = true;
  for (char c : inner) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;  // also the empty text
  const std::string lower = util::unicode_lower(inner);
  for (std::string_view word : {"source", "ref", "citation", "note"}) {
    if (lower.starts_with(word)) return true;
  }
  return false;
}

// Gemini's text without the code fence it may wrap its JSON in.
std::string_view followup_unfenced(std::string_view text) {
  text = util::trim_white_space(text);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.starts_with("```")) text.remove_prefix(3);
  while (text.ends_with("```")) text.remove_suffix(3);
  return util::trim_white_space(text);
}

std::expected<FollowupEmailDraft, std::string> followup_from_sonnet(const FollowupModels& models,
                                                                    const std::string& user) {
  if (!models.sonnet) return std::unexpected(std::string("no Anthropic client"));
  auto value = models.sonnet(kFollowupSystemPrompt, user);
  if (!value) return std::unexpected(value.error().text());
  return parse_followup_draft_json(*value);
}

}  // namespace

const std::string_view kFollowupSystemPrompt = R"PROMPT(あなたは会議後の follow-up メール下書きを生成するアシスタントです。

入力された会議の議事録 (要約 / 決定事項 / Action Items / 参加者) から、参加者向けの丁寧で簡潔な follow-up メール本文を日本語で生成してください。

# 出力フォーマット (必ず以下の JSON のみ、 説明文や code fence は不要):

{
  "subject": "件名 (50 文字以内、 会議名 + 日付を含めること)",
  "to": ["参加者名1", "参加者名2"],
  "body": "本文 (日本語、 丁寧語、 600 文字以内)"
}

# 制約

1. **subject**: 「[Follow-up] <会議名> (<日付>)」 のような形式が望ましい。
2. **to**: 議事録から判明する参加者名のリスト。 不明なときは ["参加者の皆様"] とすること。 LLM 自身の判断で架空の宛先を捏造しないこと。
3. **body** の構成:
   - 冒頭: 「お疲れ様です。」 「先ほどはお打ち合わせありがとうございました。」 等の挨拶
   - 中盤: 主要な決定事項 / Action Items を箇条書きで再確認 (3-5 項目)
   - 結び: 「ご質問やご認識相違があれば本メールへのご返信でお知らせください。」 等
   - 署名は含めない (ユーザーが自分で追加する)
4. body は 600 文字を厳守。 簡潔さ優先。
5. 議事録に記載のない事実 / 期限 / 数値を絶対に追加しないこと (hallucination 禁止)。

# 重要

- メール本文に "[ここに名前を入れる]" のような placeholder を残さない
- 出力は JSON のみ、 自然文の解説を一切付けない
)PROMPT";

std::string build_followup_email_user_prompt(const meetings::MeetingNotes& notes, std::string_view title,
                                             std::string_view date) {
  std::string out = fmt::format("会議名: {}\n日付: {}\n\n# 要約\n{}\n\n", title, date, notes.summary);
  if (!notes.decisions.empty()) {
    out += "# 決定事項\n";
    for (const auto& d : notes.decisions) out += fmt::format("- [{}] {}\n", d.owner.value_or("?"), d.content);
    out += '\n';
  }
  if (!notes.action_items.empty()) {
    out += "# Action Items\n";
    for (const auto& a : notes.action_items) {
      out += fmt::format("- [{}] {}{}\n", a.owner.value_or("?"), a.task,
                         a.deadline ? fmt::format(" (期限: {})", *a.deadline) : std::string());
    }
    out += '\n';
  }
  if (!notes.open_questions.empty()) {
    out += "# 未解決事項\n";
    for (const auto& q : notes.open_questions) out += fmt::format("- {}\n", q);
    out += '\n';
  }
  out += "上記の議事録から follow-up メール下書きを生成してください。";
  return out;
}

std::expected<FollowupEmailDraft, std::string> parse_followup_draft_json(const nlohmann::json& value) {
  const auto text_of = [&value](const char* key) -> const std::string* {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
  };
  const std::string* subject = text_of("subject");
  if (subject == nullptr) return std::unexpected(std::string("LLM output missing 'subject' field"));
  const std::string* body = text_of("body");
  if (body == nullptr) return std::unexpected(std::string("LLM output missing 'body' field"));
  FollowupEmailDraft draft{.subject = std::string(util::trim_white_space(*subject)),
                           .to = {},
                           .body = std::string(util::trim_white_space(*body))};
  if (const auto to = value.find("to"); to != value.end() && to->is_array()) {
    for (const auto& entry : *to) {
      if (!entry.is_string()) continue;
      const std::string_view trimmed = util::trim_white_space(entry.get_ref<const std::string&>());
      if (trimmed.empty() || followup_is_citation_tag(trimmed)) continue;
      draft.to.emplace_back(trimmed);
    }
  }
  if (draft.subject.empty() || draft.body.empty()) {
    return std::unexpected(fmt::format("LLM produced empty subject or body (subject={}, body_len={})",
                                       util::quote_for_display(draft.subject), draft.body.size()));
  }
  return draft;
}

FollowupEmailDraft build_template_draft(const meetings::MeetingNotes& notes, std::string_view title,
                                        std::string_view date, const std::vector<std::string>& names) {
  FollowupEmailDraft draft{.subject = fmt::format("[Follow-up] {} ({})", title, date),
                           .to = names.empty() ? std::vector<std::string>{"参加者の皆様"} : names,
                           .body = "お疲れ様です。本日はお打ち合わせのお時間をいただきありがとうございました。\n\n"};
  if (!notes.decisions.empty()) {
    draft.body += "■ 決定事項\n";
    for (const auto& d : notes.decisions) draft.body += fmt::format("- {}\n", d.content);
    draft.body += '\n';
  }
  if (!notes.action_items.empty()) {
    draft.body += "■ ご対応事項 (Action Items)\n";
    for (const auto& a : notes.action_items) {
      draft.body += fmt::format("- [{}] {}{}\n", a.owner.value_or("担当者"), a.task,
                                a.deadline ? fmt::format(" (期限: {})", *a.deadline) : std::string());
    }
    draft.body += '\n';
  }
  draft.body += "ご認識相違がございましたら本メールへのご返信でお知らせください。";
  return draft;
}

FollowupModels followup_models(const security::KeyManager* keys) {
  FollowupModels models;
  auto gemini = keys != nullptr ? llm::GeminiClient::from_keychain_or_env(*keys) : llm::GeminiClient::from_env();
  if (gemini) {
    models.gemini = [client = std::move(*gemini)](std::string_view system, std::string_view user,
                                                  uint32_t max_tokens) -> std::expected<std::string, std::string> {
      auto text = client.generate_text(system, user, max_tokens);
      if (!text) return std::unexpected(text.error().message());
      return std::move(*text);
    };
  }
  auto sonnet = keys != nullptr ? llm::SonnetClient::from_keychain_or_env(*keys) : llm::SonnetClient::from_env();
  if (sonnet) {
    models.sonnet = [client = std::move(*sonnet)](std::string_view system, std::string_view user) {
      return client.complete_json(system, user);
    };
  }
  return models;
}

FollowupEmailDraft generate_followup_draft(const meetings::MeetingNotes& notes, std::string_view title,
                                           std::string_view date, const std::vector<std::string>& names,
                                           const FollowupModels& models) {
  const char* choice = std::getenv(std::string(kFollowupLlmVariable).c_str());
  const bool sonnet_only = choice != nullptr && util::unicode_lower(choice) == "sonnet";
  const std::string user = build_followup_email_user_prompt(notes, title, date);
  auto log = followup_log();
  if (sonnet_only) {
    if (auto draft = followup_from_sonnet(models, user)) {
      log->info("followup: generated via sonnet ({} chars)", util::utf8_length(draft->body));
      return std::move(*draft);
    }
    log->warn("followup: sonnet generation failed, using template fallback");
    return build_template_draft(notes, title, date, names);
  }
  if (models.gemini) {
    if (auto text = models.gemini(kFollowupSystemPrompt, user, kFollowupGeminiMaxTokens); !text) {
      log->warn("followup: gemini call failed ({}), trying sonnet fallback", util::escape_for_log(text.error()));
    } else if (auto value = util::parse_json(followup_unfenced(*text)); !value) {
      log->warn("followup: gemini output not json ({}), trying sonnet fallback", util::escape_for_log(value.error()));
    } else if (auto draft = parse_followup_draft_json(*value); !draft) {
      log->warn("followup: gemini json parse failed, trying sonnet fallback");
    } else {
      if (util::utf8_length(draft->body) > kFollowupGeminiBodyChars) {
        draft->body = util::utf8_truncate(draft->body, kFollowupGeminiBodyChars);
      }
      log->info("followup: generated via gemini ({} chars)", util::utf8_length(draft->body));
      return std::move(*draft);
    }
  }
  if (auto draft = followup_from_sonnet(models, user)) {
    log->info("followup: generated via sonnet fallback ({} chars)", util::utf8_length(draft->body));
    return std::move(*draft);
  }
  log->warn("followup: all LLM paths failed, using template fallback");
  return build_template_draft(notes, title, date, names);
}

}  // namespace quil::workflow

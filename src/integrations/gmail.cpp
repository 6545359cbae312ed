#include "integrations/gmail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

constexpr uint64_t kGmailTimeoutSecs = 30;

bool gmail_local_char_ok(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>[]:;@\\,\"").find(static_cast<char>(c)) == std::string_view::npos;
}

bool gmail_domain_char_ok(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '.'; }

bool gmail_address_ok(std::string_view address) {
  const size_t at = address.find('@');
  if (at == 0 || at == address.npos || address.find('@', at + 1) != address.npos) return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  for (unsigned char c : local) {
    if (!gmail_local_char_ok(c)) return false;
  }
  for (unsigned char c : domain) {
    if (!gmail_domain_char_ok(c)) return false;
  }
  return domain.find('.') != domain.npos && !domain.starts_with('.') && !domain.ends_with('.') &&
         domain.find("..") == domain.npos;
}

// Bytes of text per encoded word: 39 bytes make 52 Base64 characters, a
// word of 64, so even the first line of a header ("Subject: " and a word)
// stays within the 76 characters a line with encoded words may have.
constexpr size_t kGmailWordBytes = 39;
// The line length a folded header keeps to where it can break.
constexpr size_t kGmailHeaderLine = 76;
// Base64 body lines, as MIME asks.
constexpr size_t kGmailBodyLine = 76;

// text as encoded words ("=?UTF-8?B?...?="), each of at most 64
// characters and holding whole UTF-8 characters only, so each decodes by
// itself. An empty text is one empty word.
std::vector<std::string> gmail_encoded_words(std::string_view text) {
  std::vector<std::string> words;
  do {
    size_t take = std::min(text.size(), kGmailWordBytes);
    // Never end a word inside a character: back off over continuation bytes.
    while (take > 0 && take < text.size() && (static_cast<unsigned char>(text[take]) & 0xc0) == 0x80) --take;
    if (take == 0) take = std::min(text.size(), kGmailWordBytes);  // not UTF-8: split where it falls
    words.push_back(fmt::format("=?UTF-8?B?{}?=", util::base64_encode(text.substr(0, take))));
    text.remove_prefix(take);
  } while (!text.empty());
  return words;
}

// "Name: " and the tokens separated by blanks, folded (CR LF and a blank)
// before a token that would take the line past kGmailHeaderLine. A token
// is never split, so a single long one makes a longer line.
std::string gmail_header(std::string_view name, const std::vector<std::string>& tokens) {
  std::string out(name);
  out += ':';
  size_t line = out.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (i > 0 && line + 1 + token.size() > kGmailHeaderLine) {
      out += "\r\n";
      line = 0;
    }
    out += ' ';
    out += token;
    line += 1 + token.size();
  }
  return out + "\r\n";
}

// The Base64 of data in lines of kGmailBodyLine characters, CR LF between
// them and none after the last.
std::string gmail_base64_lines(std::string_view data) {
  const std::string encoded = util::base64_encode(data);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kGmailBodyLine * 2);
  for (size_t at = 0; at < encoded.size(); at += kGmailBodyLine) {
    if (at > 0) out += "\r\n";
    out.append(encoded, at, kGmailBodyLine);
  }
  return out;
}

// One recipient as the tokens of its To entry: the bare address, or the
// encoded display name's words before "<address>".
std::expected<std::vector<std::string>, std::string> gmail_recipient(std::string_view recipient) {
  if (recipient.find_first_of("\r\n") != recipient.npos) {
    return std::unexpected(std::string("宛先に改行を含めることはできません"));
  }
  std::string_view text = util::trim_white_space(recipient);
  std::string_view name;
  std::string_view address = text;
  if (text.ends_with('>')) {
    const size_t open = text.rfind('<');
    if (open == text.npos) return std::unexpected(fmt::format("宛先メールアドレスが正しくありません: {}", text));
    address = text.substr(open + 1, text.size() - open - 2);
    name = util::trim_white_space(text.substr(0, open));
    if (name.size() >= 2 && name.starts_with('"') && name.ends_with('"')) name = name.substr(1, name.size() - 2);
  }
  if (!gmail_address_ok(address)) return std::unexpected(fmt::format("宛先メールアドレスが正しくありません: {}", text));
  if (name.empty()) return std::vector<std::string>{std::string(address)};
  std::vector<std::string> tokens = gmail_encoded_words(name);
  tokens.push_back(fmt::format("<{}>", address));
  return tokens;
}

std::expected<GmailDraft, std::string> gmail_read_draft(const std::string& body) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("Gmail レスポンスのパース失敗: {}", why));
  };
  auto parsed = util::parse_json(body);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail("not a JSON object");
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return fail("missing or non-text field `id`");
  auto message = j.find("message");
  if (message == j.end() || !message->is_object()) return fail("missing field `message`");
  auto message_id = message->find("id");
  if (message_id == message->end() || !message_id->is_string()) return fail("missing or non-text field `message.id`");
  if (auto t = message->find("threadId"); t != message->end() && !t->is_string() && !t->is_null()) {
    return fail("field `message.threadId` is not text");
  }
  if (auto l = message->find("label_ids"); l != message->end() && !l->is_array() && !l->is_null()) {
    return fail("field `message.label_ids` is not a list");
  }
  return GmailDraft{.id = id->get<std::string>(), .link = message_id->get<std::string>()};
}

}  // namespace

std::expected<std::string, std::string> build_mime_message(const std::vector<std::string>& to,
                                                            std::string_view subject, std::string_view body) {
  if (to.empty()) return std::unexpected(std::string("宛先メールアドレスが指定されていません"));
  // Mail servers refuse lines past 998 octets and readers split encoded
  // words past 75 characters: headers are folded into short words and the
  // body's Base64 comes in lines of 76.
  std::vector<std::string> to_tokens;
  for (size_t i = 0; i < to.size(); ++i) {
    auto entry = gmail_recipient(to[i]);
    if (!entry) return std::unexpected(entry.error());
    if (i + 1 < to.size()) entry->back() += ',';
    to_tokens.insert(to_tokens.end(), entry->begin(), entry->end());
  }
  return gmail_header("To", to_tokens) + gmail_header("Subject", gmail_encoded_words(subject)) +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         gmail_base64_lines(body);
}

std::expected<GmailClient, std::string> GmailClient::from_env() {
  auto api = http::base_url("QUIL_GOOGLE_API_BASE_URL", "https://www.googleapis.com");
  if (!api) return std::unexpected(api.error());
  return GmailClient(std::move(*api));
}

std::expected<GmailDraft, CommandError> GmailClient::create_draft(std::string_view access_token,
                                                                  const std::vector<std::string>& to,
                                                                  std::string_view subject, std::string_view body) const {
  auto mime = build_mime_message(to, subject, body);
  if (!mime) return std::unexpected(CommandError{ErrorKind::InvalidInput, mime.error()});
  const std::string raw = util::base64_encode(*mime, util::Base64Alphabet::UrlSafe);
  auto request = http::Request::post(api_base_ + "/gmail/v1/users/me/drafts");
  request.header("Authorization", fmt::format("Bearer {}", access_token));
  request.json(OrderedJson{{"message", OrderedJson{{"raw", raw}}}});
  auto response = http::client(kGmailTimeoutSecs).send(request);
  if (!response) {
    return std::unexpected(
        CommandError{http::error_kind(response.error()), "Gmail API リクエスト失敗: " + response.error().message()});
  }
  if (response->success()) {
    auto draft = gmail_read_draft(response->body);
    if (!draft) return std::unexpected(CommandError{ErrorKind::ServiceFailed, draft.error()});
    draft->link = fmt::format("{}/mail/#drafts/{}", web_base_, draft->link);
    util::logger("quil::integrations::gmail")->info("gmail: draft created id={} url={}", draft->id, draft->link);
    return draft;
  }
  if (response->status == 403) {
    return std::unexpected(CommandError{
        ErrorKind::KeyRefused, fmt::format("Gmail 権限不足 (403): gmail.compose scope が付与されていない可能性があります。設定 → Gmail "
                                           "連携を再度有効化してください。詳細: {}",
                                           response->body)});
  }
  return std::unexpected(CommandError{
      http::status_kind(response->status),
      fmt::format("Gmail API エラー ({}): {}", http::status_text(response->status), response->body)});
}

}  // namespace quil::integrations

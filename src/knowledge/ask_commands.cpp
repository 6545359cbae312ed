#include "knowledge/ask_commands.hpp"

#include "command/events.hpp"
#include "knowledge/ask.hpp"
#include "knowledge/chat.hpp"
#include "rag/commands.hpp"
#include "util/query_text.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::knowledge {
namespace {

// The clients of one question; none without a Gemini key (which both the
// answer and the search's embedding need).
std::optional<AskClients> ask_clients(CallContext& c) {
  const AskModels* models = c.try_state<AskModels>();
  const rag::SearchModels* search = c.try_state<rag::SearchModels>();
  if (models == nullptr || !models->writer || search == nullptr || !search->embedder) return std::nullopt;
  std::optional<AnswerWriter> write = models->writer();
  std::optional<rag::Embedder> embed = search->embedder();
  if (!write || !embed) return std::nullopt;
  AskClients clients{std::move(*write), std::move(*embed), std::nullopt};
  if (search->reranker) clients.rerank = search->reranker();
  return clients;
}

// Each name is looked up in the store like a typed query, so it is bounded
// like one.
std::expected<void, CommandError> check_ask_entity_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (const size_t chars = util::utf8_length(name); chars > util::kMaxQueryChars) {
      return std::unexpected(CommandError{
          ErrorKind::InvalidInput,
          fmt::format("Entity name too long: {} characters, at most {} are accepted", chars, util::kMaxQueryChars)});
    }
  }
  return {};
}

CommandResult run_ask(CallContext& c) {
  AskRequest request;
  request.query = c.arg<std::string>("query");
  request.history = c.arg_with("history", read_history);
  request.meeting_id = c.arg<std::optional<std::string>>("meetingId");
  request.entity_ids = c.arg<std::optional<std::vector<std::string>>>("entityIds").value_or(std::vector<std::string>{});
  request.entity_names = c.arg<std::optional<std::vector<std::string>>>("entityNames").value_or(std::vector<std::string>{});
  request.tag_ids = c.arg<std::optional<std::vector<std::string>>>("tagIds").value_or(std::vector<std::string>{});
  auto request_id = c.arg<std::optional<std::string>>("requestId");

  if (auto ok = util::check_query_length(request.query); !ok) return std::unexpected(ok.error());
  if (auto ok = check_ask_entity_names(request.entity_names); !ok) return std::unexpected(ok.error());
  if (util::trim_white_space(request.query).empty()) return to_json(AskResponse{std::string(kAskEmptyQuestion), {}});
  auto store = store_file(c.state<db::DbState>());
  if (!store) return std::unexpected(store.error());
  auto clients = ask_clients(c);
  if (!clients) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kAskNoGeminiKey)});
  AnswerDelta on_delta;
  if (request_id) {
    on_delta = [&events = c.events(), id = *request_id](std::string_view piece) {
      events.emit(std::string(kAskDeltaEvent), {{"requestId", id}, {"text", piece}});
    };
  }
  auto answer = ask_quil(*store, *clients, request, on_delta);
  if (!answer) return std::unexpected(answer.error());
  return to_json(*answer);
}

// Runs work on a connection of the command's own to the store's file.
template <class Work>
CommandResult with_chat_conn(CallContext& c, Work&& work) {
  auto store = store_file(c.state<db::DbState>());
  if (!store) return std::unexpected(store.error());
  auto conn = db::Connection::open(store->path);
  if (!conn) return std::unexpected(command_error(conn.error()).prefixed("Failed to open DB: "));
  return work(*conn);
}

template <class T>
CommandResult list_or_error(const std::expected<std::vector<T>, CommandError>& rows) {
  if (!rows) return std::unexpected(rows.error());
  OrderedJson out = OrderedJson::array();
  for (const T& row : *rows) out.push_back(to_json(row));
  return out;
}

CommandResult text_or_error(const std::expected<std::string, CommandError>& text) {
  if (!text) return std::unexpected(text.error());
  return OrderedJson(*text);
}

std::expected<std::optional<nlohmann::json>, std::string> read_citations(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<nlohmann::json>();
  if (!value.is_array()) return std::unexpected(std::string("expected an array or null"));
  return std::optional<nlohmann::json>(value);
}

}  // namespace

void register_ask_commands(CommandTable& table) {
  table.when_done("ask_quil", kNothing, run_ask);
  table.at_once("chat_create_session", kStore, [](CallContext& c) {
    auto [meeting_id, title] = c.args<std::optional<std::string>, std::optional<std::string>>("meetingId", "title");
    return with_chat_conn(c, [&](db::Connection& conn) { return text_or_error(create_chat_session(conn, meeting_id, title)); });
  });
  table.at_once("chat_save_message", kStore, [](CallContext& c) {
    auto [session_id, role, content] = c.args<std::string, std::string, std::string>("sessionId", "role", "content");
    std::optional<nlohmann::json> citations;
    if (c.args().contains("citations")) citations = c.arg_with("citations", read_citations);
    return with_chat_conn(c, [&](db::Connection& conn) {
      return text_or_error(save_chat_message(conn, session_id, role, content, citations));
    });
  });
  table.at_once("chat_list_sessions", kStore, [](CallContext& c) {
    auto meeting_id = c.arg<std::optional<std::string>>("meetingId");
    return with_chat_conn(c, [&](db::Connection& conn) { return list_or_error(list_chat_sessions(conn, meeting_id)); });
  });
  table.at_once("chat_get_messages", kStore, [](CallContext& c) {
    auto session_id = c.arg<std::string>("sessionId");
    return with_chat_conn(c, [&](db::Connection& conn) { return list_or_error(get_chat_messages(conn, session_id)); });
  });
  table.at_once("chat_delete_session", kStore, [](CallContext& c) {
    auto session_id = c.arg<std::string>("sessionId");
    return with_chat_conn(c, [&](db::Connection& conn) -> CommandResult {
      auto done = delete_chat_session(conn, session_id);
      if (!done) return std::unexpected(done.error());
      return OrderedJson(nullptr);
    });
  });
}

}  // namespace quil::knowledge

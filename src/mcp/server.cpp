#include "mcp/server.hpp"

#include <malloc.h>

#include <filesystem>

#include "mcp/tools.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "util/json_writer.hpp"

namespace quil::mcp {
namespace {

using Json = nlohmann::json;

constexpr int64_t kParseError = -32700;
constexpr int64_t kMissingMethod = -32602;
constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kRequestTooLarge = -32600;

// Reads one line into line, without its "\n". A line longer than
// kMaxLineBytes is read to its end and dropped (line left empty): false
// from too_long. Returns false at the end of input or on a read error.
bool read_capped_line(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  char chunk[64 * 1024];
  bool any = false;
  for (;;) {
    in.getline(chunk, sizeof chunk);
    auto got = static_cast<size_t>(in.gcount());
    if (in.bad()) return false;
    const bool at_end = in.eof();
    const bool chunk_full = !at_end && in.fail();
    if (!at_end && !chunk_full && got > 0) --got;  // the "\n" is counted, not stored
    if (!at_end && !chunk_full) any = true;
    if (got > 0) any = true;
    if (!too_long && line.size() + got > kMaxLineBytes) {
      too_long = true;
      std::string().swap(line);  // what was kept of it goes back now
    }
    if (!too_long) line.append(chunk, got);
    if (at_end) return any;
    if (!chunk_full) return true;
    in.clear();
  }
}

Json initialize_result() {
  return {{"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"protocolVersion", kProtocolVersion},
          {"serverInfo", {{"name", kServerName}, {"version", QUIL_VERSION}}}};
}

Json tools_list_result(Store& store) {
  auto conn = store.connection();
  // No file: the application never ran, so the server is simply off. A file
  // that is there but cannot be opened or read is a broken store, and says so.
  std::expected<bool, std::string> enabled = false;
  if (conn) {
    enabled = read_opt_in(conn->get());
  } else if (std::error_code ec; std::filesystem::exists(store.path(), ec)) {
    enabled = std::unexpected(conn.error());
  }
  store.end_request();
  if (!enabled) return {{"_quil_notice", kStoreErrorPrefix + enabled.error()}, {"tools", Json::array()}};
  if (!*enabled) return {{"_quil_notice", kDisabledNotice}, {"tools", Json::array()}};
  return {{"tools", tool_definitions()}};
}

// The line as exactly one JSON value, white space around it allowed.
util::JsonRead<Json> parse_message(std::string_view line) {
  return util::read_whole(line, [](util::JsonReader& in) { return in.read_value(); });
}

}  // namespace

std::string ok_response(const Json& id, const Json& result) {
  // Written around the result rather than from a copy of it, which for a
  // long tool answer would copy the whole text once more.
  std::string out = "{\"id\":";
  util::append_json(out, id);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  util::append_json(out, result);
  out += '}';
  return out;
}

std::string err_response(const Json& id, int64_t code, std::string_view message) {
  return compact_json(Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

namespace {

// Keeps the warm-up off the store while a request reads it.
class WarmUpPaused {
 public:
  explicit WarmUpPaused(StoreWarmUp* warm_up) : warm_up_(warm_up) {
    if (warm_up_ != nullptr) warm_up_->pause();
  }
  ~WarmUpPaused() {
    if (warm_up_ != nullptr) warm_up_->resume();
  }
  WarmUpPaused(const WarmUpPaused&) = delete;
  WarmUpPaused& operator=(const WarmUpPaused&) = delete;

 private:
  StoreWarmUp* warm_up_;
};

}  // namespace

std::optional<std::string> handle_line(Store& store, std::string_view line, StoreWarmUp* warm_up) {
  auto message = parse_message(line);
  if (!message) return err_response(nullptr, kParseError, "parse error: " + message.error().message());
  const bool is_object = message->is_object();
  const bool is_request = is_object && message->contains("id");
  const Json id = is_request ? (*message)["id"] : Json(nullptr);
  const Json* method = nullptr;
  if (is_object) {
    if (auto it = message->find("method"); it != message->end() && it->is_string()) method = &*it;
  }
  if (method == nullptr) {
    if (!is_request) return std::nullopt;
    return err_response(id, kMissingMethod, "missing method");
  }
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "initialize") {
    if (warm_up != nullptr) warm_up->ask_to_start();
    return ok_response(id, initialize_result());
  }
  if (name == "notifications/initialized") return std::nullopt;
  if (!is_request) return std::nullopt;
  // Hosts ping to keep a session alive; every receiver must answer it.
  if (name == "ping") return ok_response(id, Json::object());
  if (name == "tools/list") {
    const WarmUpPaused paused(warm_up);
    return ok_response(id, tools_list_result(store));
  }
  if (name == "tools/call") {
    auto params = message->find("params");
    static const Json kNoParams = nullptr;
    const Json& call = params != message->end() ? *params : kNoParams;
    // A name outside the catalogue is the request's fault, whatever the
    // store holds: the protocol's error, and the store is not opened.
    if (auto unknown = unknown_tool_error(call)) return err_response(id, kInvalidParams, *unknown);
    const WarmUpPaused paused(warm_up);
    return ok_response(id, handle_tools_call(store, call));
  }
  return err_response(id, kMethodNotFound, "Method not found");
}

void serve(Store& store, std::istream& in, std::ostream& out) {
  StoreWarmUp warm_up(store);
  std::string line;
  bool too_long = false;
  while (read_capped_line(in, line, too_long)) {
    std::optional<std::string> reply;
    if (too_long) {
      reply = err_response(nullptr, kRequestTooLarge, kLineTooLongMessage);
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!util::is_valid_utf8(line)) return;
      if (util::trim_white_space(line).empty()) continue;
      reply = handle_line(store, line, &warm_up);
    }
    // A long line's buffer, and what parsing it took, go back to the system
    // rather than staying with the process while it waits for small ones.
    if (too_long || line.capacity() > kKeptLineBytes) {
      std::string().swap(line);
      ::malloc_trim(0);
    }
    if (!reply) continue;
    out << *reply << '\n';
    out.flush();
    out.clear();  // a closed output loses this reply, not the next ones
    // Readying the store begins once initialize's reply is out, never before.
    warm_up.start_if_asked();
  }
}

}  // namespace quil::mcp

// The JSON-RPC loop: which lines get which reply, the exact envelopes, and
// how the loop reads its input.
#include <sstream>

#include "mcp/server.hpp"
#include "mcp_fixture.hpp"

namespace quil::mcp {
namespace {

class ServerTest : public McpStoreTest {
 protected:
  std::optional<std::string> reply(std::string_view line) { return handle_line(store_, line); }

  // Everything serve() writes for this input.
  std::string serve_text(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    serve(store_, in, out);
    return out.str();
  }
};

const std::string kInitializeResult =
    std::string(R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05",)") +
    R"("serverInfo":{"name":"quil-mcp","version":")" + QUIL_VERSION + R"("}})";

TEST_F(ServerTest, InitializeAnswersOneCompactSortedEnvelope) {
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":)" + kInitializeResult + "}");
  // Answered also without an id, with id null.
  EXPECT_EQ(reply(R"({"method":"initialize"})"), R"({"id":null,"jsonrpc":"2.0","result":)" + kInitializeResult + "}");
}

TEST_F(ServerTest, EachKindOfMessageGetsItsReplyOrNone) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> reply;
  };
  const Case cases[] = {
      // Hosts ping to keep the session alive: an empty result, never "Method not found".
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"id":1,"method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"notifications/cancelled","params":{"requestId":1}})", std::nullopt},
      {R"({"method":"tools/list"})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"search_meetings"}})", std::nullopt},
      {R"({"id":null,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Initialize"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":5})", R"({"error":{"code":-32602,"message":"missing method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4})", R"({"error":{"code":-32602,"message":"missing method"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"method":5})", std::nullopt},
      // Not an object: no id, no method, so nothing to answer.
      {R"([{"id":1,"method":"ping"}])", std::nullopt},
      {"5", std::nullopt},
      {R"("ping")", std::nullopt},
      {"null", std::nullopt},
      // The id comes back as the same JSON value.
      {R"({"id":"a-1","method":"ping"})", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"z":1,"a":[2,{"y":0,"b":0}]},"method":"ping"})",
       R"({"id":{"a":[2,{"b":0,"y":0}],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1e2,"method":"ping"})", R"({"id":100.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-9223372036854775808,"method":"ping"})", R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"会議\u0001\"","method":"ping"})", "{\"id\":\"会議\\u0001\\\"\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
      // The last of a repeated member counts.
      {R"({"id":1,"method":"nothing","id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
}

TEST_F(ServerTest, WhatIsNotExactlyOneJsonValueIsAParseErrorWithoutId) {
  struct Case {
    std::string line;
    std::string_view message;
  };
  const std::string nested_127 = std::string(127, '[') + std::string(127, ']');
  const std::string nested_128 = std::string(128, '[') + std::string(128, ']');
  const Case cases[] = {
      {R"({"id":1,"method":"ping")", "parse error: EOF while parsing an object at line 1 column 23"},
      {R"({"id":1,"method":"ping"} {})", "parse error: trailing characters at line 1 column 26"},
      {"\xE3\x80\x80{\"id\":1,\"method\":\"ping\"}", "parse error: expected value at line 1 column 1"},
      {nested_128, "parse error: recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    auto got = reply(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(Json::parse(*got), Json({{"error", {{"code", -32700}, {"message", c.message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}}))
        << *got;
  }
  // 127 levels are still a value (the request object itself is one more).
  EXPECT_EQ(reply(nested_127), std::nullopt);
  EXPECT_EQ(reply(R"({"id":)" + nested_127.substr(1, 252) + R"(,"method":"ping"})"),
            R"({"id":)" + nested_127.substr(1, 252) + R"(,"jsonrpc":"2.0","result":{}})");
}

TEST_F(ServerTest, ToolsListShowsTheCatalogueOnlyWhileSwitchedOnAndReReadsTheSwitch) {
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string notice = R"({"id":1,"jsonrpc":"2.0","result":{"_quil_notice":")" + std::string(kDisabledNotice) +
                             R"(","tools":[]}})";
  set_opt_in(std::nullopt);
  EXPECT_EQ(reply(request), notice);
  set_opt_in("true");
  EXPECT_EQ(Json::parse(*reply(request))["result"], Json({{"tools", tool_definitions()}}));
  set_opt_in("false");
  EXPECT_EQ(reply(request), notice);

  Store missing((dir_.path() / "elsewhere" / "quil.db").string(), secret_store_);
  EXPECT_EQ(handle_line(missing, request), notice);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
}

// A call of a tool the catalogue does not hold is the protocol's invalid
// params error, as a host's client expects it, whatever the store holds;
// a known tool's failure stays a result.
TEST_F(ServerTest, AnUnknownToolIsTheProtocolsInvalidParamsError) {
  auto error_of = [](std::string_view id, std::string_view message) {
    return R"({"error":{"code":-32602,"message":")" + std::string(message) + R"("},"id":)" + std::string(id) +
           R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    std::string_view line;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"tools/call","params":{"name":"no_such_tool","arguments":{}}})",
       error_of("1", "Unknown tool: no_such_tool")},
      {R"({"id":"b","method":"tools/call","params":{"name":"Search_Meetings"}})", error_of("\"b\"", "Unknown tool: Search_Meetings")},
      {R"({"id":2,"method":"tools/call","params":{}})", error_of("2", "Unknown tool: ")},
      {R"({"id":3,"method":"tools/call","params":{"name":5}})", error_of("3", "Unknown tool: ")},
      {R"({"id":4,"method":"tools/call","params":"search_meetings"})", error_of("4", "Unknown tool: ")},
      {R"({"id":5,"method":"tools/call"})", error_of("5", "Unknown tool: ")},
      {R"({"method":"tools/call","params":{"name":"no_such_tool"}})", std::nullopt},
  };
  Store missing((dir_.path() / "elsewhere" / "quil.db").string(), secret_store_);
  for (const std::optional<std::string_view> opt_in : {std::optional<std::string_view>("true"),
                                                       std::optional<std::string_view>("false"),
                                                       std::optional<std::string_view>()}) {
    set_opt_in(opt_in);
    for (const Case& c : cases) {
      EXPECT_EQ(reply(c.line), c.reply) << c.line << " opt-in " << opt_in.value_or("none");
      EXPECT_EQ(handle_line(missing, c.line), c.reply) << c.line << " without a store";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere"));
  set_opt_in("true");
  const Json known = Json::parse(*reply(R"({"id":6,"method":"tools/call","params":{"name":"get_transcript"}})"));
  EXPECT_EQ(known["result"]["isError"], true);
  EXPECT_EQ(known["result"]["content"][0]["text"], "meeting_id is required");
}

TEST_F(ServerTest, ServeSkipsBlankLinesAndAnswersEachRequestOnItsOwnLine) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string input = "\n\r\n \t \n\xE3\x80\x80\n\xC2\xA0\xE2\x80\x83\n" + ping + "\r\n" +
                            R"({"method":"notifications/initialized"})" + "\n" + R"({"id":2,"method":"ping"})";
  EXPECT_EQ(serve_text(input), R"({"id":1,"jsonrpc":"2.0","result":{}})"
                               "\n"
                               R"({"id":2,"jsonrpc":"2.0","result":{}})"
                               "\n");
}

// Lines of every length up to the cap are read whole, across the reader's
// chunks; a longer one is never parsed: it gets -32600 with no id, and the
// line after it is answered as usual.
TEST_F(ServerTest, ALineOverTheCapIsRefusedAndTheNextIsAnswered) {
  // A ping padded with blanks to exactly `length` bytes (JSON allows them).
  auto ping_of_length = [](size_t length, int id) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})";
    line.insert(1, length - line.size(), ' ');
    return line;
  };
  const std::string too_large = R"({"error":{"code":-32600,"message":")" + std::string(kLineTooLongMessage) +
                                R"("},"id":null,"jsonrpc":"2.0"})";
  const std::string next = R"({"id":2,"jsonrpc":"2.0","result":{}})";
  const struct {
    size_t length;
    bool answered;
  } cases[] = {{65'535, true}, {65'536, true}, {131'071, true}, {131'073, true}, {kMaxLineBytes, true},
               {kMaxLineBytes + 1, false}, {3 * kMaxLineBytes + 7, false}};
  for (const auto& c : cases) {
    for (const bool crlf : {false, true}) {
      // The bytes before the "\n", one "\r" included.
      const std::string line = crlf ? ping_of_length(c.length - 1, 1) + "\r" : ping_of_length(c.length, 1);
      const std::string first = c.answered ? R"({"id":1,"jsonrpc":"2.0","result":{}})" : too_large;
      EXPECT_EQ(serve_text(line + "\n" + ping_of_length(40, 2) + "\n"), first + "\n" + next + "\n")
          << c.length << (crlf ? " with CR" : "");
    }
    // The last line of the input, without its "\n".
    EXPECT_EQ(serve_text(ping_of_length(c.length, 1)),
              (c.answered ? std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})") : too_large) + "\n")
        << c.length;
  }
}

TEST_F(ServerTest, ServeStopsAtALineThatIsNotUtf8) {
  const std::string input = std::string(R"({"id":1,"method":"ping"})") + "\n" + "{\"id\":\"\xFF\",\"method\":\"ping\"}" +
                            "\n" + R"({"id":3,"method":"ping"})" + "\n";
  EXPECT_EQ(serve_text(input), R"({"id":1,"jsonrpc":"2.0","result":{}})"
                               "\n");
}

TEST_F(ServerTest, ServeKeepsReadingWhenItsOutputFails) {
  std::istringstream in(R"({"id":1,"method":"ping"})"
                        "\n"
                        R"({"id":2,"method":"ping"})"
                        "\n");
  std::ostream broken(nullptr);  // every write fails
  serve(store_, in, broken);
  EXPECT_TRUE(in.eof());
}

}  // namespace
}  // namespace quil::mcp

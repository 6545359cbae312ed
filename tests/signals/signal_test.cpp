// The signal record's JSON form, which the cache stores and reports print,
// and the error type of the gathering.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "signals/signal.hpp"

namespace quil::signals {
namespace {

ExternalSignal sample_signal() {
  return ExternalSignal{.source = "anilist",
                        .topic = " 葬送のフリーレン ",
                        .value = nlohmann::json::parse(R"({"title":"Frieren","id":154587,"average_score":91})"),
                        .timestamp_iso = "2025-03-01T09:15:42.123+00:00",
                        .url = "https://anilist.co/anime/154587",
                        .language = std::nullopt};
}

TEST(SignalJson, CompactFormHasSixMembersInOrderAndSortedValueKeys) {
  EXPECT_EQ(signal_json(sample_signal()),
            R"({"source":"anilist","topic":" 葬送のフリーレン ","value":{"average_score":91,"id":154587,"title":"Frieren"},)"
            R"("timestamp_iso":"2025-03-01T09:15:42.123+00:00","url":"https://anilist.co/anime/154587","language":null})");
  EXPECT_EQ(signals_json({}), "[]");
}

TEST(SignalJson, PrettyFormIndentsTwoBlanksALevel) {
  ExternalSignal s = sample_signal();
  s.value = nlohmann::json::parse(R"({"b":[1,{}],"a":{}})");
  s.url.reset();
  s.language = "ja";
  EXPECT_EQ(signals_json_pretty({s}), R"([
  {
    "source": "anilist",
    "topic": " 葬送のフリーレン ",
    "value": {
      "a": {},
      "b": [
        1,
        {}
      ]
    },
    "timestamp_iso": "2025-03-01T09:15:42.123+00:00",
    "url": null,
    "language": "ja"
  }
])");
  EXPECT_EQ(signals_json_pretty({}), "[]");
}

TEST(SignalJson, AListReadsBackAsWritten) {
  ExternalSignal bare = sample_signal();
  bare.url.reset();
  bare.value = nullptr;
  const std::vector<ExternalSignal> list = {sample_signal(), bare};
  auto back = read_signals(signals_json(list));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, list);
  auto pretty = read_signals(signals_json_pretty(list));
  ASSERT_TRUE(pretty) << pretty.error().text;
  EXPECT_EQ(*pretty, list);
}

struct ReadCase {
  const char* what;
  const char* json;
  const char* error;  // "" when it reads
};

TEST(SignalJson, TheReaderNamesWhatIsWrong) {
  const ReadCase cases[] = {
      {"language missing", R"([{"source":"s","topic":"t","value":1,"timestamp_iso":"x","url":null}])", ""},
      {"an extra member", R"([{"title":"x","source":"s","topic":"t","value":{},"timestamp_iso":"x"}])", ""},
      {"five values as an array", R"([["s","t",{},"x",null]])", ""},
      {"timestamp missing", R"([{"source":"s","topic":"t","value":1}])",
       "missing field `timestamp_iso` at line 1 column 37"},
      {"value missing", R"([{"source":"s","topic":"t","timestamp_iso":"x"}])", "missing field `value`"},
      {"url twice", R"([{"source":"s","topic":"t","value":1,"timestamp_iso":"x","url":"a","url":"b"}])",
       "duplicate field `url`"},
      {"four values", R"([["s","t",{},"x"]])", "invalid length 4, expected struct ExternalSignal with 6 elements"},
      {"a number", R"([5])", "invalid type: integer `5`, expected struct ExternalSignal"},
      {"an object", R"({"source":"s"})", "invalid type: map, expected a sequence"},
      {"a url that is a number", R"([{"source":"s","topic":"t","value":1,"timestamp_iso":"x","url":3}])",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_signals(c.json);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(read) << c.what << ": " << read.error().text;
      continue;
    }
    ASSERT_FALSE(read) << c.what;
    EXPECT_TRUE(read.error().text.starts_with(c.error)) << c.what << ": " << read.error().text;
  }
  auto bare = read_signals(R"([{"source":"s","topic":"t","value":1,"timestamp_iso":"x"}])");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->front().url);
  EXPECT_FALSE(bare->front().language);
}

TEST(SignalRecord, MakeSignalStampsTheTimeAsRfc3339WithOffset) {
  using namespace std::chrono;
  const util::SystemTime at = util::SystemTime(seconds(1'700'000'000)) + milliseconds(250);
  ExternalSignal s = make_signal("mal", "Frieren", nlohmann::json::object(), std::nullopt, "en", at);
  EXPECT_EQ(s.timestamp_iso, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(make_signal("mal", "x", {}, {}, {}, util::SystemTime(seconds(1'700'000'000))).timestamp_iso,
            "2023-11-14T22:13:20+00:00");
}

TEST(VerticalErrorTest, AFailedRequestBecomesNetworkOrItsOwnText) {
  VerticalError timeout = vertical_error(http::Error{http::ErrorKind::Timeout, "Operation timed out after 20001 ms"});
  EXPECT_EQ(timeout.kind, VerticalError::Kind::Network);
  EXPECT_EQ(timeout.message(), "network: Operation timed out after 20001 ms");
  EXPECT_EQ(error_kind(timeout), ErrorKind::Network);
  VerticalError refused = vertical_error(http::Error{http::ErrorKind::InvalidRequest, "invalid value for header Authorization"});
  EXPECT_EQ(refused.kind, VerticalError::Kind::Message);
  EXPECT_EQ(refused.message(), "invalid value for header Authorization");
  VerticalError limited{.kind = VerticalError::Kind::DataSource, .text = "anilist http 429 Too Many Requests: ", .status = 429};
  EXPECT_EQ(limited.message(), "data source: anilist http 429 Too Many Requests: ");
  EXPECT_EQ(error_kind(limited), ErrorKind::RateLimited);
}

}  // namespace
}  // namespace quil::signals

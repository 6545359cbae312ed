// The shared reading of actions, parameters and model replies.
#include "packs/action_kit.hpp"

#include <gtest/gtest.h>

#include "packs/catalogue.hpp"
#include "packs/commands.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;

TEST(PackReading, CodeFencesAreStrippedAndProseIsLeftAlone) {
  struct Case {
    const char* raw;
    const char* stripped;
  } cases[] = {
      {"```json\n[]\n```", "[]"},
      {"  ```\n\n{\"a\":1}\n``````  ", "{\"a\":1}"},
      {"```JSON\n[]\n```", "JSON\n[]"},
      {"\n {\"a\":1} \n", "{\"a\":1}"},
      {"{\"a\":1}\n```", "{\"a\":1}\n```"},
      {"Here you go:\n```json\n[]\n```", "Here you go:\n```json\n[]\n```"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_code_fences(c.raw), c.stripped) << c.raw;
}

TEST(PackReading, AnActionNeedsNameAndParams) {
  auto object = read_pack_action(json::parse(R"({"name":"account_health","params":null,"extra":1})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->name, "account_health");
  EXPECT_TRUE(object->params.is_null());
  auto pair = read_pack_action(json::parse(R"(["classify_reply",{"text":"hi"}])"));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->params["text"], "hi");
  auto without = read_pack_action(json::parse(R"({"name":"account_health"})"));
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().starts_with("missing field `params`")) << without.error();
  auto number = read_pack_action(json::parse(R"({"name":5,"params":{}})"));
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().starts_with("invalid type: integer `5`, expected a string")) << number.error();
}

constexpr std::array<FieldSpec, 3> kReadingFields = {{
    {"score", FieldKind::U8},
    {"note", FieldKind::OptText, Presence::Nullable},
    {"count", FieldKind::U32, Presence::Defaulted, 7},
}};
constexpr RecordSchema kReadingRecord{"struct Sample", kReadingFields};

TEST(PackReading, RecordsAreReadStrictly) {
  struct Case {
    const char* text;
    const char* read;   // the record as JSON, or empty when refused
    const char* error;  // the start of the refusal
  } cases[] = {
      {R"({"score":255})", R"({"count":7,"note":null,"score":255})", ""},
      {R"({"score":0,"note":"n","count":3,"other":[1]})", R"({"count":3,"note":"n","score":0})", ""},
      {R"([9,null])", R"({"count":7,"note":null,"score":9})", ""},
      {R"({"score":256})", "", "invalid value: integer `256`, expected u8"},
      {R"({"score":-1})", "", "invalid value: integer `-1`, expected u8"},
      {R"({"score":3.5})", "", "invalid type: floating point `3.5`, expected u8"},
      {R"({"score":"1"})", "", "invalid type: string \"1\", expected u8"},
      {R"({"score":1,"score":2})", "", "duplicate field `score`"},
      {R"({"note":"n"})", "", "missing field `score`"},
      {R"([9])", "", "invalid length 1, expected struct Sample with 3 elements"},
      {R"([9,null,1,2])", "", "trailing characters"},
      {R"({"score":1} and more)", "", "trailing characters"},
      {R"({"score":1,"note":)", "", "EOF while parsing"},
      {R"(null)", "", "invalid type: null, expected struct Sample"},
  };
  for (const Case& c : cases) {
    auto read = read_record_text(c.text, kReadingRecord);
    if (*c.read != '\0') {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text;
      EXPECT_EQ(read->dump(), c.read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().text.starts_with(c.error)) << c.text << ": " << read.error().text;
    }
  }
}

TEST(PackReading, ParametersNameTheRecordAndRefuseOverlongText) {
  auto missing = read_params(json::object(), kReadingRecord, "{score, note?, count?}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PackError::Kind::InvalidParams);
  EXPECT_TRUE(missing.error().message().starts_with("invalid params: expected {score, note?, count?}: missing field `score`"))
      << missing.error().message();
  auto long_note = read_params(json{{"score", 1}, {"note", std::string(kMaxParamChars + 1, 'x')}}, kReadingRecord, "{score}");
  ASSERT_FALSE(long_note);
  EXPECT_EQ(long_note.error().message(), "invalid params: note is longer than 20000 characters");
}

TEST(PackReading, ErrorTextsAndKinds) {
  EXPECT_EQ(PackError::unimplemented("crm_sync").message(), "crm_sync not yet implemented");
  EXPECT_EQ(PackError::unknown_action("").message(), "unknown action: ");
  EXPECT_EQ(PackError::no_provider().message(), "llm: no LLM provider");
  EXPECT_EQ(error_kind(PackError::no_provider()), ErrorKind::NotConfigured);
  EXPECT_EQ(PackError::connector_missing("anime-ip vertical not enabled").message(),
            "connector missing: anime-ip vertical not enabled");
  const PackError unreadable = unreadable_reply("parse sequence", {"expected value at line 1 column 1"}, std::string(250, 'a'));
  EXPECT_EQ(unreadable.message(), "storage: parse sequence: expected value at line 1 column 1; raw=" + std::string(200, 'a'));
  EXPECT_EQ(error_kind(unreadable), ErrorKind::ServiceFailed);
  EXPECT_EQ(to_json(PackResult{json::array(), 0.0, "Standard", std::nullopt}).dump(),
            R"({"data":[],"estimated_cost_jpy":0.0,"used_tier":"Standard","used_model":null})");
}

TEST(PackCatalogue, PacksAndActionIds) {
  std::vector<std::string_view> ids;
  for (const PackInfo& info : pack_catalogue()) {
    ids.push_back(info.id);
    for (std::string_view action : info.actions) {
      EXPECT_EQ(action.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << action;
    }
    EXPECT_NE(make_pack(info.id), nullptr) << info.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"marketing", "sales", "hr", "cs", "executive", "product", "alliance", "commerce"}));
  EXPECT_EQ(find_pack("commerce")->actions.size(), 6u);
  EXPECT_EQ(find_pack("marketing")->actions.size(), 12u);
  EXPECT_EQ(make_pack("Sales"), nullptr);
}

TEST(PackContextBuild, OnlyTheVerticalsAskedForThatExist) {
  const llm::AppRuntime runtime{"/data/com.quil.desktop/quil.db", nullptr};
  const PackContext with = build_context(runtime, "u1", {"anime-ip", "other", "anime-ip"}, {});
  EXPECT_EQ(with.verticals.size(), 1u);
  ASSERT_NE(with.vertical("anime-ip"), nullptr);
  EXPECT_EQ(with.vertical("anime-ip")->dictionary().entries.size(), 10u);
  EXPECT_EQ(with.vertical("anime-ip")->dictionary().entries.front().term, "製作委員会");
  EXPECT_EQ(with.vertical("ANIME-IP"), nullptr);
  EXPECT_EQ(*with.data_dir, "/data/com.quil.desktop");
  EXPECT_EQ(with.user_id, "u1");
  const PackContext without = build_context({"quil.db", nullptr}, "u2", {}, {});
  EXPECT_TRUE(without.verticals.empty());
  EXPECT_EQ(without.vertical("anime-ip"), nullptr);
  EXPECT_EQ(*without.data_dir, "quil.db");
}

}  // namespace
}  // namespace quil::packs::test

// The marketing pack's frame: its dispatch, the provider of each tier, the
// cleaning and strict reading of model replies, and its store connections.
#include "packs/marketing/frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "packs/catalogue.hpp"
#include "packs/pack_fixture.hpp"
#include "util/utf8.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;
namespace mk = marketing;

TEST(MarketingFrame, CodeFencesComeOffExactlyAsAReplyCarriesThem) {
  struct Case {
    const char* raw;
    const char* stripped;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},
      {"{\"a\":1}\n```", "{\"a\":1}\n```"},
      {"```json\r\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json{}```", "{}"},
      {"```json\n{\"a\":1}\n```\n\nnote", "{\"a\":1}\n```\n\nnote"},
      {"\u3000 ```json\n\n\n[1]\n``````\n", "[1]"},
      {"```yaml\na: 1\n```", "yaml\na: 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(mk::strip_code_fences(c.raw), c.stripped) << c.raw;
}

constexpr std::array<FieldSpec, 2> kReplyFields = {{
    {"label", FieldKind::Text},
    {"count", FieldKind::U32},
}};
constexpr RecordSchema kReply{"struct Reply", kReplyFields};

TEST(MarketingFrame, TheReplyReaderIsStrict) {
  struct Case {
    const char* reply;
    const char* read;   // the record, or "" when refused
    const char* error;  // the start of the refusal
  } cases[] = {
      {"```json\n{\"label\":\"a\",\"count\":2}\n```", R"({"count":2,"label":"a"})", ""},
      {"```\n{\"label\":\"a\",\"count\":2,\"extra\":[1]}\n```", R"({"count":2,"label":"a"})", ""},
      {"  {\"label\":\"a\",\"count\":2}  ", R"({"count":2,"label":"a"})", ""},
      {R"({"label":"a","count":2,"label":"b"})", "", "storage: LLM JSON parse failed: duplicate field `label`"},
      {R"({"label":"a","count":2.5})", "", "storage: LLM JSON parse failed: invalid type: floating point `2.5`, expected u32"},
      {"{\"label\":\"a\",\"count\":2}\nHope this helps!", "", "storage: LLM JSON parse failed: trailing characters"},
      {"```JSON\n{\"label\":\"a\",\"count\":2}\n```", "", "storage: LLM JSON parse failed: expected value"},
      {"Here it is:\n```json\n{\"label\":\"a\",\"count\":2}\n```", "", "storage: LLM JSON parse failed: expected value"},
  };
  for (const Case& c : cases) {
    auto read = mk::read_reply(c.reply, kReply);
    if (*c.read != '\0') {
      ASSERT_TRUE(read) << c.reply << " -> " << read.error().message();
      EXPECT_EQ(read->dump(), c.read) << c.reply;
    } else {
      ASSERT_FALSE(read) << c.reply;
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << c.reply << " -> " << read.error().message();
      EXPECT_NE(read.error().message().find("\nraw: "), std::string::npos);
    }
  }
}

TEST(MarketingFrame, AParseFailureShowsFiveHundredCharactersOfTheCleanedReply) {
  std::string long_reply = "```json\n{";
  for (int i = 0; i < 700; ++i) long_reply += "あ";
  auto refused = mk::read_reply(long_reply, kReply);
  ASSERT_FALSE(refused);
  const std::string message = refused.error().message();
  const std::string raw = message.substr(message.find("\nraw: ") + 6);
  EXPECT_EQ(util::utf8_length(raw), 500u);
  EXPECT_TRUE(raw.starts_with("{あ")) << raw.substr(0, 20);  // cleaned: the fence is gone

  auto short_one = mk::read_reply("[1,", kReply, mk::kLlmParse);
  ASSERT_FALSE(short_one);
  EXPECT_TRUE(short_one.error().message().starts_with("storage: LLM parse: ")) << short_one.error().message();
  EXPECT_TRUE(short_one.error().message().ends_with("\nraw: [1,")) << short_one.error().message();
}

// Two loopback models: one registered as the best, one as the fast.
class MarketingProviders : public PackFixture {
 protected:
  void SetUp() override {
    PackFixture::SetUp();
    gemini_.on("POST", "/v1beta/models/gemini-2.5-pro:generateContent", [this](const testing::FakeRequest&) {
      return best_fails_ ? testing::FakeResponse{.status = 500, .body = R"({"error":{"message":"down"}})"}
                         : testing::FakeResponse{.body = testing::gemini_reply(json::array({{{"text", "from best"}}}))};
    });
    set_reply("from fast");
  }
  std::shared_ptr<const llm::LlmRegistry> both() {
    auto best = std::make_shared<llm::GeminiClient>("gm-test", "gemini-2.5-pro", gemini_.url(), http::client(30));
    auto fast = std::make_shared<llm::GeminiClient>("gm-test", "gemini-2.5-flash", gemini_.url(), http::client(30));
    auto made = llm::LlmRegistry::from_providers(best, fast);
    EXPECT_TRUE(made);
    return std::make_shared<const llm::LlmRegistry>(std::move(*made));
  }
  bool best_fails_ = false;
};

TEST_F(MarketingProviders, EachTierAsksTheFirstProviderOfItsChainOnly) {
  PackContext c = context();
  c.llm = both();
  auto gold = mk::ask(c, mk::Tier::Gold, mk::WhenNoProvider::NoGoldTier, "sys", "user", 600);
  ASSERT_TRUE(gold) << gold.error().message();
  EXPECT_EQ(gold->text, "from best");
  EXPECT_EQ(gold->model, "gemini-2.5-pro");
  auto standard = mk::ask(c, mk::Tier::Standard, mk::WhenNoProvider::NoLlmProvider, "sys", "user", 600);
  ASSERT_TRUE(standard) << standard.error().message();
  EXPECT_EQ(standard->model, "gemini-2.5-flash");

  // A failing first provider is the answer: the fast one, next in the
  // Gold chain, is not asked.
  best_fails_ = true;
  const size_t asked = gemini_.requests().size();
  auto failed = mk::ask(c, mk::Tier::Gold, mk::WhenNoProvider::NoGoldTier, "sys", "user", 600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PackError::Kind::Llm);
  EXPECT_TRUE(failed.error().message().starts_with("llm: ")) << failed.error().message();
  EXPECT_EQ(gemini_.requests().size(), asked + 1);
}

TEST_F(MarketingProviders, AnEmptyTierAnswersInTheActionsOwnWords) {
  PackContext c = context();
  c.llm = std::make_shared<const llm::LlmRegistry>();
  struct Case {
    mk::Tier tier;
    mk::WhenNoProvider missing;
    const char* message;
  } cases[] = {
      {mk::Tier::Standard, mk::WhenNoProvider::NoLlmProvider, "llm: no LLM provider"},
      {mk::Tier::Standard, mk::WhenNoProvider::NoStandardTier, "connector missing: no Standard tier LLM"},
      {mk::Tier::Gold, mk::WhenNoProvider::NoGoldTier, "connector missing: no Gold tier LLM"},
  };
  for (const Case& k : cases) {
    auto answer = mk::ask(c, k.tier, k.missing, "sys", "user", 600);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), k.message);
  }
  c.llm = nullptr;
  EXPECT_EQ(mk::choose_provider(c, mk::Tier::Gold, mk::WhenNoProvider::NoGoldTier).error().message(),
            "connector missing: no Gold tier LLM");
  EXPECT_TRUE(gemini_.requests().empty());
}

TEST_F(MarketingProviders, ResultsNameTheirTierAndKeepKeysInNameOrder) {
  const PackResult gold = mk::make_result(json{{"zeta", 1}, {"alpha", {{"b", 1}, {"a", 2}}}}, 30.0, mk::Tier::Gold, "m");
  EXPECT_EQ(to_json(gold).dump(),
            R"({"data":{"alpha":{"a":2,"b":1},"zeta":1},"estimated_cost_jpy":30.0,"used_tier":"Gold","used_model":"m"})");
  EXPECT_EQ(mk::make_result(json::object(), 1.7, mk::Tier::Standard, "m").used_tier, "Standard");
}

TEST_F(MarketingProviders, AWritingConnectionNeverCreatesAMissingStore) {
  PackContext c = context();
  auto writer = mk::open_db_for_writing(c);
  ASSERT_TRUE(writer) << writer.error().message();
  c.db_path = dir_.path() / "elsewhere" / "quil.db";
  c.open_store = read_only_opener(c.db_path);
  auto refused_writer = mk::open_db_for_writing(c);
  auto refused_reader = mk::open_db(c);
  for (const auto* opened : {&refused_writer, &refused_reader}) {
    ASSERT_FALSE(*opened);
    EXPECT_TRUE(opened->error().message().starts_with("storage: open db: ")) << opened->error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(c.db_path));
}

TEST_F(MarketingProviders, AnIdMatchesOnlyWhole) {
  const auto pack = make_marketing_pack();
  for (const char* id : {"Detect_trends", " detect_trends", "detect_trends ", "", "generate_blog_posts"}) {
    auto outcome = pack->execute(context(), PackAction{id, json::object()});
    ASSERT_FALSE(outcome) << id;
    EXPECT_EQ(outcome.error().message(), std::string("unknown action: ") + id);
  }
  auto vertical = mk::require_anime_vertical(context());
  ASSERT_FALSE(vertical);
  EXPECT_EQ(vertical.error().message(), "connector missing: anime-ip vertical not enabled");
}

}  // namespace
}  // namespace quil::packs::test

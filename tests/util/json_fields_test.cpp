// A record written by its members' names: the keys in the order named, each
// value as nlohmann writes it, an absent optional as null, or left out where
// the record says so.
#include "util/json_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quil::util {
namespace {

struct JsonFieldsEntry {
  std::string zeta;
  int64_t count = 0;
  int small = 0;
  uint32_t size = 0;
  bool enabled = false;
  double score = 0;
  std::optional<std::string> note;
  std::optional<int64_t> rank;
  std::vector<std::string> tags;
  std::map<std::string, std::string> photos;
  OrderedJson payload;
};

JsonFieldsEntry json_fields_entry() {
  return {.zeta = "z",
          .count = -3,
          .small = 7,
          .size = 4000000000u,
          .enabled = true,
          .score = 2.0,
          .note = std::nullopt,
          .rank = 5,
          .tags = {"a", "b"},
          .photos = {{"b@x", "u2"}, {"a@x", "u1"}},
          .payload = OrderedJson{{"y", 1}, {"x", 2}}};
}

TEST(JsonFields, WritesTheNamedMembersInTheirOrderWithEachValuesOwnJsonType) {
  const JsonFieldsEntry e = json_fields_entry();
  const OrderedJson out =
      QUIL_JSON_FIELDS(e, zeta, count, small, size, enabled, score, note, rank, tags, photos, payload);
  // A double that holds a whole number stays a floating point ("2.0"), an
  // absent optional is null, the key order is the list's, not the alphabet's.
  EXPECT_EQ(out.dump(),
            R"({"zeta":"z","count":-3,"small":7,"size":4000000000,"enabled":true,"score":2.0,"note":null,)"
            R"("rank":5,"tags":["a","b"],"photos":{"a@x":"u1","b@x":"u2"},"payload":{"y":1,"x":2}})");
  EXPECT_TRUE(out["count"].is_number_integer());
  EXPECT_TRUE(out["score"].is_number_float());
}

TEST(JsonFields, AddsAfterTheKeysAnObjectHoldsAndLeavesOutAbsentPresentOnlyFields) {
  struct Case {
    const char* what;
    std::optional<std::string> note;
    std::optional<int64_t> rank;
    std::string json;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, R"({"kind":"k","zeta":"z","count":-3})"},
      {"one present", std::nullopt, 0, R"({"kind":"k","zeta":"z","count":-3,"rank":0})"},
      {"an empty text is present", "", 9, R"({"kind":"k","zeta":"z","count":-3,"note":"","rank":9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonFieldsEntry e = json_fields_entry();
    e.note = c.note;
    e.rank = c.rank;
    OrderedJson out = OrderedJson::object();
    out["kind"] = "k";
    QUIL_JSON_ADD_FIELDS(out, e, zeta, count);
    QUIL_JSON_ADD_PRESENT(out, e, note, rank);
    EXPECT_EQ(out.dump(), c.json);
  }
}

TEST(JsonFields, AnUnorderedObjectGetsTheSameKeysAndValues) {
  const JsonFieldsEntry e = json_fields_entry();
  const nlohmann::json out = QUIL_JSON_FIELDS_AS(nlohmann::json, e, zeta, note, rank);
  EXPECT_EQ(out.dump(), R"({"note":null,"rank":5,"zeta":"z"})");
}

}  // namespace
}  // namespace quil::util

// Quick successive changes of one live setting, through the real
// dispatcher and its task runtime: each call takes effect in call order, so
// a read right after two changes sees the later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app_fixture.hpp"

namespace quil::app::testing {
namespace {

struct SettingOrderCase {
  const char* setter;
  const char* getter;
  const char* key;
  json first;
  json second;
  json initial;  // put back afterwards: the settings are the process's
};

const SettingOrderCase kSettingOrderCases[] = {
    {"set_output_style", "get_output_style", "style", "keigo", "formal_keigo", "natural"},
    {"set_voice_output_language", "get_voice_output_language", "language", "en", "ja", "off"},
    {"set_screen_context", "get_screen_context", "enabled", true, false, false},
    {"set_whisper_mode", "get_whisper_mode", "enabled", true, false, false},
};

TEST_F(AppTest, QuickChangesOfOneSettingApplyInCallOrder) {
  constexpr int kRounds = 150;
  for (const SettingOrderCase& c : kSettingOrderCases) {
    std::mutex mutex;
    std::vector<json> seen;
    std::vector<std::string> failures;
    for (int round = 0; round < kRounds; ++round) {
      auto keep = [&](Reply reply) {
        std::lock_guard lock(mutex);
        if (!reply) failures.push_back(reply.error().text());
      };
      app_.dispatch(c.setter, {{c.key, c.first}}, keep);
      app_.dispatch(c.setter, {{c.key, c.second}}, keep);
      app_.dispatch(c.getter, json::object(), [&](Reply reply) {
        std::lock_guard lock(mutex);
        if (reply) seen.push_back(*reply); else failures.push_back(reply.error().text());
      });
    }
    app_.wait_idle();
    EXPECT_EQ(failures, std::vector<std::string>{}) << c.setter;
    ASSERT_EQ(seen.size(), static_cast<size_t>(kRounds)) << c.setter;
    const auto stale = std::count_if(seen.begin(), seen.end(), [&](const json& value) { return value != c.second; });
    EXPECT_EQ(stale, 0) << c.setter << ": a read saw a change out of order";
    EXPECT_EQ(call(c.getter), Reply(c.second)) << c.setter;
    EXPECT_TRUE(call(c.setter, {{c.key, c.initial}}).has_value()) << c.setter;
  }
}

}  // namespace
}  // namespace quil::app::testing

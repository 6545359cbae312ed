#include "audio/commands.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

TEST(SystemAudioPreference, StoredAsTrueOrFalseAndReadBack) {
  testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn.has_value());
  db::DbState state(std::move(*conn));
  EXPECT_EQ(get_system_audio_enabled(state), true);  // both sides of a call unless switched off
  for (const bool enabled : {false, true}) {
    ASSERT_TRUE(set_system_audio_enabled(state, enabled).has_value());
    EXPECT_EQ(get_system_audio_enabled(state), enabled);
    auto held = state.lock();
    EXPECT_EQ(testing::scalar(**held, "SELECT value FROM preferences WHERE key = 'system_audio_enabled'"),
              enabled ? "true" : "false");
  }
  testing::break_lock(state);
  for (const CommandError& error : {get_system_audio_enabled(state).error(), set_system_audio_enabled(state, true).error()}) {
    EXPECT_TRUE(error.text().starts_with("Lock error: ")) << error;
    EXPECT_EQ(error.kind, ErrorKind::Storage) << error;
  }
}

}  // namespace
}  // namespace quil::audio

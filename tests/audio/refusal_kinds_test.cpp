// The audio commands' refusals reach the page with their kind, through the
// application's dispatcher: a recording the folders may not read is not
// permitted and a missing one not found, a recording toggled where this
// program has no capture is not configured, the store's broken lock is
// storage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/commands.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"

namespace quil::audio {
namespace {

TEST(AudioRefusalKinds, EachRefusalCarriesItsKind) {
  quil::testing::AppDataDir data;
  shell::App app;
  app.paths().app_data = data.path();
  app.manage_new<db::DbState>(quil::testing::open_store(data.path()));
  register_commands(app.commands());
  std::ofstream(data.path() / "private.wav") << "RIFF";
  quil::testing::expect_refusal_kinds(
      app, {
               {"a file outside the recordings folders", "playback_duration",
                {{"path", (data.path() / "private.wav").string()}}, ErrorKind::NotPermitted},
               {"a recording not there", "playback_duration",
                {{"path", (data.recordings_dir() / "missing.wav").string()}}, ErrorKind::NotFound},
               {"a recording toggled without a capture", "toggle_recording", nlohmann::json::object(),
                ErrorKind::NotConfigured, "unavailable"},
           });
  quil::testing::break_lock(*app.try_state<db::DbState>());
  quil::testing::expect_refusal_kinds(
      app, {{"a broken store lock", "set_system_audio_enabled", {{"enabled", true}}, ErrorKind::Storage}});
}

}  // namespace
}  // namespace quil::audio

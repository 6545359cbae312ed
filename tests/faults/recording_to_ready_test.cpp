// A recording in the real program becomes a ready meeting: spoken into a
// private PulseAudio microphone, transcribed and summarised by loopback
// stand-ins of the speech service and the notes model, read back through
// the program's own commands. Killed while it waits for the transcript,
// the next start finishes the meeting once, to the same result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "quil_home.hpp"
#include "store_audit.hpp"
#include "support/bridge_events.hpp"
#include "support/eventually.hpp"

namespace quil::faults {
namespace {

using namespace std::chrono_literals;
using quil::testing::BridgeEvent;
using quil::testing::BridgeEvents;
using quil::testing::PulseDaemon;

class RecordingToReady : public RealProgramTest {
 protected:
  // Records the spoken fixture through the microphone, once the capture
  // hears it; the stop's result.
  nlohmann::json record(const RunningQuil& quil) {
    auto id = call_ok(quil, "start_recording", nlohmann::json::object());
    if (!id.is_string()) return nullptr;
    const auto spool = home_.recordings_dir() / (id.get<std::string>() + ".mic.spool");
    EXPECT_TRUE(quil::testing::eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(spool, ec) > 0 && !ec;
    }, 10s)) << "the microphone delivered nothing\n" << quil.app->output();
    EXPECT_EQ(daemon_->run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech_.string()}), 0);
    return call_ok(quil, "stop_recording", nlohmann::json::object());
  }
};

// The events about one meeting, by name, in arrival order.
std::vector<std::string> events_about(const std::vector<BridgeEvent>& events, const std::string& meeting_id) {
  std::vector<std::string> names;
  for (const auto& e : events) {
    const bool about = e.payload == meeting_id || (e.payload.is_object() && (e.payload.value("meeting_id", "") == meeting_id ||
                                                                          e.payload.value("meetingId", "") == meeting_id));
    if (about) names.push_back(e.name);
  }
  return names;
}

std::vector<std::string> segment_texts(const nlohmann::json& segments) {
  std::vector<std::string> texts;
  for (const auto& s : segments) texts.push_back(s.value("text", ""));
  return texts;
}

TEST_F(RecordingToReady, SpokenMeetingBecomesReadyAndAKillWhileTranscribingIsFinishedOnceAtTheNextStart) {
  auto quil = start_quil(env_);
  ASSERT_TRUE(quil.app);
  BridgeEvents events(quil.url);
  ASSERT_TRUE(events.subscribed(5s));

  auto stopped = record(quil);
  ASSERT_TRUE(stopped.is_object());
  const std::string id = stopped["meeting_id"];
  ASSERT_TRUE(events.wait([&](const auto& seen) { return events_about(seen, id).size() >= 5; }, 30s))
      << quil.app->output();
  EXPECT_EQ(events_about(events.events(), id),
            (std::vector<std::string>{"recording://started", "recording://stopped", "pipeline://started",
                                      "pipeline://transcribed", "pipeline://notes-ready"}));

  // What the pages read back, once the run has marked the meeting ready.
  nlohmann::json meeting;
  EXPECT_TRUE(quil::testing::eventually([&] {
    meeting = call_ok(quil, "get_meeting", {{"meetingId", id}});
    return meeting.value("status", "") == "ready";
  })) << meeting.dump();
  EXPECT_EQ(meeting["title"], kStandInNotesTitle);
  EXPECT_GE(meeting["duration_sec"].get<int64_t>(), kSpokenSeconds - 2) << meeting.dump();
  EXPECT_EQ(segment_texts(call_ok(quil, "get_segments_for_meeting", {{"meetingId", id}})), stand_in_utterances());
  auto notes = call_ok(quil, "get_notes_for_meeting", {{"meetingId", id}});
  EXPECT_NE(notes.dump().find("来期の予算配分を確認した"), std::string::npos) << notes.dump();

  // The speech service heard this recording, and the notes model read its transcript.
  const std::string wav = stopped["audio_path"];
  ASSERT_EQ(services_.speech.requests().size(), 1u);
  const auto upload = services_.speech.requests()[0];
  EXPECT_EQ(upload.header("xi-api-key"), "xi-fault-test");
  bool sent_file = false;
  for (const auto& part : upload.parts) sent_file = sent_file || (part.name == "file" && part.content.size() == std::filesystem::file_size(wav));
  EXPECT_TRUE(sent_file) << "the upload carries the whole recording";
  ASSERT_EQ(services_.notes.requests().size(), 1u);
  EXPECT_NE(services_.notes.requests()[0].body.find(stand_in_utterances()[1]), std::string::npos);

  // The recording is the user's alone, inside the recordings folder.
  struct stat st{};
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::filesystem::canonical(wav).parent_path(), std::filesystem::canonical(home_.recordings_dir()));

  // A second meeting, in the next run of the program: it dies while the
  // speech service still works on the recording.
  EXPECT_EQ(quil.app->stop(SIGTERM), 0);
  auto next = start_quil(env_);
  ASSERT_TRUE(next.app);
  services_.hold_speech();
  auto second = record(next);
  ASSERT_TRUE(second.is_object());
  const std::string killed_id = second["meeting_id"];
  ASSERT_TRUE(services_.await_speech_requests(2, 20s)) << next.app->output();
  EXPECT_EQ(next.app->stop(SIGKILL), SIGKILL);
  services_.release_speech();
  for (const auto& m : read_meetings(home_.data_dir())) {
    if (m.id == killed_id) {
      EXPECT_EQ(m.status, "processing");
    }
  }

  auto again = start_quil(env_);
  ASSERT_TRUE(again.app);
  ASSERT_TRUE(quil::testing::eventually([&] { return settled(home_.data_dir()); }, 30s)) << again.app->output();
  auto resumed = call_ok(again, "get_meeting", {{"meetingId", killed_id}});
  EXPECT_EQ(resumed["status"], "ready") << resumed.dump();
  EXPECT_EQ(resumed["title"], kStandInNotesTitle);
  EXPECT_EQ(segment_texts(call_ok(again, "get_segments_for_meeting", {{"meetingId", killed_id}})), stand_in_utterances());
  EXPECT_EQ(services_.notes.requests().size(), 2u) << "one notes request for each meeting";
  EXPECT_EQ(store_faults(home_.data_dir(), static_cast<int>(stand_in_utterances().size())), std::vector<std::string>{});
  EXPECT_EQ(again.app->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quil::faults

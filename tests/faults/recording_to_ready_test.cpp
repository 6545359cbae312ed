// A recording in the real program becomes a ready meeting: spoken into a
// private PulseAudio microphone that is quiet when the recording starts, transcribed and summarised by loopback
// stand-ins of the speech service and the notes model, read back through
// the program's own commands. Killed while it waits for the transcript,
// the next start finishes the meeting once, to the same result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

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

// Index of the first sample louder than level from `from` on, or -1.
int64_t first_loud(const std::vector<int16_t>& samples, size_t from, int level) {
  for (size_t i = from; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > level) return static_cast<int64_t>(i);
  }
  return -1;
}

std::vector<int16_t> wav_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<int16_t> out(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

class RecordingToReady : public RealProgramTest {
 protected:
  // Records the spoken fixture through a microphone that, like one waking
  // up, delivers nothing until the speech begins one second after the
  // start; nothing plays into either sink before. With a click, a click is
  // played into both sinks at once after the speech, marking one instant
  // on both tracks. The stop's result.
  nlohmann::json record(const RunningQuil& quil, bool click = false) {
    // The computer's sound is recorded only while its switch is on.
    if (click) call_ok(quil, "set_system_audio_enabled", {{"enabled", true}});
    EXPECT_TRUE(daemon_->suspend_microphone(true));
    auto id = call_ok(quil, "start_recording", nlohmann::json::object());
    if (!id.is_string()) return nullptr;
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(daemon_->suspend_microphone(false));
    EXPECT_EQ(daemon_->run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech_.string()}), 0);
    if (click) {
      const std::string clicks = (home_.home() / "click.wav").string();
      EXPECT_EQ(daemon_->run("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", clicks, "synth", "0.05", "square", "200",
                                     "vol", "0.9", "pad", "0", "0.2"}),
                0);
      EXPECT_EQ(daemon_->run("pactl", {"load-module", "module-combine-sink", "sink_name=quil_fault_both", "adjust_time=1",
                                       std::string("slaves=") + PulseDaemon::kMicSink + "," + PulseDaemon::kSpeakerSink}),
                0);
      std::this_thread::sleep_for(1500ms);  // it evens out its two outputs' delays
      EXPECT_EQ(daemon_->run("paplay", {"--device=quil_fault_both", clicks}), 0);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(daemon_->run("pactl", {"unload-module", "module-combine-sink"}), 0);
    }
    return call_ok(quil, "stop_recording", nlohmann::json::object());
  }

  // How far apart the click lies on the two tracks the program kept
  // (QUIL_DEBUG_SPLIT_AUDIO), in samples; the track files go afterwards.
  int64_t click_offset(const std::string& meeting_id) {
    const auto mic_path = home_.recordings_dir() / (meeting_id + ".mic.wav");
    const auto system_path = home_.recordings_dir() / (meeting_id + ".system.wav");
    const auto mic = wav_samples(mic_path), system = wav_samples(system_path);
    std::filesystem::remove(mic_path);
    std::filesystem::remove(system_path);
    const int64_t on_system = first_loud(system, 0, 8'000);
    if (on_system < 0) return INT64_MAX;
    // The speech ended over a second before the click.
    const int64_t on_mic = first_loud(mic, static_cast<size_t>(std::max<int64_t>(on_system - 8'000, 0)), 8'000);
    if (on_mic < 0) return INT64_MAX;
    return on_mic - on_system;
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
  auto split_tracks = env_;
  split_tracks.push_back("QUIL_DEBUG_SPLIT_AUDIO=1");
  auto quil = start_quil(split_tracks);
  ASSERT_TRUE(quil.app);
  BridgeEvents events(quil.url);
  ASSERT_TRUE(events.subscribed(5s));

  auto stopped = record(quil, true);
  ASSERT_TRUE(stopped.is_object());
  const std::string id = stopped["meeting_id"];
  // The voice and the computer's sound stay together: 20 ms at most.
  EXPECT_LE(std::abs(click_offset(id)), 320) << quil.app->output();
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
  StoreLook store(home_.data_dir());
  ASSERT_TRUE(quil::testing::eventually([&] { return store.settled(); }, 30s)) << again.app->output();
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

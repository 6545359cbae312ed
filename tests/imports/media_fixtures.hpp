// Audio and video files made at test time with GStreamer's gst-launch-1.0:
// a sine tone of some seconds as MP3, Ogg Vorbis, WAV, or an MP4 with a
// test-pattern video track and an AAC sound track.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quil::imports::testing {

enum class Media { Mp3, Ogg, Wav, Mp4 };

// Writes path; the error names what failed. Skip the test when
// have_gst_launch() is false.
std::expected<void, std::string> make_media(Media kind, int seconds, const std::filesystem::path& path);
bool have_gst_launch();

}  // namespace quil::imports::testing

// Media files through GStreamer, the desktop's media framework: what a file
// holds, and the joining of a meeting's silent screen video with its audio.
// GStreamer's headers stay in the gst_*.cpp files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quil::screen_recorder {

// Opens GStreamer's libraries and starts it, once per process (later calls
// only report the outcome); the error says why it cannot be loaded
// ("GStreamer unavailable: cannot load ..."). Safe from any thread.
std::expected<void, std::string> ensure_gstreamer();

struct MediaProbe {
  bool has_video = false;
  bool has_audio = false;
  double duration_sec = 0;  // 0 when not known
};

// What the file holds, asked of GStreamer's discoverer with a 30-second
// limit; nullopt when it cannot be read as media. Blocking; thread-safe.
std::optional<MediaProbe> probe_media(const std::filesystem::path& path);

// Joins the video-only file with the meeting audio into out, on the audio's
// timeline: the audio from zero, the video from offset_ms (0 or less: from
// zero), the video cut where the audio ends when it would run past it. The
// H.264 video is copied, the audio encoded to AAC. An existing out is
// replaced. Without an audio track, the video alone from zero. Codes:
// 0 done (duration_sec_out, when given, gets the later of the audio's end
// and the video's, rounded to whole seconds); 1 out could not be removed;
// 2 no readable video track; 3 the video could not be joined; 5 a needed
// element (or GStreamer itself) is missing; 6 the framework reported an error; 7 not done within
// 300 s (the run is stopped, so it never writes over a later attempt).
// Blocking; calls are independent and thread-safe.
int mux_video_with_audio(const std::filesystem::path& video, const std::filesystem::path& audio,
                         const std::filesystem::path& out, int64_t offset_ms, int64_t* duration_sec_out);

}  // namespace quil::screen_recorder

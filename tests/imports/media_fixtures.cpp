#include "media_fixtures.hpp"

#include <sys/wait.h>

#include <vector>

#include "support/child_process.hpp"

namespace quil::imports::testing {
namespace {

constexpr const char* kGstLaunch = "/usr/bin/gst-launch-1.0";

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

bool have_gst_launch() { return std::filesystem::exists(kGstLaunch); }

std::expected<void, std::string> make_media(Media kind, int seconds, const std::filesystem::path& path) {
  const std::string tone = "audiotestsrc num-buffers=" + std::to_string(seconds) +
                           " samplesperbuffer=44100 ! audio/x-raw,rate=44100,channels=2 ! audioconvert";
  std::string line;
  switch (kind) {
    case Media::Mp3: line = tone + " ! lamemp3enc ! filesink location=OUT"; break;
    case Media::Ogg: line = tone + " ! vorbisenc ! oggmux ! filesink location=OUT"; break;
    case Media::Wav: line = tone + " ! wavenc ! filesink location=OUT"; break;
    case Media::Mp4:
      line = "mp4mux name=m ! filesink location=OUT videotestsrc num-buffers=" + std::to_string(seconds * 5) +
             " ! video/x-raw,framerate=5/1,width=160,height=120 ! x264enc ! m. " + tone + " ! avenc_aac ! m.";
      break;
  }
  std::vector<std::string> args = {"-q", "-e"};
  for (auto& w : words(line)) args.push_back(w == "location=OUT" ? "location=" + path.string() : w);
  auto pid = quil::testing::spawn_program(kGstLaunch, args, {"HOME=/tmp"}, {});
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  if (::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected("gst-launch-1.0 failed for " + path.string());
  }
  return {};
}

}  // namespace quil::imports::testing

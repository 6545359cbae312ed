// The promises a store and its recordings folders keep after any ending of
// the program, read from outside the program (a read-only connection and
// the folder listing), so a test can check them after a kill and a start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::faults {

// What a meeting looks like once the start-up work is done with it.
struct MeetingState {
  std::string id;
  std::string status;
  std::string audio_path;  // "" for NULL
  bool trashed = false;
  int segments = 0;
  int notes = 0;
};

// Looks at the store through one read-only connection, kept for as many
// looks as a wait makes: a connection reads the whole schema before its
// first answer, which at a look every few milliseconds kept a core busy
// beside the program the test waits on. Each look reads what is committed
// at that moment.
class StoreLook {
 public:
  explicit StoreLook(const std::filesystem::path& data_dir);

  std::vector<MeetingState> meetings();
  // How many meetings are in the trash.
  int64_t trashed_meetings();
  // True once no meeting is "recording" or "processing" and every live
  // "ready" meeting has its notes: what the start-up passes and the runs
  // they started leave behind.
  bool settled();

 private:
  db::Connection conn_;
};

// The meetings, through a connection of its own.
std::vector<MeetingState> read_meetings(const std::filesystem::path& data_dir);

// The names of the files in the recordings folders that no row owns (see
// store_faults for what a row owns).
std::vector<std::string> unowned_files(const std::filesystem::path& data_dir);

// Everything that breaks the promises, one line each; empty when all hold:
// - PRAGMA integrity_check answers ok, and no foreign key dangles;
// - every file in the recordings folders belongs to a row: its audio or
//   video, the audio's <id>.spkdom.json, or, while the meeting is still
//   "recording" (the next start rebuilds its audio from them), its spools,
//   head trim and partly written WAV;
// - every audio_path names an existing file;
// - a meeting's transcript is whole or absent (0 or transcript_segments
//   segments, never doubled), and a meeting has at most one notes row;
// - a "ready" meeting has its transcript and its notes.
std::vector<std::string> store_faults(const std::filesystem::path& data_dir, int transcript_segments);

}  // namespace quil::faults

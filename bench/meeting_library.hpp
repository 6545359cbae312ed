// The benchmark library: 10,000 meetings with 100 segments each (1,000,000
// segments) of generated Japanese meeting talk: about 1,000 business nouns
// (base words plus compounds) with Zipf-Mandelbrot frequencies, so the most
// common noun is in a few percent of segments, names, time expressions,
// fillers and verb endings, plus a few rare terms; 2% of the meetings are in
// the trash. It is built once into a cached file under /tmp keyed by its
// format version (bumped when the generator changes); later runs reuse it.
//
// The generator is deterministic, so benchmarks that add data of their own
// on top (a copy of the file) get the same text on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quil::bench {

inline constexpr int kLibraryMeetings = 10'000;
inline constexpr int kLibrarySegmentsPerMeeting = 100;

// splitmix64: fixed sequence on every platform, so the cached file and a
// rebuilt one hold the same text.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  const std::string& pick(const std::vector<std::string>& list) { return list[below(list.size())]; }
};

// Words picked with Zipf-Mandelbrot weights: the first is the most frequent.
class ZipfPicker {
 public:
  explicit ZipfPicker(std::vector<std::string> words);
  const std::string& pick(Rng& rng) const;

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// The generated talk.
class MeetingTalk {
 public:
  MeetingTalk();
  // A business noun, by frequency.
  const std::string& noun(Rng& rng) const { return nouns_.pick(rng); }
  // One transcript segment: one to three clauses.
  std::string segment(Rng& rng) const;
  // The people the talk names ("田中さん", ...).
  static const std::vector<std::string>& names();
  // The clauses' endings ("について検討しましょう", ...), each in tens of
  // thousands of segments.
  static const std::vector<std::string>& endings();
  // The nouns by frequency, the commonest first.
  static const std::vector<std::string>& nouns();

 private:
  ZipfPicker nouns_;
};

// "meeting-00042" for meeting 42 (0-based).
std::string library_meeting_id(int m);

// Its date: spread over 2023-2025, newest last, "+00:00" RFC 3339.
std::string library_meeting_date(int m);

// Whether the meeting is in the trash (every 50th, from the 7th).
bool library_meeting_in_trash(int m);

// The cached library's folder (quil.db inside), built first when missing or
// incomplete (a few minutes).
std::filesystem::path meeting_library_dir();

}  // namespace quil::bench

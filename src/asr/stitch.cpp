#include "asr/stitch.hpp"

#include <limits>
#include <optional>
#include <set>

#include "util/white_space.hpp"

namespace quil::asr {
namespace {

using SpeakerMap = std::map<std::string, uint64_t, std::less<>>;

struct GlobalWord {
  std::optional<double> start;
  std::optional<double> end;
  std::optional<uint64_t> speaker;
  std::string text;
  std::optional<std::string> type;
};

bool is_spoken_word(const std::optional<std::string>& type) { return type && *type == "word"; }

bool good(const ChunkOutput& chunk) { return !chunk.failed; }

// Distinct speaker ids of the chunk's spoken words, in order of first appearance.
std::vector<std::string> speakers_of(const ChunkOutput& chunk) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& w : chunk.words) {
    if (is_spoken_word(w.type) && w.speaker_id && seen.insert(*w.speaker_id).second) out.push_back(*w.speaker_id);
  }
  return out;
}

double shared_seconds(const std::vector<std::pair<double, double>>& a, const std::vector<std::pair<double, double>>& b) {
  double total = 0.0;
  for (const auto& x : a) {
    for (const auto& y : b) {
      double overlap = std::min(x.second, y.second) - std::max(x.first, y.first);
      if (overlap > 0) total += overlap;
    }
  }
  return total;
}

struct SpeakerCandidate {
  std::string current;
  std::string earlier;
  double score;
};

// Recording-wide numbers for every chunk's speakers (empty maps for failed chunks).
std::vector<SpeakerMap> compute_speaker_correspondence(const std::vector<ChunkOutput>& chunks, double overlap) {
  std::vector<SpeakerMap> maps(chunks.size());
  uint64_t next_number = 1;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    if (!good(chunk)) continue;
    std::optional<size_t> earlier;
    for (size_t j = i; j-- > 0;) {
      if (good(chunks[j])) {
        earlier = j;
        break;
      }
    }
    SpeakerMap matched;
    if (earlier) {
      double window_start = chunk.offset_sec;
      double window_end = chunk.offset_sec + overlap;
      auto ours = overlap_intervals(chunk, window_start, window_end);
      auto theirs = overlap_intervals(chunks[*earlier], window_start, window_end);
      std::vector<SpeakerCandidate> candidates;
      for (const auto& c : speakers_of(chunk)) {
        auto ci = ours.find(c);
        if (ci == ours.end()) continue;
        for (const auto& p : speakers_of(chunks[*earlier])) {
          auto pi = theirs.find(p);
          if (pi == theirs.end()) continue;
          double score = shared_seconds(ci->second, pi->second);
          if (score > 0) candidates.push_back({c, p, score});
        }
      }
      std::ranges::stable_sort(candidates, std::greater<>(), &SpeakerCandidate::score);
      std::set<std::string, std::less<>> used_earlier;
      const auto& earlier_map = maps[*earlier];
      for (const auto& candidate : candidates) {
        if (matched.contains(candidate.current) || used_earlier.contains(candidate.earlier)) continue;
        auto number = earlier_map.find(candidate.earlier);
        if (number == earlier_map.end()) continue;
        matched[candidate.current] = number->second;
        used_earlier.insert(candidate.earlier);
      }
    }
    for (const auto& speaker : speakers_of(chunk)) {
      auto found = matched.find(speaker);
      maps[i][speaker] = found != matched.end() ? found->second : next_number++;
    }
  }
  return maps;
}

std::vector<GlobalWord> global_words(const std::vector<ChunkOutput>& chunks, const std::vector<SpeakerMap>& maps,
                                     double overlap) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double half = overlap / 2;
  std::vector<GlobalWord> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    if (!good(chunk)) continue;
    double lower = (i > 0 && good(chunks[i - 1])) ? chunk.offset_sec + half : -inf;
    double upper = (i + 1 < chunks.size() && good(chunks[i + 1])) ? chunks[i + 1].offset_sec + half : inf;
    for (const auto& item : chunk.words) {
      GlobalWord word;
      if (item.start) word.start = *item.start + chunk.offset_sec;
      if (item.end) word.end = *item.end + chunk.offset_sec;
      std::optional<double> reference;
      if (word.start && word.end) {
        reference = (*word.start + *word.end) / 2;
      } else {
        reference = word.start ? word.start : word.end;
      }
      if (reference && (*reference < lower || *reference >= upper)) continue;
      if (item.speaker_id) {
        auto number = maps[i].find(*item.speaker_id);
        if (number != maps[i].end()) word.speaker = number->second;
      }
      word.text = item.text;
      word.type = item.type;
      out.push_back(std::move(word));
    }
  }
  return out;
}

std::string joined_text(const std::vector<const GlobalWord*>& group) {
  std::string joined;
  for (const auto* w : group) joined += w->text;
  return std::string(util::trim_white_space(joined));
}

double first_start(const std::vector<const GlobalWord*>& group) {
  for (const auto* w : group) {
    if (w->start) return *w->start;
  }
  return 0.0;
}

double last_end(const std::vector<const GlobalWord*>& group, double otherwise) {
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    if ((*it)->end) return *(*it)->end;
  }
  return otherwise;
}

void push_global_segment(std::vector<meetings::TranscriptSegment>& out, const std::vector<const GlobalWord*>& group,
                         std::optional<uint64_t> speaker) {
  std::string text = joined_text(group);
  if (text.empty()) return;
  meetings::TranscriptSegment segment;
  segment.text = std::move(text);
  segment.start_sec = first_start(group);
  segment.end_sec = last_end(group, segment.start_sec);
  if (speaker) segment.speaker = fmt::format("Speaker {}", *speaker);
  std::vector<meetings::WordTiming> words;
  for (const auto* w : group) {
    if (!is_spoken_word(w->type) || (!w->start && !w->end)) continue;
    std::optional<std::string> id;
    if (speaker) id = fmt::format("speaker_{}", *speaker - 1);
    words.push_back(meetings::WordTiming{std::string(util::trim_white_space(w->text)), w->start ? *w->start : *w->end,
                               w->end ? *w->end : *w->start, std::move(id)});
  }
  if (!words.empty()) segment.words = std::move(words);
  out.push_back(std::move(segment));
}

}  // namespace

SpeakerIntervals overlap_intervals(const ChunkOutput& chunk, double window_start, double window_end) {
  SpeakerIntervals out;
  for (const auto& w : chunk.words) {
    if (!is_spoken_word(w.type) || !w.start || !w.end || !w.speaker_id) continue;
    double start = *w.start + chunk.offset_sec;
    double end = *w.end + chunk.offset_sec;
    double middle = (start + end) / 2;
    if (middle >= window_start && middle < window_end) out[*w.speaker_id].emplace_back(start, end);
  }
  return out;
}

std::vector<meetings::TranscriptSegment> stitch_chunks(const std::vector<ChunkOutput>& chunks, double overlap_sec) {
  auto good_count = std::ranges::count_if(chunks, good);
  if (good_count == 0) return {};
  if (good_count == 1) {
    const auto& only = *std::ranges::find_if(chunks, good);
    return segments_from_words(only.words, only.text, only.offset_sec, only.end_sec);
  }
  auto maps = compute_speaker_correspondence(chunks, overlap_sec);
  auto words = global_words(chunks, maps, overlap_sec);

  std::vector<const GlobalWord*> all;
  for (const auto& w : words) all.push_back(&w);
  bool labelled = std::ranges::any_of(words, [](const GlobalWord& w) { return is_spoken_word(w.type) && w.speaker; });
  std::vector<meetings::TranscriptSegment> out;
  if (!labelled) {
    std::string text = joined_text(all);
    if (text.empty()) return out;
    double start = first_start(all);
    out.push_back(meetings::TranscriptSegment{std::nullopt, start, last_end(all, start), std::move(text), std::nullopt});
    return out;
  }
  std::vector<const GlobalWord*> group;
  std::optional<uint64_t> current;
  for (const auto* w : all) {
    if (is_spoken_word(w->type) && w->speaker != current) {
      if (!group.empty()) push_global_segment(out, group, current);
      group.clear();
      current = w->speaker;
    }
    group.push_back(w);
  }
  if (!group.empty()) push_global_segment(out, group, current);
  return out;
}

}  // namespace quil::asr

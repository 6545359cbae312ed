#include "asr/dict_correction.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/log_capture.hpp"
#include "util/utf8.hpp"

namespace quil::asr::dict_correction_test {
namespace {

struct Case {
  const char* label;
  TermEntry entry;
  std::string text;
  std::string corrected;
  size_t count;
};

TEST(CorrectText, HitsNearMissesLimitsAndScripts) {
  const std::vector<Case> cases = {
      {"one edit in ten letters", {"Kubernetes"}, "we use kubernets daily", "we use Kubernetes daily", 1},
      {"the longer of two equal windows wins", {"Kubernetes"}, "the kubernete cluster", "the Kubernetescluster", 1},
      {"an exact occurrence later is best and is skipped", {"Kubernetes"}, "kubernets then Kubernetes",
       "kubernets then Kubernetes", 0},
      {"the search goes on after an exact occurrence", {"Kubernetes"}, "Kubernetes then kubernets",
       "Kubernetes then Kubernetes", 1},
      {"three replacements at most", {"Aster"}, "Ester Ester Ester Ester", "Aster Aster Aster Ester", 3},
      {"matches ignore word boundaries", {"Aster"}, "master plan", "mAster plan", 1},
      {"a kana reading", {"クラウド", "くらうど"}, "くらうどを使う", "クラウドを使う", 1},
      {"a kana reading never matches for an ASCII term", {"Google", "ぐーぐる"}, "ぐーぐるを使う", "ぐーぐるを使う", 0},
      {"two characters against three", {"abc"}, "ab", "abc", 1},
      {"two edits in a five-letter term are too many", {"Aster"}, "Estor plan", "Estor plan", 0},
      {"case counts as an edit", {"Quil"}, "QUIL", "QUIL", 0},
      {"a Japanese term with one wrong kanji", {"議事録作成"}, "会議の議事禄作成です", "会議の議事録作成です", 1},
      {"a Japanese term never replaces Latin letters", {"議事録"}, "abc", "abc", 0},
      {"short readings are not used", {"Quil", "くい"}, "くいを使う", "くいを使う", 0},
      {"empty text", {"Kubernetes"}, "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct_text(c.text, {c.entry}), (Corrected{c.corrected, c.count})) << c.label;
  }
}

TEST(CorrectText, EntriesApplyInOrderOnWhatTheEarlierLeft) {
  std::vector<TermEntry> entries = {{"Kubernetes"}, {"Kubernetes Engine"}};
  EXPECT_EQ(correct_text("kubernets engine", entries), (Corrected{"Kubernetes Engine", 2}));
}

TEST(CorrectText, ReachingTheLimitIsLoggedOncePerTerm) {
  quil::testing::LogCapture log("quil::asr::dict_correction");
  correct_text("Ester Ester Ester Ester", {{"Aster"}});
  EXPECT_TRUE(log.has("warning dict_correction: term 'Aster' reached max 3 replacements in one segment — stopping"))
      << log.text();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(CorrectSegments, FixesTextsAndWordsKeepsTimingsAndCountsOnlyTexts) {
  std::vector<meetings::TranscriptSegment> segments = {
      {"Speaker 1", 0, 2, "kubernets の話", std::vector<meetings::WordTiming>{{"kubernets", 0, 1, "speaker_0"}, {"の話", 1, 2, "speaker_0"}}},
      {"Speaker 2", 2, 3, "はい", std::nullopt}};
  auto before = segments;
  quil::testing::LogCapture log("quil::asr::dict_correction");
  correct_segments(segments, {{"Kubernetes"}, {"AI"}});
  EXPECT_EQ(segments[0].text, "Kubernetes の話");
  EXPECT_EQ(segments[0].words->at(0).text, "Kubernetes");
  EXPECT_EQ(segments[0].words->at(0).start, 0);
  EXPECT_EQ(segments[1], before[1]);
  EXPECT_TRUE(log.has("info dict_correction: 1 substitution(s) applied across all segments")) << log.text();
}

TEST(CorrectSegments, OnlyShortTermsMeanNothingIsTouchedOrLogged) {
  std::vector<meetings::TranscriptSegment> segments = {{std::nullopt, 0, 1, "AJ and Al", std::nullopt}};
  quil::testing::LogCapture log("quil::asr::dict_correction");
  correct_segments(segments, {{"AI"}});
  EXPECT_EQ(segments[0].text, "AJ and Al");
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace quil::asr::dict_correction_test

namespace quil::asr::dict_correction_reference {
namespace {

// The matching rule written the plain way, without any of the shortcuts
// that rule windows out early, to check the shortcuts never change a result.
bool cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}
bool alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool any_cjk(std::u32string_view s) { return std::ranges::any_of(s, cjk); }
bool all_alnum(std::u32string_view s) { return std::ranges::all_of(s, alnum); }

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

size_t reference_entry(std::u32string& text, std::u32string_view term, std::optional<std::u32string_view> reading) {
  std::vector<std::u32string_view> candidates = {term};
  if (reading && reading->size() > 2) candidates.push_back(*reading);
  size_t made = 0, p = 0;
  while (text.size() >= p + 2) {
    std::optional<std::tuple<size_t, size_t, size_t>> best;  // start, length, distance
    for (size_t s = p; s < text.size(); ++s) {
      for (size_t ci = 0; ci < candidates.size(); ++ci) {
        auto k = candidates[ci];
        for (size_t w = k.size() <= 1 ? 1 : k.size() - 1; w <= k.size() + 1 && s + w <= text.size(); ++w) {
          std::u32string_view window(text.data() + s, w);
          auto clash = [&](std::u32string_view t) {
            return (any_cjk(t) && all_alnum(window)) || (any_cjk(window) && all_alnum(t));
          };
          if (clash(term) || (ci == 1 && clash(k))) continue;
          size_t d = levenshtein(window, k);
          if (!(d < 3 && static_cast<double>(d) / static_cast<double>(k.size()) <= 0.34)) continue;
          if (!best || d < std::get<2>(*best) || (d == std::get<2>(*best) && w > std::get<1>(*best))) best = {{s, w, d}};
        }
      }
    }
    if (!best) break;
    auto [s, w, d] = *best;
    if (std::u32string_view(text.data() + s, w) == term) {
      p = s + w;
      continue;
    }
    text.replace(s, w, term);
    if (++made == 3) break;
    p = s + term.size();
  }
  return made;
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) util::append_utf8(out, c);
  return out;
}

TEST(CorrectTextAgainstThePlainRule, RandomTextsAndTermsGiveTheSameResults) {
  const std::u32string alphabet = U"abcAB1 くらうどクラウド議事録";
  std::mt19937 rng(11);
  auto random_text = [&](size_t min, size_t max) {
    std::u32string out;
    size_t n = min + rng() % (max - min + 1);
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
    return out;
  };
  size_t replaced = 0;
  for (int round = 0; round < 400; ++round) {
    std::u32string text = random_text(0, 40);
    std::vector<TermEntry> entries;
    std::u32string expected = text;
    size_t expected_count = 0;
    // Terms are stretches of the text with up to two edits, so that hits,
    // near misses and exact occurrences all come up.
    auto near_text = [&] {
      if (text.size() < 2) return random_text(1, 7);
      size_t from = rng() % (text.size() - 1);
      std::u32string out = text.substr(from, 1 + rng() % std::min<size_t>(8, text.size() - from));
      for (size_t edits = rng() % 3; edits > 0 && !out.empty(); --edits) {
        size_t at = rng() % out.size();
        switch (rng() % 3) {
          case 0: out[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: out.insert(out.begin() + at, alphabet[rng() % alphabet.size()]); break;
          default: if (out.size() > 1) out.erase(at, 1);
        }
      }
      return out;
    };
    for (int e = 0; e < 3; ++e) {
      std::u32string term = near_text();
      std::optional<std::u32string> reading;
      if (rng() % 2) reading = near_text();
      entries.push_back({utf8(term), reading ? std::optional(utf8(*reading)) : std::nullopt, std::nullopt});
      expected_count += reference_entry(expected, term, reading ? std::optional<std::u32string_view>(*reading) : std::nullopt);
    }
    EXPECT_EQ(correct_text(utf8(text), entries), (Corrected{utf8(expected), expected_count})) << utf8(text);
    replaced += expected_count;
  }
  EXPECT_GT(replaced, 200u) << "the rounds exercise replacements, not only misses";
}

}  // namespace
}  // namespace quil::asr::dict_correction_reference

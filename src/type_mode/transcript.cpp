#include "type_mode/transcript.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace quil::type_mode {
namespace {

constexpr std::array<std::string_view, 5> kTranscriptNoiseMarkers = {"(noise)", "(crying)", "(silence)", "(laughter)",
                                                                     "(効果音)"};
constexpr std::array<std::string_view, 9> kTranscriptRefusalMarkers = {
    "申し訳",         "空文字列のみ",          "入力されていない", "提供いただ", "処理できる",
    "テキストがない", "コンテンツがありません", "整形対象",         "お手伝い"};

}  // namespace

TranscriptAccumulator::TranscriptAccumulator() : last_update_(Clock::now()) {}

void TranscriptAccumulator::reset() {
  committed_.clear();
  partial_.clear();
  last_update_ = Clock::now();
}

void TranscriptAccumulator::update(std::string_view text, bool is_final) {
  last_update_ = Clock::now();
  if (!is_final) {
    partial_.assign(text);
    return;
  }
  std::string_view piece = text;
  if (!committed_.empty()) {
    const std::u32string a = voice_dictionary::to_code_points(committed_);
    const std::u32string b = voice_dictionary::to_code_points(text);
    for (size_t n = std::min(a.size(), b.size()); n >= kMinRepeatedOverlap; --n) {
      if (std::u32string_view(a).substr(a.size() - n) == std::u32string_view(b).substr(0, n)) {
        // The first n characters of text, in bytes.
        size_t bytes = 0;
        for (size_t k = 0; k < n; ++k) bytes += util::utf8_char_size(text, bytes);
        piece = text.substr(bytes);
        break;
      }
    }
  }
  committed_.append(piece);
  partial_.clear();
}

bool should_skip_llm(std::string_view text) {
  std::string_view trimmed = util::trim_white_space(text);
  if (voice_dictionary::to_code_points(trimmed).size() < 5) return true;
  return std::ranges::find(kTranscriptNoiseMarkers, trimmed) != kTranscriptNoiseMarkers.end();
}

bool looks_like_hallucination(std::string_view text) {
  return std::ranges::any_of(kTranscriptRefusalMarkers,
                             [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

std::string translate_rule_fragment_for(std::string_view language) {
  if (language.empty() || language == "off") return "";
  std::string out = "\n\n## 出力言語（Speak-and-Translate、動的設定）\n";
  out.append("- 整形結果は元の言語のまま出力せず、").append(language).append(" のネイティブスピーカーが書いたように自然な");
  out.append(language).append("に翻訳して出力する\n");
  out.append("- 原文の意味・トーン・敬語レベルを保持する\n");
  out.append("- 翻訳の説明・注記・原文併記は不要。翻訳結果のみを返す");
  return out;
}

}  // namespace quil::type_mode

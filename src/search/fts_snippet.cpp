#include "search/fts_snippet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "search/fts_doclist.hpp"

namespace quil::search {
namespace {
namespace excerpt {

// FTS5's snippet() (ext/fts5/fts5_aux.c in SQLite 3.40) in the terms used
// here:
//   score     a window of `tokens` tokens from a start scores 1000 for each
//             distinct phrase with an instance starting inside it and 1 for
//             each further instance.
//   choice    every instance proposes the window centred on the instances
//             of the window starting at it (moved back inside the text);
//             and, when the text is longer than the window, the window
//             starting at the last sentence start before it, with 120 more
//             points for the text's first token and 100 for a later one. A
//             sentence starts at a token after '.' or ':' and whitespace.
//             The first proposal with the highest score wins.
//   marking   instances that overlap are one run, highlighted from its first
//             token's start to its last token's end; the text before a run
//             is copied from where the last copy ended. Trigram tokens
//             overlap, so a run starting one or two tokens after the run
//             before it ended starts before that point: FTS5 then takes the
//             negative length as "up to the NUL" and copies the rest of the
//             text there. A run still open at the window's last
//             token is closed there, a run starting before the window is
//             not highlighted, and a window whose last token is token 0 (one
//             token from the start) is no window at all: every run is
//             highlighted and the text ends at the last one.
//   ends      an ellipsis before a window that does not start at token 0;
//             after it one where the window ends before the text's last
//             token, else the rest of the text.
// Every piece is appended as a C string (up to a NUL), and an arithmetic
// that FTS5 does in C int keeps its wrap-around.

// A token's bytes in the text: [start, end).
struct TokenSpan {
  int start;
  int end;
};

db::DbError sqlite_failure(int rc) { return {db::DbError::Kind::Sqlite, rc, sqlite3_errstr(rc)}; }

int keep_span(void* context, int flags, const char* /*token*/, int /*size*/, int start, int end) {
  // Positions count a token's first spelling only (trigram makes no others).
  if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
  static_cast<std::vector<TokenSpan>*>(context)->push_back({start, end});
  return SQLITE_OK;
}

// The text's tokens as FTS5 cuts it for an auxiliary function. SQLite
// 3.40's trigram tokenizer gives a token's end as its start plus the length
// of its folded UTF-8, not of the text it covers: a token holding ẞ or the
// Kelvin sign ends early, one holding a byte that is not UTF-8 (read as
// U+FFFD, three bytes) or Ⱥ ends late, past the text's end when it is the
// last. Snippet() copies text up to these ends all the same.
db::Result<std::vector<TokenSpan>> trigram_spans(db::Connection& conn, std::string_view text) {
  // Nothing to cut; the tokenizer would read the byte after an empty text
  // (FTS5's column text has its NUL there).
  if (text.empty()) return std::vector<TokenSpan>{};
  auto api = fts5_api_of(conn);
  if (!api) return std::unexpected(api.error());
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  int rc = (*api)->xFindTokenizer(*api, "trigram", &user_data, &tokenizer);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(rc));
  Fts5Tokenizer* instance = nullptr;
  rc = tokenizer.xCreate(user_data, nullptr, 0, &instance);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(rc));
  std::vector<TokenSpan> spans;
  spans.reserve(text.size());
  rc = tokenizer.xTokenize(instance, &spans, FTS5_TOKENIZE_AUX, text.data(), static_cast<int>(text.size()),
                           &keep_span);
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(rc));
  return spans;
}

// Why the instances cannot be a row's, if they cannot.
std::optional<std::string> refusal(std::span<const PhraseInstance> instances, std::span<const int> phrase_tokens,
                                   size_t token_count) {
  for (size_t i = 0; i < instances.size(); ++i) {
    const PhraseInstance& at = instances[i];
    if (at.phrase < 0 || static_cast<size_t>(at.phrase) >= phrase_tokens.size()) {
      return fmt::format("phrase instance {} names phrase {}, but phrase sizes are given for {}", i, at.phrase,
                         phrase_tokens.size());
    }
    const int size = phrase_tokens[static_cast<size_t>(at.phrase)];
    if (size < 1) return fmt::format("phrase instance {} is of phrase {}, which has no tokens", i, at.phrase);
    if (at.token < 0 || static_cast<int64_t>(at.token) + size > static_cast<int64_t>(token_count)) {
      return fmt::format("phrase instance {} at token {} is not inside the text's {} tokens", i, at.token,
                         token_count);
    }
    if (i > 0 && at.token < instances[i - 1].token) {
      return fmt::format("phrase instance {} at token {} comes before the one ahead of it, at token {}", i, at.token,
                         instances[i - 1].token);
    }
  }
  return std::nullopt;
}

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first token of each sentence: token 0, and every token whose start
// follows whitespace after '.' or ':'. One pass over the text (token starts
// only grow).
std::vector<int> sentence_starts(std::string_view text, const std::vector<TokenSpan>& spans) {
  std::vector<int> starts;
  int scanned = 0;
  int last_mark = -1;  // the last byte before `scanned` that is not whitespace
  for (size_t k = 0; k < spans.size(); ++k) {
    const int before = spans[k].start - 1;
    for (; scanned <= before; ++scanned) {
      if (!is_space_byte(text[static_cast<size_t>(scanned)])) last_mark = scanned;
    }
    if (k == 0) {
      starts.push_back(0);
    } else if (last_mark >= 0 && last_mark != before) {
      const char c = text[static_cast<size_t>(last_mark)];
      if (c == '.' || c == ':') starts.push_back(static_cast<int>(k));
    }
  }
  return starts;
}

// Scores of windows over the instances.
class WindowScores {
 public:
  WindowScores(std::span<const PhraseInstance> instances, std::span<const int> phrase_tokens, int token_count)
      : instances_(instances), phrase_tokens_(phrase_tokens), token_count_(token_count),
        seen_(phrase_tokens.size(), 0) {}

  struct Score {
    int points;
    int centred;  // where the window would start, centred on its instances
  };

  Score of(int start, int length) {
    const int64_t end = static_cast<int64_t>(start) + length;
    std::fill(seen_.begin(), seen_.end(), 0);
    auto at = std::partition_point(instances_.begin(), instances_.end(),
                                   [&](const PhraseInstance& i) { return i.token < start; });
    int points = 0;
    int64_t first = -1;
    int64_t last = 0;
    for (; at != instances_.end() && at->token < end; ++at) {
      const auto phrase = static_cast<size_t>(at->phrase);
      points += seen_[phrase] != 0 ? 1 : 1000;
      seen_[phrase] = 1;
      if (first < 0) first = at->token;
      last = static_cast<int64_t>(at->token) + phrase_tokens_[phrase];
    }
    int64_t centred = first - (static_cast<int64_t>(length) - (last - first)) / 2;
    if (centred + length > token_count_) centred = static_cast<int64_t>(token_count_) - length;
    if (centred < 0) centred = 0;
    return {points, static_cast<int>(centred)};
  }

 private:
  std::span<const PhraseInstance> instances_;
  std::span<const int> phrase_tokens_;
  int token_count_;
  std::vector<unsigned char> seen_;
};

// The first token of the best window.
int best_start(std::string_view text, const std::vector<TokenSpan>& spans, std::span<const PhraseInstance> instances,
               std::span<const int> phrase_tokens, int tokens) {
  const int token_count = static_cast<int>(spans.size());
  WindowScores scores(instances, phrase_tokens, token_count);
  const std::vector<int> sentences = token_count > tokens ? sentence_starts(text, spans) : std::vector<int>{};
  int best = 0;
  int start = 0;
  for (const PhraseInstance& at : instances) {
    const WindowScores::Score around = scores.of(at.token, tokens);
    if (around.points > best) {
      best = around.points;
      start = around.centred;
    }
    if (sentences.empty()) continue;
    const int sentence = *(std::upper_bound(sentences.begin(), sentences.end(), at.token) - 1);
    if (sentence >= at.token) continue;
    const int points = scores.of(sentence, tokens).points + (sentence == 0 ? 120 : 100);
    if (points > best) {
      best = points;
      start = sentence;
    }
  }
  return start;
}

// Runs of overlapping instances, each highlighted as one: start and end
// are the first and last token of the current run, -1 past the last.
class Runs {
 public:
  Runs(std::span<const PhraseInstance> instances, std::span<const int> phrase_tokens)
      : instances_(instances), phrase_tokens_(phrase_tokens) {
    next();
  }
  int start() const { return start_; }
  int end() const { return end_; }

  void next() {
    start_ = -1;
    end_ = -1;
    for (; next_ < instances_.size(); ++next_) {
      const PhraseInstance& at = instances_[next_];
      const int last = at.token - 1 + phrase_tokens_[static_cast<size_t>(at.phrase)];
      if (start_ < 0) {
        start_ = at.token;
        end_ = last;
      } else if (at.token <= end_) {
        end_ = std::max(end_, last);
      } else {
        break;
      }
    }
  }

 private:
  std::span<const PhraseInstance> instances_;
  std::span<const int> phrase_tokens_;
  size_t next_ = 0;
  int start_ = -1;
  int end_ = -1;
};

// The excerpt of the window [range_start, range_end] (no limit when
// range_end is negative), written as FTS5 writes it.
class Marking {
 public:
  Marking(std::string_view text, std::string_view open, std::string_view close)
      : text_(text), open_(open), close_(close) {}

  void put(std::string_view piece) { out_.append(piece.substr(0, piece.find('\0'))); }

  // The text's bytes [from, to), as FTS5 appends them: a negative length
  // is taken as "up to the NUL", and a NUL ends any piece. A token's end can
  // lie past the text's end (see trigram_spans); FTS5 then reads memory
  // beyond the text, and nothing is taken from there here.
  void put_text(int from, int to) {
    if (static_cast<size_t>(from) >= text_.size()) return;
    const std::string_view rest = text_.substr(static_cast<size_t>(from));
    put(to < from ? rest : rest.substr(0, static_cast<size_t>(to - from)));
  }

  void mark(const std::vector<TokenSpan>& spans, Runs& runs, int range_start, int range_end) {
    const bool windowed = range_end > 0;
    int first = 0;
    int last = static_cast<int>(spans.size()) - 1;
    if (windowed) {
      first = range_start;
      last = std::min(range_end, last);
    }
    for (int pos = first; pos <= last; ++pos) {
      const auto [start, end] = spans[static_cast<size_t>(pos)];
      if (windowed && range_start != 0 && pos == range_start) offset_ = start;
      if (pos == runs.start()) {
        put_text(offset_, start);
        put(open_);
        offset_ = start;
      }
      if (pos == runs.end()) {
        put_text(offset_, end);
        put(close_);
        offset_ = end;
        runs.next();
      }
      if (windowed && pos == range_end) {
        put_text(offset_, end);
        offset_ = end;
        if (pos >= runs.start() && pos < runs.end()) put(close_);
      }
    }
  }

  int offset() const { return offset_; }
  std::string take() { return std::move(out_); }

 private:
  std::string_view text_;
  std::string_view open_;
  std::string_view close_;
  std::string out_;
  int offset_ = 0;
};

}  // namespace excerpt
}  // namespace

db::Result<std::string> trigram_snippet(db::Connection& conn, std::string_view text,
                                        std::span<const PhraseInstance> instances,
                                        std::span<const int> phrase_tokens, std::string_view open,
                                        std::string_view close, std::string_view ellipsis, int tokens) {
  using namespace excerpt;
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(db::DbError::invalid_argument("text too long"));
  auto spans = trigram_spans(conn, text);
  if (!spans) return std::unexpected(spans.error());
  if (auto why = refusal(instances, phrase_tokens, spans->size())) {
    return std::unexpected(db::DbError::invalid_argument(std::move(*why)));
  }
  const int start = best_start(text, *spans, instances, phrase_tokens, tokens);
  // FTS5 knows a row's size in tokens only when it was matched.
  const int column_size = instances.empty() ? 0 : static_cast<int>(spans->size());
  const int range_end = static_cast<int>(static_cast<uint32_t>(start) + static_cast<uint32_t>(tokens) - 1U);

  Marking marking(text, open, close);
  if (start > 0) marking.put(ellipsis);
  // The window's first highlight is the first run starting inside it.
  Runs runs(instances, phrase_tokens);
  while (runs.start() >= 0 && runs.start() < start) runs.next();
  marking.mark(*spans, runs, start, range_end);
  if (range_end >= column_size - 1) {
    marking.put_text(marking.offset(), static_cast<int>(text.size()));
  } else {
    marking.put(ellipsis);
  }
  return marking.take();
}

}  // namespace quil::search

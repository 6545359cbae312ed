// The triage classifier: sorts stored signals into critical, normal and
// archive by fixed keyword rules, with a Japanese reason for each and a
// Japanese suggested action for the critical ones. Pure: no store, no
// network, the same list always gives the same answer.
//
// Rules, in order, on the match text (the title and the body, lower-cased
// with full Unicode mapping, joined by a blank):
//   - the second and later signals of one URL in the list: archive;
//   - a repost keyword ("repost", "再投稿", "throwback", "tbt", ...): archive;
//   - an important or risk keyword, or a large view count: critical;
//   - a derivative-content keyword ("cosplay", "fanart", "reaction", ...):
//     normal; otherwise normal with the no-keyword reason.
// Keywords match as plain substrings, without word boundaries ("ban" is
// inside "bandana").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sentinel/store.hpp"
#include "util/json.hpp"

namespace quil::sentinel {

enum class SignalImportance { Critical, Normal, Archive };

struct ClassifiedSignal {
  int64_t signal_id = 0;
  std::string source;
  std::string title;
  std::optional<std::string> url;
  std::string timestamp;
  SignalImportance importance = SignalImportance::Normal;
  std::string reason;
  std::optional<std::string> suggested_action;
};

struct ClassifiedSignals {
  std::vector<ClassifiedSignal> critical;
  std::vector<ClassifiedSignal> normal;
  std::vector<ClassifiedSignal> archive;
};

// {"critical": [...], "normal": [...], "archive": [...]}, each entry with
// signal_id, source, title, url, timestamp, importance, reason,
// suggested_action.
OrderedJson to_json(const ClassifiedSignals& classified);

ClassifiedSignals classify_signals(const std::vector<Signal>& signals);
// The reason of a critical signal: risk, else trailer, else view count,
// else the general text.
std::string build_reason(const Signal& signal, std::string_view match_text);
// A run of ASCII digits and dots, starting at a digit ("1.2.3" reads as 0;
// in ".5k" the run is "5"), followed right away by k/K with at least 500 or
// m/M with at least 1 ("1.5m", "10m"; not "2 m", "499k"). A run that ends
// the text counts for nothing; "万" is no suffix.
bool has_large_viewcount(std::string_view text);

}  // namespace quil::sentinel

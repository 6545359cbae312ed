// How far a long background writer got while a writer waited for the store.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace quil::testing {

// The typical progress over the looks of a writer that met the long writer
// under way: the lower median of second - first over looks (progress as the
// writer asked for the store, and once it had it). A look is counted from
// before its own request, so a writer that the machine put off between its
// count and its request sees more steps go by; the typical look still shows
// whether the long writer lets a waiting writer in before its next step.
inline int typical_progress_while_waiting(const std::vector<std::pair<int, int>>& looks) {
  std::vector<int> progress;
  for (const auto& [first, second] : looks) progress.push_back(second - first);
  if (progress.empty()) return 0;
  std::sort(progress.begin(), progress.end());
  return progress[(progress.size() - 1) / 2];
}

}  // namespace quil::testing

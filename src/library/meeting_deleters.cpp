#include "library/meeting_deleters.hpp"

#include <algorithm>
#include <mutex>

#include "action_items/meeting_rows.hpp"
#include "knowledge/meeting_rows.hpp"
#include "meetings/dependent_rows.hpp"
#include "rag/meeting_rows.hpp"

namespace quil::library {
namespace {

std::vector<MeetingRowsDeleter> built_in_meeting_deleters() {
  return {
      {"segments", false, meetings::delete_segments_of_meeting},
      {"notes", false, meetings::delete_notes_of_meeting},
      {"corrections", false, knowledge::delete_corrections_of_meeting},
      {"entity_mentions", false, knowledge::delete_entity_mentions_of_meeting},
      {"action_items_tracker", true, action_items::delete_tracker_items_of_meeting},
      {"minutes_fts", true, rag::delete_minutes_text_of_meeting},
      {"minutes_embeddings", true, rag::delete_minutes_embedding_of_meeting},
      {"meeting_importance_history", true, meetings::delete_importance_history_of_meeting},
      {"meeting_tags", true, meetings::delete_tags_of_meeting},
  };
}

struct DeleterList {
  std::mutex lock;
  std::vector<MeetingRowsDeleter> deleters = built_in_meeting_deleters();
};

DeleterList& deleter_list() {
  static DeleterList list;
  return list;
}

}  // namespace

void add_meeting_rows_deleter(const MeetingRowsDeleter& deleter) {
  DeleterList& list = deleter_list();
  std::lock_guard held(list.lock);
  const bool listed = std::ranges::any_of(list.deleters, [&](const MeetingRowsDeleter& d) { return d.table == deleter.table; });
  if (!listed) list.deleters.push_back(deleter);
}

std::vector<MeetingRowsDeleter> meeting_rows_deleters() {
  DeleterList& list = deleter_list();
  std::lock_guard held(list.lock);
  return list.deleters;
}

}  // namespace quil::library

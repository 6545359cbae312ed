// The tracked action items as readers list them: every item of every
// meeting not in the trash, with its meeting's date and whether it is
// overdue. Reads only, so a read-only connection works; no lock of its own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/json.hpp"

namespace quil::action_items {

struct ActionItemView {
  std::string id;
  std::string meeting_id;
  std::string meeting_title;
  std::optional<std::string> meeting_date;  // null when the meeting row is missing or has no date
  std::string assignee;
  std::string task;
  std::optional<std::string> deadline;  // free text as stored
  bool done = false;
  bool overdue = false;
  std::string priority;
  std::optional<std::string> project;
  std::optional<std::string> description;
  std::vector<meetings::SubTask> subtasks;  // empty when the stored list is missing or unreadable
  std::optional<std::string> scheduled_at;

  bool operator==(const ActionItemView&) const = default;
};

// The fourteen keys in field order, null for an absent value.
OrderedJson to_json(const ActionItemView& item);

// False when done or when the deadline is absent or empty; otherwise whether
// the deadline text sorts byte-wise before today's UTC date as "YYYY-MM-DD"
// (so "2025-03-07" is overdue from 2025-03-08 on).
bool is_overdue(const std::optional<std::string>& deadline, bool done);

// Every item of action_items_tracker whose meeting is not in the trash (an
// item whose meeting row is missing is kept): items with a deadline first,
// earliest deadline first, then newest meeting first, then newest item
// first. A NULL in a required column (id, meeting_id, meeting_title,
// assignee, task, priority, done) fails the whole read. Errors: "Failed to
// prepare query: <db error>", "Failed to read row: <db error>".
std::expected<std::vector<ActionItemView>, std::string> get_all_items(db::Connection& conn);

// Which of those items for_each_item reads: all of them, or only finished
// (or unfinished) ones, or only those of the meetings that mention an entity
// (by its entity_mentions rows), or only those whose assignee or text holds
// a text byte for byte. Narrowing here spares reading and sorting the rest.
struct ItemScope {
  // Only the items of this meeting ("manual" for the manual items), in the
  // order they were stored, trashed meeting or not.
  std::optional<std::string> meeting_id;
  std::optional<bool> done;
  std::optional<std::string> mentioned_entity;  // an entities id
  // Only items whose assignee holds this text byte for byte, or whose
  // assignee is encrypted (matched by the caller once opened).
  std::optional<std::string> assignee_holds;
  // Only items whose task, meeting title or description holds this text
  // byte for byte, or whose task or description is encrypted (matched by
  // the caller once opened).
  std::optional<std::string> text_holds;
  // The same two filters of a search whatever its letters, lower-cased as
  // util::unicode_lower does: only items whose lower-cased texts hold them
  // (or whose texts are encrypted). Only for_each_item_kept's copy tests
  // them; the store's read leaves them to the caller, which tests every
  // item it is handed anyway.
  std::optional<std::string> assignee_lowered;
  std::optional<std::string> text_lowered;
  // The visitor ends the read after a few items: they are then read in
  // order from an index instead of sorting every item first.
  bool stops_early = false;
};

// The items of the scope in get_all_items' order, handed to visit one at a
// time as they are read, so a caller that filters keeps only what it needs;
// reading stops early when visit answers false. Errors as get_all_items'.
std::expected<void, std::string> for_each_item(db::Connection& conn, const ItemScope& scope,
                                               const std::function<bool(ActionItemView&&)>& visit);

// for_each_item for a connection that never writes (quil-mcp's): a scope
// that looks for a text (text_holds, assignee_holds or their lower-cased
// forms, with or without done) is matched against a copy of what those
// filters test of every item, kept beside the connection in the list's
// order until another connection commits a change to the file. A search
// that stops early reads only the items that pass; a read of every item
// reads nothing when none passes, the store otherwise. The copy is made by
// a search that finds the file as the search before it found it (the first
// search after the file changed reads the store, as for_each_item does) or
// by keep_item_copy. The same items, order and errors as for_each_item,
// which serves every other scope and a connection that can write or is
// inside a transaction. Thread-safety: as the connection's.
std::expected<void, std::string> for_each_item_kept(db::Connection& conn, const ItemScope& scope,
                                                    const std::function<bool(ActionItemView&&)>& visit);

// Makes for_each_item_kept's copy now, unless the one kept is current (a
// reader's idle time, so that its next search needs no store read). Does
// nothing on a connection that can write or is inside a transaction; a
// read that fails leaves no copy. Never fails.
void keep_item_copy(db::Connection& conn);

// Whether the connection holds for_each_item_kept's copy, current: a
// search then reads no item it does not show. Never fails.
bool item_copy_current(db::Connection& conn);

// for_each_item_kept's copy as bytes, made now unless the one kept is
// current, for another connection or process that reads the same file;
// nothing on a connection that can write or when the items cannot be read.
std::optional<std::string> save_item_copy(db::Connection& conn);
// Makes bytes that save_item_copy gave the connection's copy, current from
// the caller's snapshot on: the caller vouches that they were made from the
// file as that snapshot sees it. False, keeping nothing, on a connection
// that can write, or for bytes of another build or cut short.
bool restore_item_copy(db::Connection& conn, std::string_view bytes);

// The items of one meeting ("manual": the manual items) in the order they
// were stored, even while the meeting is in the trash. Errors: "Failed to
// prepare meeting query: <db error>", "Failed to read row: <db error>".
std::expected<std::vector<ActionItemView>, std::string> get_items_by_meeting(db::Connection& conn,
                                                                             std::string_view meeting_id);

// The items of every meeting that mentions the entity, each once, in
// get_all_items' order. Errors: "Failed to prepare company-scoped query:
// <db error>", "Failed to read row: <db error>".
std::expected<std::vector<ActionItemView>, std::string> get_items_by_company(db::Connection& conn,
                                                                             std::string_view entity_id);

// The items whose assignee is exactly this text (case and spaces count),
// in get_all_items' order. Errors: "Failed to prepare assignee query: <db
// error>", "Failed to read row: <db error>".
std::expected<std::vector<ActionItemView>, std::string> get_items_by_assignee(db::Connection& conn,
                                                                              std::string_view assignee);

// The open items whose deadline sorts before today's UTC date (is_overdue),
// meetings in the trash left out, earliest deadline first. Errors:
// "Failed to prepare overdue query: <db error>", "Failed to read row: <db error>".
std::expected<std::vector<ActionItemView>, std::string> get_overdue_items(db::Connection& conn);

}  // namespace quil::action_items

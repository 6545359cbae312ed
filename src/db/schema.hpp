// The SQL text of quil.db's schema, in the order init_db applies it.
// Every statement is idempotent: it creates only what is missing.
#pragma once

#include <string>
#include <string_view>

namespace quil::db::schema {

// Every base table, full-text index, trigger and index.
extern const std::string_view kBase;

// Counts 1 when notes may hold more than one row for a meeting: the unique
// index that keeps them one per meeting is missing, or two rows have no
// meeting (which the index lets through). The de-duplication then keeps
// each meeting's last row (and the last of those without a meeting) and
// makes the index. Only a write when the probe says so, since a statement
// that writes takes the store's write lock even when it changes nothing.
extern const std::string_view kNotesOneRowPerMeetingProbe;
extern const std::string_view kNotesOneRowPerMeeting;

// Makes segment sync ids unique. Made at once in a store without segments;
// in one with segments once every segment has a sync id
// (db/segment_sync_ids.hpp), since the index cannot hold two empty ids.
extern const std::string_view kSegmentSyncIdIndex;

// The text of the segments_au trigger (no row when there is none).
extern const std::string_view kSegmentsUpdateTriggerProbe;
// segments_au as it is now: it rewrites a segment's index entry only when
// its id or text changed (or, in the second, its text_nonce), so writing any
// other column (a sync id, a speaker, updated_at) leaves the index alone.
// Earlier builds made one that fired on every update. The second needs
// segments.text_nonce.
extern const std::string_view kSegmentsUpdateTriggerPlain;
extern const std::string_view kSegmentsUpdateTriggerSkipEncrypted;

extern const std::string_view kDeviceSyncWatermark;

extern const std::string_view kAutomationRulesWorkspaceIndex;

// Counts 1 when minutes_fts has the current shape (a meeting_id column and
// the trigram tokenizer).
extern const std::string_view kMinutesFtsShapeProbe;

// Drops, recreates and refills minutes_fts from the stored notes. Callers run
// it inside one transaction.
extern const std::string_view kMinutesFtsRebuild;

// Counts 1 when knowledge_fts uses the trigram tokenizer (older files made
// it with the default one, which finds no word inside Japanese text).
extern const std::string_view kKnowledgeFtsShapeProbe;

// Drops and recreates knowledge_fts with the trigram tokenizer and indexes
// every knowledge entry again (its triggers stay as they are). Callers run
// it inside one transaction.
extern const std::string_view kKnowledgeFtsRebuild;

// Counts the segments_fts triggers (3 when current) that already leave
// encrypted segments (text_nonce set) out of the index.
extern const std::string_view kSegmentsFtsTriggersProbe;

// Replaces the segments_fts triggers with ones that index a segment only
// while its text_nonce is NULL, and adds the partial index of encrypted
// segments. Needs segments.text_nonce.
extern const std::string_view kSegmentsFtsSkipEncrypted;

// Empties segments_fts and fills it again from the plain segments only.
extern const std::string_view kSegmentsFtsRebuildPlain;

// Companion, shrine pilgrimage, focus, task priority and league tables.
extern const std::string_view kRewardTables;

// A version per block of 1,024 segment ids, set anew (at random) by
// triggers whenever a segment of the block is inserted, changed or deleted,
// by any connection. Lets transcript search keep the index's document
// lengths in memory and read again only the blocks that changed
// (meetings/search_rank.hpp).
extern const std::string_view kSegmentTextVersions;
// Indexes of the readers' hot paths: an entity's mentions with their
// meetings (covering, so counting and joining them reads no table rows),
// the trashed meetings, and meetings by the instant of their date (or
// creation) for the recent-meetings window, descending, so meetings of
// equal instant come in the order of their rows, as they did when the
// reader sorted the whole table; and segments by speaker label, so the
// dashboard counts each speaker's lines without reading the transcript.
extern const std::string_view kReadPathIndexes;
// Indexes that answer the listings of many meetings by id without reading
// the table: a meeting's summary columns and trash mark by id (the meetings
// that mention a person or company, newest first, with their attendees),
// and the entities each meeting mentions (what the trash takes from an
// entity's mentions). The first holds every meeting, but its condition
// "id IS id" (always true) makes it partial: SQLite uses it only for a
// statement that states that condition itself ("m.id IS m.id"), so every
// other read of meetings keeps its plan and the order in which it meets
// rows (which orders rows that sort as equal). Replaces the
// mentions-by-meeting index of earlier versions, which the second one
// covers. The third holds each meeting's title beside its id, for a search
// that picks the meetings whose current title holds a text without reading
// the table; it too is partial ("title IS title") for the same reason.
extern const std::string_view kListingIndexes;

// Copies that a reader which only reads the file (quil-mcp) would otherwise
// make from the whole store at its first question (the meeting titles, the
// people's and companies' meetings, the task texts), written by the
// application once its writes settle, each with the store's copy version
// and schema version it was made at. The copy version is a random number
// that the reader_copies triggers draw anew on every change of a table
// those copies are made from; the same change empties reader_copies, so no
// copy outlives what it was made from in the file (field encryption's
// rewrite of the rows included).
extern const std::string_view kReaderCopies;
// The tables of the store's base schema that the copies are made from.
inline constexpr std::string_view kReaderCopiesSources[] = {"meetings", "entities", "entity_mentions", "users"};
// The triggers that keep the copy version for one such table (a constant
// identifier: it is placed into the SQL text).
std::string reader_copies_triggers(std::string_view table);
// The follow-up steps of a finished meeting that failed, kept with it.
extern const std::string_view kFollowUpFailures;

// Read-only shapes the owners of meetings and of entity mentions publish for
// the modules that join their rows to a meeting's: a meeting's id, title,
// date, length and trash mark; which meetings mention which entity; and a
// rule's name and action settings, for the results filed under it.
// Each selects columns of one table with no condition, so SQLite folds it
// into the statement that reads it and the plan is the table's own. A view
// is kept as first made: one whose columns change takes a new name.
extern const std::string_view kOwnerViews;

// The files of meetings deleted for good that are still to be removed from
// disk: one row per meeting, written in the transaction that deletes the
// meeting's rows and deleted once its files are gone, so a process killed
// between the commit and the removals leaves the list for the next start.
extern const std::string_view kPendingMediaRemovals;
// What went out once per notes generation of a meeting (Notion rows, a
// Slack message, ...), whoever sent it: meetings/follow_up_effects.hpp.
extern const std::string_view kFollowUpEffects;
// Why a meeting's processing or its notes failed, one row a meeting (the
// pipeline's record, shown on the meeting's page).
extern const std::string_view kMeetingFailures;

}  // namespace quil::db::schema

#include "library/module.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "db/db.hpp"
#include "db/lock_waits.hpp"
#include "db/preference_accessors.hpp"
#include "library/commands.hpp"
#include "library/purge.hpp"
#include "library/schema.hpp"
#include "library/search_connections.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/meetings.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "screen_recorder/commands.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/local_videos.hpp"
#include "screen_recorder/orphan_video.hpp"
#include "screen_recorder/recording_start.hpp"
#include "screen_recorder/video_cloud.hpp"
#include "screen_recorder/video_cloud_upkeep.hpp"
#include "search/search_filter.hpp"
#include "search/search_rank.hpp"
#include "search/search_upkeep.hpp"
#include "util/log.hpp"
#include "util/owned_threads.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::library {
namespace {

using module::StepResult;

// The ids whose uploaded videos are to go, handed to one task that is not
// awaited: long work, as the cloud store may keep it waiting. Safe from any
// thread while the application lives.
void start_remote_deletes(module::StartupContext& app, const screen_recorder::VideoCloud& cloud,
                          std::vector<std::string> ids) {
  if (ids.empty()) return;
  app.spawn_long([cloud, ids = std::move(ids)] { screen_recorder::delete_r2_objects_best_effort(cloud, ids); });
}
screen_recorder::VideoCloud video_cloud(module::StartupContext& app) {
  const auto* managed = app.try_state<screen_recorder::VideoCloud>();
  return managed != nullptr ? *managed : screen_recorder::VideoCloud{};
}
// Files that a deletion killed after its commit left on disk go first, so
// no pass below meets them.
StepResult finish_pending_file_removals(module::StartupContext& c) {
  if (auto done = library::finish_pending_removals(*c.db(), c.folders()); !done) return module::lock_stop(done.error());
  return {};
}
StepResult purge_short_error_meetings(module::StartupContext& c) {
  auto remote = library::cleanup_short_error_meetings(*c.db(), c.folders());
  if (!remote) return module::lock_stop(remote.error());
  start_remote_deletes(c, video_cloud(c), std::move(*remote));
  return {};
}
// Deleting a month's trash can take a second or more: only the check runs
// here, and the purge runs on a start-up thread, once start-up is over
// (library::kTrashPurgeDelay), a few meetings per transaction with a pause
// between, so commands are answered meanwhile. The orphan-video pass
// before it has ended, so the two never meet.
//
// The transcript index's background merge begins once the purge is over:
// the two writing by turns on two connections slowed each other tenfold (a
// merge step holds the store file's write lock while the purge waits for it
// with the store held, and each purge commit carried on the merge begun),
// and commands waited on the store behind them. For the same reason the
// purge's transactions merge none of the index (library::delete_meeting_rows).
struct ExpiredTrashPurge {
  std::mutex lock;
  bool running = true;
  // The index's connection, left here when its merge was due while the
  // purge ran; the purge's end starts the merge.
  std::shared_ptr<db::Connection> merge_after;
};
void merge_search_index_if_pieces(module::StartupContext& app, std::shared_ptr<db::Connection> own);
StepResult purge_expired_trash(module::StartupContext& c) {
  const auto now = std::chrono::system_clock::now();
  auto waits = library::expired_trash_waits(*c.db(), now);
  if (!waits) return module::lock_stop(waits.error());
  if (!*waits) return {};
  auto purge = std::make_shared<ExpiredTrashPurge>();
  c.handoff().manage(purge);
  StepResult started = c.start_startup_thread(
      [&c, db = c.db(), folders = c.folders(), cloud = video_cloud(c), now, purge,
       connect = c.own_connection()](std::stop_token stop) -> std::expected<void, std::string> {
        struct Ended {
          module::StartupContext& app;
          ExpiredTrashPurge& purge;
          std::stop_token stop;
          ~Ended() {
            std::shared_ptr<db::Connection> merge;
            {
              std::lock_guard held(purge.lock);
              purge.running = false;
              merge = std::move(purge.merge_after);
            }
            if (merge && !stop.stop_requested()) merge_search_index_if_pieces(app, std::move(merge));
          }
        } ended{c, *purge, stop};
        const util::Sleeper pause = util::stoppable_sleeper(stop);
        pause(library::kTrashPurgeDelay);
        if (stop.stop_requested()) return {};  // quitting: the next start purges
        // Between two transactions, with the store let go, the log they
        // wrote goes into the file, so no commit of the purge (or of a
        // command) does it while the store waits.
        auto own = connect();
        std::optional<db::LongWriterScope> copies_between_transactions;
        if (own) copies_between_transactions.emplace();
        const util::Sleeper between = [&](std::chrono::milliseconds pause_for) {
          if (own) (void)db::copy_log_into_store(*own);
          pause(pause_for);
        };
        auto remote = library::cleanup_expired_trash(*db, folders, now, stop, between);
        if (!remote) return std::unexpected(remote.error());
        start_remote_deletes(c, cloud, std::move(*remote));
        return {};
      });
  if (!started) {
    std::lock_guard held(purge->lock);
    purge->running = false;
  }
  return started;
}
// Merges the transcript index's pieces one short step at a time, each step
// a task of its own, so quitting drops the rest and writers wait at most
// one step: after the pause between steps, a writer that began waiting
// during the step goes before the next one.
void merge_search_index(module::StartupContext& app, std::shared_ptr<db::Connection> own) {
  app.spawn([&app, own = std::move(own)]() mutable {
    auto more = search::merge_search_index_step_and_let_writers_in(*own, util::sleep_for_real);
    if (!more) {
      util::logger("quil::app")->warn("search index merge stopped: {}", more.error().message());
      return;
    }
    if (!*more) {
      util::logger("quil::app")->info("search index merged into one piece");
      return;
    }
    merge_search_index(app, std::move(own));
  });
}
// Merges the index when it is in several pieces.
void merge_search_index_if_pieces(module::StartupContext& app, std::shared_ptr<db::Connection> own) {
  auto pieces = search::search_index_pieces(*own);
  if (pieces && *pieces > search::kMostSearchIndexPieces) {
    util::logger("quil::app")->info("search index in {} pieces: merging them in the background", *pieces);
    merge_search_index(app, std::move(own));
  }
}
// The same once the expired-trash purge of this start is over (it adds
// pieces of its own): its end starts the merge when it still runs.
void merge_search_index_when_due(module::StartupContext& app, std::shared_ptr<db::Connection> own) {
  if (auto* purge = app.handoff().find<ExpiredTrashPurge>(); purge != nullptr) {
    std::lock_guard held(purge->lock);
    if (purge->running) {
      purge->merge_after = std::move(own);
      return;
    }
  }
  merge_search_index_if_pieces(app, std::move(own));
}
// Searches read a per-block character filter (short searches of rare text)
// and a copy of the index's document lengths (ranking) of the shared
// connection, which cost a read of every segment and of every length to
// build: both are built in the background now, so the user's first search
// does not wait for them, on a connection of its own, so no store command
// waits for the reads either (the lengths are also kept in the file, a few
// blocks per write, for the next process's first search); the searches' connection takes them over at
// the end. That connection then merges the index's pieces, when it has many.
StepResult build_short_search_filter(module::StartupContext& c) {
  c.spawn([&app = c, dir = c.paths().app_data, searches = c.try_state<library::SearchConnections>()] {
    auto own = db::init_db(dir);
    if (!own) {
      util::logger("quil::app")->warn("short-search filter not built at start-up: {}", own.error().message());
      return;
    }
    search::SegmentTextFilter& built = search::SegmentTextFilter::of(*own);
    if (auto done = built.build(*own); !done) {
      util::logger("quil::app")->warn("short-search filter not built at start-up: {}", done.error().message());
      return;
    }
    // Kept in the file for the next connection and process (quil-mcp
    // included), whose first search then reads a block per 1,024 segments.
    if (auto stored = search::store_segment_lengths(*own); !stored) {
      util::logger("quil::app")->warn("search lengths not stored at start-up: {}", stored.error().message());
    }
    auto lengths = search::load_segment_lengths(*own);
    if (!lengths) util::logger("quil::app")->warn("search lengths not read at start-up: {}", lengths.error().message());
    if (searches != nullptr) {
      if (auto taken = searches->take_over(*own); !taken) {
        util::logger("quil::app")->warn("search connection not opened at start-up: {}", taken.error());
      }
    }
    merge_search_index_when_due(app, std::make_shared<db::Connection>(std::move(*own)));
  });
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "library",
          .tables = {"pending_media_removals"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"pending file removals", {"device id", "record-event listeners"}, finish_pending_file_removals},
                    {"short error meetings", {"interrupted recordings", "meeting-row deleters", "video cloud"}, purge_short_error_meetings, module::Phase::Last},
                    {"expired trash", {"orphan video-only files", "meeting-row deleters", "video cloud"}, purge_expired_trash, module::Phase::Last},
                    {"short-search filter", {"expired trash", "search connections"}, build_short_search_filter, module::Phase::Last}}};
}

}  // namespace quil::library

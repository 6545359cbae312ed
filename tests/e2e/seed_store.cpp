// e2e_seed_store <app data dir>: writes a few meetings, with Japanese
// transcripts and notes, into <dir>/quil.db through the store's own insert
// functions, the way recordings arrive in the application. The weekly
// meeting has its recording: 90 s of a quiet tone in <dir>/recordings.
//
// The store stamps a meeting's created_at (the meeting list's order) with
// the insertion time, to the second; the seeds are inserted within one
// second, which would leave their order to chance. So each seed's stamp is
// set a day apart, in the order of their dates, within the last ten days:
// recent enough that the start-up's audio retention pass keeps the
// recording.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "audio/recording_files.hpp"
#include "db/db.hpp"
#include "meetings/follow_up_effects.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meeting_failures.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "meetings/transcript.hpp"
#include "type_mode/dictation_history.hpp"

namespace {

using quil::meetings::TranscriptSegment;

struct Seed {
  quil::meetings::Meeting meeting;
  std::vector<TranscriptSegment> segments;
  bool with_notes = false;
  quil::meetings::MeetingNotes notes;
};

TranscriptSegment said(const char* speaker, double start, const char* text) {
  return TranscriptSegment{.speaker = speaker, .start_sec = start, .end_sec = start + 5, .text = text, .words = {}};
}

std::vector<Seed> seeds() {
  std::vector<Seed> all(3);

  all[0].meeting = {.id = "e2e-weekly", .title = "週次定例ミーティング", .date = "2025-03-03T01:00:00+00:00",
                    .duration_sec = 1830, .status = "ready"};
  all[0].segments = {
      said("田中", 0, "おはようございます。今週の予算について確認します。"),
      said("佐藤", 12.5, "新しいプロジェクトの進捗は順調です。"),
      said("田中", 75, "次回の打ち合わせは金曜日にしましょう。"),
  };
  all[0].with_notes = true;
  all[0].notes.summary = "今週の予算と新規プロジェクトの進捗を確認した。";
  all[0].notes.decisions = {{.content = "予算案を承認する"}};
  all[0].notes.action_items = {{.owner = "佐藤", .task = "見積書を送付する", .deadline = "3月7日"}};
  all[0].notes.open_topics = {"採用計画の見直し"};

  all[1].meeting = {.id = "e2e-kickoff", .title = "顧客とのキックオフ", .date = "2025-03-04T05:30:00+00:00",
                    .duration_sec = 2700, .status = "ready"};
  all[1].segments = {
      said("山田", 3, "本日はお時間をいただきありがとうございます。"),
      said("鈴木", 40, "ロードマップとペンギン計画の概要をご説明します。"),
      said("山田", 95, "Q2のKPIは来週までに共有します。"),
  };
  all[1].with_notes = true;
  all[1].notes.summary = "ロードマップを共有し、導入の進め方を合意した。";
  all[1].notes.suggestions = {"次回までに導入スケジュール案を用意する"};
  all[1].notes.action_items = {{.owner = "山田", .task = "KPIを共有する", .deadline = "来週"}};
  all[1].notes.entities = {{.name = "山田", .type = "person"}, {.name = "鈴木", .type = "person"},
                           {.name = "ペンギン商事", .type = "company"}};

  all[2].meeting = {.id = "e2e-interview", .title = "採用面接", .date = "2025-03-05T07:00:00+00:00",
                    .duration_sec = 1200, .status = "ready"};
  all[2].segments = {said("面接官", 1, "自己紹介をお願いします。")};
  return all;
}

// The recording the unfinished meeting's app exit left behind.
constexpr const char* kCutShortId = "5f0c6a3e-8a2b-4c1d-9e7f-0a1b2c3d4e5f";

// With --unfinished: a meeting whose transcription failed (its own title,
// the failure recorded beside it), one still "recording", which the
// start-up recovery of the quil that opens the store marks interrupted, and
// a ready one whose Notion page and Slack message failed after it finished.
int seed_unfinished(quil::db::Connection& conn, const std::filesystem::path& data_dir) {
  quil::meetings::Meeting failed{.id = "e2e-failed", .title = "予算レビュー", .date = "2025-03-06T02:00:00+00:00",
                                 .duration_sec = 600, .status = "error"};
  quil::meetings::Meeting cut_short{.id = kCutShortId, .title = "営業定例", .date = "2025-03-07T02:00:00+00:00",
                                    .status = "recording"};
  quil::meetings::Meeting carried_out{.id = "e2e-follow-ups", .title = "四半期の振り返り",
                                      .date = "2025-03-08T02:00:00+00:00", .duration_sec = 900, .status = "ready"};
  // Failures kept with their kind whose own text is English: the page says
  // them from the kind alone.
  quil::meetings::Meeting unreachable{.id = "e2e-unreachable", .title = "夜間バッチの確認",
                                      .date = "2025-03-04T02:00:00+00:00", .duration_sec = 300, .status = "error"};
  quil::meetings::Meeting unmailed{.id = "e2e-unmailed", .title = "部長への報告",
                                   .date = "2025-03-05T02:00:00+00:00", .duration_sec = 420, .status = "ready"};
  for (const auto& m : {failed, cut_short, carried_out, unreachable, unmailed}) {
    if (auto id = quil::meetings::insert_meeting(conn, m); !id) {
      std::fprintf(stderr, "insert_meeting: %s\n", id.error().message().c_str());
      return 1;
    }
  }
  quil::meetings::record_failure(conn, "e2e-failed", quil::meetings::kStageProcessing, "unauthorized",
                                 "ElevenLabs API キーが無効です (キーを確認して再設定してください)");
  // Recorded out of their order: the page lists them in the steps' order.
  quil::meetings::record_follow_up_failure(conn, "e2e-follow-ups", "slack_message", 2,
                                           "slack request failed: Timeout was reached", quil::ErrorKind::Network);
  quil::meetings::record_follow_up_failure(conn, "e2e-follow-ups", "notion_page", 1,
                                           "Notion API error (401 Unauthorized): API token is invalid.",
                                           quil::ErrorKind::KeyRefused);
  quil::meetings::record_failure(conn, "e2e-unreachable", quil::meetings::kStageProcessing, "network",
                                 "Scribe request failed: SSL connect error",
                                 quil::ErrorKind::Network);
  quil::meetings::record_follow_up_failure(conn, "e2e-unmailed", "notes_email", 7,
                                           "send-meeting-notes error (502 Bad Gateway): upstream connect error",
                                           quil::ErrorKind::ServiceDown);
  std::vector<int16_t> tone(12 * 16'000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(3'000 * std::sin(0.3 * static_cast<double>(i)));
  if (auto written = quil::audio::write_wav(data_dir / "recordings" / (std::string(kCutShortId) + ".wav"), tone);
      !written) {
    std::fprintf(stderr, "write_wav: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool unfinished = argc == 3 && std::string(argv[2]) == "--unfinished";
  if (argc != 2 && !unfinished) {
    std::fprintf(stderr, "usage: e2e_seed_store <app data dir> [--unfinished]\n");
    return 2;
  }
  quil::app::listen_to_record_events();  // as the app does: notes bring their tasks, index and sync change
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  std::filesystem::permissions(argv[1], std::filesystem::perms::owner_all, ec);
  auto conn = quil::app::open_store(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "init_db: %s\n", conn.error().message().c_str());
    return 1;
  }
  if (auto made = quil::action_items::create_action_items_table(*conn); !made) {
    std::fprintf(stderr, "create_action_items_table: %s\n", made.error().c_str());
    return 1;
  }
  auto all = seeds();
  const auto recording = std::filesystem::path(argv[1]) / "recordings" / "e2e-weekly.wav";
  std::vector<int16_t> tone(90 * 16'000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(2'000 * std::sin(0.2 * static_cast<double>(i)));
  if (auto written = quil::audio::write_wav(recording, tone); !written) {
    std::fprintf(stderr, "write_wav: %s\n", written.error().c_str());
    return 1;
  }
  all[0].meeting.audio_path = recording.string();
  int days_ago = 10;
  for (const Seed& seed : all) {
    if (auto id = quil::meetings::insert_meeting(*conn, seed.meeting); !id) {
      std::fprintf(stderr, "insert_meeting: %s\n", id.error().message().c_str());
      return 1;
    }
    if (auto stamped = conn->execute("UPDATE meetings SET created_at = datetime('now', ?1) WHERE id = ?2",
                                     "-" + std::to_string(days_ago--) + " days", seed.meeting.id);
        !stamped || *stamped != 1) {
      std::fprintf(stderr, "stamping created_at of %s failed\n", seed.meeting.id.c_str());
      return 1;
    }
    if (auto done = quil::meetings::insert_segments(*conn, seed.meeting.id, seed.segments); !done) {
      std::fprintf(stderr, "insert_segments: %s\n", done.error().c_str());
      return 1;
    }
    if (seed.with_notes) {
      if (auto done = quil::meetings::store_notes(*conn, seed.meeting.id, seed.notes, "e2e"); !done) {
        std::fprintf(stderr, "insert_note: %s\n", done.error().c_str());
        return 1;
      }
    }
  }
  // The kick-off's follow-up steps ran when it finished: its action items
  // went to Notion and its notes to Slack.
  for (const std::string_view target : {quil::meetings::kEffectNotionActionItems, quil::meetings::kEffectSlackMessage}) {
    auto claimed = quil::meetings::claim_effect(*conn, "e2e-kickoff", target, quil::meetings::EffectSource::FollowUp);
    if (!claimed || !claimed->claim || !quil::meetings::settle_effect(*conn, *claimed->claim, true)) {
      std::fprintf(stderr, "seeding the kick-off's follow-ups failed\n");
      return 1;
    }
  }
  // One dictation for the voice-typing history.
  if (auto saved = quil::type_mode::save_dictation_to_db(*conn, "明日の会議は十時からです", 3.0, "type"); !saved) {
    std::fprintf(stderr, "save_dictation_to_db: %s\n", saved.error().c_str());
    return 1;
  }
  // Videos: the kick-off's only on this computer, the interview's only in
  // the cloud (for 90 more days).
  const auto video_dir = std::filesystem::path(argv[1]) / "recordings" / "video";
  std::filesystem::create_directories(video_dir, ec);
  const auto video = video_dir / "e2e-kickoff.mp4";
  std::FILE* out = std::fopen(video.c_str(), "wb");
  if (out == nullptr || std::fputs("not a real video", out) < 0 || std::fclose(out) != 0) {
    std::fprintf(stderr, "writing %s failed\n", video.c_str());
    return 1;
  }
  if (auto set = conn->execute("UPDATE meetings SET video_path = ?1, video_size_bytes = 16, video_upload_status = "
                               "'local' WHERE id = 'e2e-kickoff'",
                               video.string());
      !set || *set != 1) {
    std::fprintf(stderr, "seeding the kick-off's video failed\n");
    return 1;
  }
  if (auto set = conn->execute("UPDATE meetings SET r2_video_key = 'videos/e2e-interview.mp4', video_expires_at = "
                               "CAST(strftime('%s','now') AS INTEGER) + 90*86400, video_upload_status = 'uploaded' "
                               "WHERE id = 'e2e-interview'");
      !set || *set != 1) {
    std::fprintf(stderr, "seeding the interview's video failed\n");
    return 1;
  }
  return unfinished ? seed_unfinished(*conn, argv[1]) : 0;
}

#include "app/command_runs.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app_fixture.hpp"

namespace quil::app::testing {
namespace {

using quil::testing::all_command_cases;
using quil::testing::Answers;
using quil::testing::CommandCase;
using quil::testing::exec;
using quil::testing::insert_meeting_row;

// The meetings every module's cases may name, then each module's own rows,
// in one transaction.
void seed_command_run_store(const std::filesystem::path& dir) {
  AppTest::make_start_up_tables(dir);
  auto c = quil::testing::open_store(dir);
  insert_meeting_row(c, {.id = "m1", .title = "予算会議", .date = "2025-03-04T10:00:00+00:00",
                         .audio_path = "recordings/m1.wav"});
  insert_meeting_row(c, {.id = "m2", .title = "消す会議"});
  insert_meeting_row(c, {.id = "m-prev", .title = "週次定例"});
  insert_meeting_row(c, {.id = "m-trash", .title = "ごみ箱", .deleted_at = "2025-03-05T00:00:00+00:00"});
  exec(c,
       "BEGIN; PRAGMA defer_foreign_keys = ON;"
       "UPDATE meetings SET user_notes = '持ち物', attendee_emails = 'k@oyama.co.jp' WHERE id = 'm1';"
       "INSERT INTO segments (id, meeting_id, speaker, start_sec, end_sec, text) "
       "VALUES (1, 'm1', '田中', 0, 4, '来期の予算を確認しました');"
       "INSERT INTO notes (id, meeting_id, model, summary, decisions, action_items, suggestions) "
       "VALUES ('n1', 'm1', 'test', '予算の確認', '[]', '[]', '[]');"
       "INSERT INTO notes (id, meeting_id, action_items, raw_json) VALUES ('n-prev', 'm-prev', '[{\"task\":\"資料\"}]', "
       "'{\"summary\":\"前回\",\"action_items\":[{\"task\":\"資料\"}]}');");
  for (const auto& list : all_command_cases()) {
    if (list.seed != nullptr) list.seed(c);
  }
  exec(c, "COMMIT");
}

// Each argument the calls of one command read, each key once.
class CommandRunArguments : public ArgumentRecorder {
 public:
  void read(const ArgumentRead& read) override {
    std::lock_guard lock(mutex_);
    auto& keys = reads_[std::string(read.command)];
    auto same = [&](const ReadArgument& known) { return known.key == read.key; };
    if (std::find_if(keys.begin(), keys.end(), same) != keys.end()) return;
    keys.push_back({std::string(read.key), read.type, read.required, read.own_decoder});
  }
  std::vector<ReadArgument> of(const std::string& command) const {
    std::lock_guard lock(mutex_);
    auto it = reads_.find(command);
    return it == reads_.end() ? std::vector<ReadArgument>{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ReadArgument>> reads_;
};

// The value a wrong call gives an optional argument: a list holding a list
// of a list, which no plain type, list of them or record takes.
nlohmann::json wrong_argument_value() {
  return nlohmann::json::array({nlohmann::json::array({nlohmann::json::array()})});
}

// The arguments of the wrong call: none when the case read none.
std::optional<nlohmann::json> wrong_arguments(const std::vector<ReadArgument>& read) {
  if (read.empty()) return std::nullopt;
  nlohmann::json args = nlohmann::json::object();
  for (const ReadArgument& argument : read) {
    if (!argument.required) args[argument.key] = wrong_argument_value();
  }
  return args;
}

int64_t command_run_store_version(db::Connection& conn) {
  return std::stoll(quil::testing::scalar(conn, "PRAGMA data_version"));
}

// An application as start-up leaves it, on a copy of the seeded store, that
// calls commands and keeps what they did. Made outside any test's own
// fixture, so that a case runs once however many tests read it.
class CommandRunApp : public AppTest {
 public:
  CommandRunApp() {
    SetUp();
    // m1's recording lives in this application's own folder.
    auto c = conn();
    EXPECT_TRUE(c.execute("UPDATE meetings SET audio_path = ?1 WHERE id = 'm1'", data_.audio_file("m1")));
    app_.record_arguments(&arguments_);
    sink_ = app_.add_page_sink([this](const std::string&, const std::string& event, const std::string&) {
      std::lock_guard lock(events_mutex_);
      events_.insert(event);
    });
  }
  ~CommandRunApp() override {
    app_.remove_page_sink(sink_);
    app_.record_arguments(nullptr);
  }
  void TestBody() override {}

  CommandRun run(const std::string& module, const CommandCase& with) {
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    CommandRun run{.module = module, .with = with, .call = call(with.name, with.args)};
    if (auto wrong = wrong_arguments(arguments_.of(with.name))) run.wrong_call = call(with.name, *wrong);
    run.arguments = arguments_.of(with.name);
    std::lock_guard lock(events_mutex_);
    run.events.assign(events_.begin(), events_.end());
    return run;
  }

 protected:
  quil::testing::StoreTemplate& store_template() override {
    static quil::testing::StoreTemplate made(seed_command_run_store);
    return made;
  }

 private:
  CommandCall call(const std::string& name, const nlohmann::json& args) {
    auto watcher = conn();
    const int64_t before = command_run_store_version(watcher);
    Answer answer = dispatch_unchecked(name, args);
    return {.args = args,
            .served = answer.served,
            .reply = std::move(answer.reply),
            .from_task = answer.from_task,
            .store_changed = command_run_store_version(watcher) != before,
            .store_left = std::move(answer.store_left)};
  }

  CommandRunArguments arguments_;
  std::mutex events_mutex_;
  std::set<std::string> events_;
  shell::ListenerId sink_ = 0;
};

std::map<std::string, CommandRun>& command_runs_made() {
  static std::map<std::string, CommandRun> runs;
  return runs;
}

}  // namespace

const CommandRun* command_run(const std::string& name) {
  auto& made = command_runs_made();
  if (auto it = made.find(name); it != made.end()) return &it->second;
  for (const auto& list : all_command_cases()) {
    for (const CommandCase& with : list.cases) {
      if (with.name != name) continue;
      if (with.answers != Answers::Refusal) {
        CommandRunApp app;
        return &made.emplace(name, app.run(list.module, with)).first->second;
      }
      // Refusals are quick and change little: one application serves them all.
      CommandRunApp app;
      for (const auto& refusing_list : all_command_cases()) {
        for (const CommandCase& refusing : refusing_list.cases) {
          if (refusing.answers == Answers::Refusal && !made.contains(refusing.name)) {
            made.emplace(refusing.name, app.run(refusing_list.module, refusing));
          }
        }
      }
      return &made.at(name);
    }
  }
  return nullptr;
}

}  // namespace quil::app::testing

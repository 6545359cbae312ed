// The pipeline's two page commands through the application's dispatcher:
// their argument names, their answers and the retry's status change.
#include <gtest/gtest.h>

#include <deque>

#include "app_fixture.hpp"
#include "pipeline/runtime.hpp"

namespace quil::app::testing {
namespace {

using quil::testing::insert_meeting_row;
using quil::testing::scalar;

class PipelineCommandsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto runtime = std::make_shared<pipeline::PipelineRuntime>();
    runtime->data_dir = data_.path();
    runtime->events = &app_;
    runtime->spawn = [this](std::function<void()> task) { runs_.push_back(std::move(task)); };
    app_.manage(runtime);
    auto c = conn();
    insert_meeting_row(c, {.id = "m-err", .status = "error", .audio_path = data_.audio_file("m-err")});
  }
  void TearDown() override {
    for (auto& run : runs_) run();  // ends the retries this test started
    AppTest::TearDown();
  }
  std::deque<std::function<void()>> runs_;
};

TEST_F(PipelineCommandsTest, AnswerNullOnceStartedAndTheirErrorTextsOtherwise) {
  auto answer = dispatch("retry_meeting_processing", {{"meetingId", "m-err"}});
  ASSERT_TRUE(answer.reply && answer.reply->has_value()) << answer.reply->error();
  EXPECT_TRUE((*answer.reply)->is_null());
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT status FROM meetings WHERE id = 'm-err'"), "processing");
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_EQ(dispatch("retry_meeting_processing", {{"meetingId", "m-err"}}).reply->error().text(), "Pipeline is already running");

  answer = dispatch("process_recording", {{"meetingId", "m-err"}, {"audioPath", ""}});
  ASSERT_TRUE(answer.reply && answer.reply->has_value()) << answer.reply->error();
  EXPECT_TRUE((*answer.reply)->is_null());
  EXPECT_EQ(dispatch("process_recording", {{"meetingId", "nope"}, {"audioPath", "/etc/passwd"}}).reply->error().text(),
            "Meeting not found: Query returned no rows");
  EXPECT_EQ(dispatch("process_recording", {{"meetingId", "m-err"}}).reply->error().text(),
            "invalid args `audioPath` for command `process_recording`: command process_recording missing required key "
            "audioPath");
}

}  // namespace
}  // namespace quil::app::testing

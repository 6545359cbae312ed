#include "screen_recorder/cloud_delete.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quil::screen_recorder {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::LogCapture;
using quil::testing::ScopedEnv;

constexpr std::string_view kToken = "session-token-123";

class CloudDelete : public ::testing::Test {
 protected:
  VideoCloud signed_in() const {
    return VideoCloud{.access_token = [] { return std::optional<std::string>(kToken); }, .base_url = fake_.url()};
  }
  FakeHttpServer fake_;
};

TEST_F(CloudDelete, SendsTheMeetingIdWithTheSessionToken) {
  fake_.on("DELETE", "/object", FakeResponse{.status = 204});
  delete_r2_object_best_effort(signed_in(), "会議-1");
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/object");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body), (nlohmann::json{{"meeting_id", "会議-1"}}));
}

TEST_F(CloudDelete, OnlyUnexpectedStatusesAreLogged) {
  struct Case {
    int status;
    bool logged;
  };
  for (const auto& c : {Case{200, false}, Case{204, false}, Case{404, false}, Case{401, true}, Case{500, true},
                        Case{302, true}}) {
    fake_.on("DELETE", "/object", FakeResponse{.status = c.status});
    LogCapture log;
    delete_r2_object_best_effort(signed_in(), "m1");
    EXPECT_EQ(log.contains(fmt::format("warning delete R2 object (m1): HTTP {}\n", c.status)), c.logged)
        << c.status << ": " << log.text();
    if (!c.logged) {
      EXPECT_EQ(log.text(), "") << c.status;
    }
    EXPECT_FALSE(log.contains(kToken));
  }
}

TEST_F(CloudDelete, NobodySignedInSendsNothing) {
  VideoCloud production;  // no session exists yet
  production.base_url = fake_.url();
  delete_r2_object_best_effort(production, "m1");
  VideoCloud no_source{.access_token = nullptr, .base_url = fake_.url()};
  delete_r2_object_best_effort(no_source, "m1");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(CloudDelete, AnUnreachableServiceIsNoFailure) {
  VideoCloud cloud = signed_in();
  {
    FakeHttpServer gone;
    cloud.base_url = gone.url();
  }  // nothing listens there any more
  LogCapture log;
  delete_r2_object_best_effort(cloud, "m1");
  EXPECT_EQ(log.text(), "");
}

TEST_F(CloudDelete, BaseAddressComesFromTheEnvironmentAndMustBeSafe) {
  ScopedEnv env;
  env.set("QUIL_VIDEO_WORKER_URL", fake_.url() + "/");
  EXPECT_EQ(worker_url().value(), fake_.url());
  VideoCloud cloud = signed_in();
  cloud.base_url.clear();
  fake_.on("DELETE", "/object", FakeResponse{.status = 200});
  delete_r2_object_best_effort(cloud, "m1");
  EXPECT_EQ(fake_.requests().size(), 1u);

  // The token must never travel in clear text to another machine.
  env.set("QUIL_VIDEO_WORKER_URL", "http://video.example.com");
  LogCapture log;
  delete_r2_object_best_effort(cloud, "m2");
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_TRUE(log.contains("warning delete R2 object (m2): QUIL_VIDEO_WORKER_URL must be an https URL, or an http URL "
                           "on a loopback address\n"))
      << log.text();
  EXPECT_FALSE(log.contains("example.com"));

  env.unset("QUIL_VIDEO_WORKER_URL");
  EXPECT_EQ(worker_url().value(), kDefaultWorkerUrl);
}

TEST_F(CloudDelete, ListsAreDeletedOneAfterTheOtherInOrder) {
  fake_.on("DELETE", "/object", FakeResponse{.status = 200});
  const std::vector<std::string> ids = {"m3", "m1", "m2"};
  delete_r2_objects_best_effort(signed_in(), ids);
  std::vector<std::string> sent;
  for (const auto& request : fake_.requests()) sent.push_back(nlohmann::json::parse(request.body)["meeting_id"]);
  EXPECT_EQ(sent, ids);
}

}  // namespace
}  // namespace quil::screen_recorder

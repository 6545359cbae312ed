// The YouTube client against a loopback fake of the Data API: the key
// travels as a header only, paging through pageToken, a channel with its
// uploads, and errors that never show the key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "signals/youtube.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace quil::signals {
namespace {

using quil::testing::FakeHttpServer;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

constexpr const char* kKey = "AIzaSy-test-key-0042";

std::string yt_item(int i) {
  return fmt::format(R"({{"id":{{"kind":"youtube#video","videoId":"vid{0}"}},"snippet":{{"title":"Video {0}",)"
                     R"("description":"About video {0}","channelTitle":"Chan","publishedAt":"2024-01-0{1}T00:00:00Z"}}}})",
                     i, 1 + i % 9);
}

std::string yt_page(int first, int count, std::optional<std::string_view> next) {
  std::string items;
  for (int i = first; i < first + count; ++i) items += (items.empty() ? "" : ",") + yt_item(i);
  return fmt::format(R"({{"items":[{}]{}}})", items, next ? fmt::format(R"(,"nextPageToken":"{}")", *next) : "");
}

YouTubeClient yt_client(const FakeHttpServer& fake) {
  return YouTubeClient(YouTubeOptions{.api_key = kKey, .address = SourceAddress::at(fake.url())});
}

TEST(YouTubeClientTest, PagesFollowPageTokenAndTheKeyGoesAsAHeader) {
  FakeHttpServer fake;
  fake.on("GET", "/youtube/v3/search", [](const FakeRequest& r) {
    if (!r.param("pageToken")) return FakeResponse{.body = yt_page(0, 50, "CDIQAA")};
    if (r.param("pageToken") == "CDIQAA") return FakeResponse{.body = yt_page(50, 10, std::nullopt)};
    return FakeResponse{.status = 400};
  });
  const YouTubeClient client = yt_client(fake);
  auto first = client.search_historical("Frieren 葬送", "2024-01-01T00:00:00Z", std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->first.size(), 50u);
  ASSERT_EQ(first->second, "CDIQAA");
  auto second = client.search_historical("Frieren 葬送", "2024-01-01T00:00:00Z", std::nullopt, first->second);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->first.size(), 10u);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first[0].url, "https://www.youtube.com/watch?v=vid50");
  EXPECT_EQ(second->first[0].title, "Video 50");

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target,
            "/youtube/v3/search?part=snippet&type=video&order=date&maxResults=50&q=Frieren+%E8%91%AC%E9%80%81"
            "&publishedAfter=2024-01-01T00%3A00%3A00Z");
  EXPECT_EQ(sent[1].target, sent[0].target + "&pageToken=CDIQAA");
  for (const FakeRequest& r : sent) {
    EXPECT_EQ(r.header("X-Goog-Api-Key"), kKey);
    EXPECT_EQ(r.target.find(kKey), std::string::npos);
  }

  auto newest = client.search("Frieren", 100);
  ASSERT_TRUE(newest);
  EXPECT_EQ(fake.requests().back().param("maxResults"), "25");
}

TEST(YouTubeClientTest, NoErrorOrLogLineShowsTheKey) {
  FakeHttpServer fake;
  // Google's errors may quote the request, key included.
  const std::string echo = fmt::format(R"({{"error":{{"code":403,"message":"API key {} has no access"}}}})", kKey);
  fake.on("GET", "/youtube/v3/search", FakeResponse{.status = 403, .body = echo});
  fake.on("GET", "/youtube/v3/channels", FakeResponse{.body = fmt::format(R"({{"items":[{{"id":"UC1","snippet":{{"title":"Official",)"
                                                                          R"("description":"The official channel"}},"statistics":{{"subscriberCount":"1200","videoCount":"30"}},)"
                                                                          R"("contentDetails":{{"relatedPlaylists":{{"uploads":"UU1"}}}}}}]}})")});
  fake.on("GET", "/youtube/v3/playlistItems", FakeResponse{.status = 403, .body = echo});
  const YouTubeClient client = yt_client(fake);

  auto refused = client.search("x", 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("youtube http 403 Forbidden: ")) << refused.error().text;
  EXPECT_EQ(refused.error().text.find(kKey), std::string::npos) << refused.error().text;

  fake.on("GET", "/youtube/v3/search", FakeResponse{.body = fmt::format(R"({{"items":[{{"id":{{}},"snippet":{{"title":"{}"}}}}]}})", kKey)});
  auto broken = client.search("x", 5);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.find(kKey), std::string::npos) << broken.error().text;

  // A refused uploads list is no error: the channel's summary comes alone.
  quil::testing::LogCapture logs("quil::signals::youtube");
  auto channel = client.fetch_channel_with_videos("@official", std::nullopt, 5);
  ASSERT_TRUE(channel) << channel.error().text;
  ASSERT_EQ(channel->size(), 1u);
  EXPECT_EQ((*channel)[0].description, "subscribers=1200 views=? videos=30  The official channel");
  EXPECT_EQ((*channel)[0].url, "https://www.youtube.com/channel/UC1");
  EXPECT_EQ(fake.requests()[2].target, "/youtube/v3/channels?part=snippet%2Cstatistics%2CcontentDetails&forHandle=%40official");
  EXPECT_NE(logs.text().find("youtube playlistItems http 403 Forbidden for playlist UU1"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(kKey), std::string::npos);

  fake.on("GET", "/youtube/v3/playlistItems", FakeResponse{.body = R"({"items":[{"snippet":{"title":"Upload 1",)"
                                                                   R"("description":"","publishedAt":"2024-02-01T00:00:00Z","resourceId":{"videoId":"up1"}}}]})"});
  auto full = client.fetch_channel_with_videos(std::nullopt, "UC1", 5);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 2u);
  EXPECT_EQ((*full)[1].url, "https://www.youtube.com/watch?v=up1");
  EXPECT_EQ((*full)[1].channel_title, "Official");
  EXPECT_EQ(fake.requests().back().target, "/youtube/v3/playlistItems?part=snippet&maxResults=5&playlistId=UU1");
}

}  // namespace
}  // namespace quil::signals

#include "http/status.hpp"

#include <gtest/gtest.h>

namespace quil::http {
namespace {

TEST(HttpStatus, ReasonPhrasesAndStatusTexts) {
  struct Case {
    int status;
    std::string_view phrase;
    std::string text;
  };
  std::vector<Case> cases = {
      {200, "OK", "200 OK"},
      {204, "No Content", "204 No Content"},
      {400, "Bad Request", "400 Bad Request"},
      {401, "Unauthorized", "401 Unauthorized"},
      {403, "Forbidden", "403 Forbidden"},
      {404, "Not Found", "404 Not Found"},
      {413, "Payload Too Large", "413 Payload Too Large"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {500, "Internal Server Error", "500 Internal Server Error"},
      {502, "Bad Gateway", "502 Bad Gateway"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {299, "", "299 <unknown status code>"},
      {999, "", "999 <unknown status code>"},
      {0, "", "0 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_EQ(status_text(c.status), c.text) << c.status;
  }
}

}  // namespace
}  // namespace quil::http

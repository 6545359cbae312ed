// Loopback fakes of every signal source the anime vertical asks, each
// service under a path of its own on one server (Reddit's OAuth API on a
// second, as it is another host), and the environment that points the
// program's clients at them. Every hit names "Frieren", the English alias
// the AniList fake gives for "Sousou no Frieren", so the gathering's name
// test keeps them for either title.
#pragma once

#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quil::testing {

// The catalogue, news, forum and shop sources.
void serve_every_source(FakeHttpServer& fake);
// The social platforms; base is fake's address (pages link back to it).
void serve_every_social_source(FakeHttpServer& fake, FakeHttpServer& oauth, const std::string& base);
// QUIL_<SERVICE>_BASE_URL of every source, the Reddit application and the
// YouTube key, and the outbound guard opened to fake.
std::vector<std::string> every_source_env(const FakeHttpServer& fake, const FakeHttpServer& oauth);

}  // namespace quil::testing

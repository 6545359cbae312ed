#include "support/embedding_fake.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "support/fake_llm_services.hpp"

namespace quil::testing {
namespace {

std::vector<std::string> code_points_without_space(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) n = 4;
    else if (lead >= 0xE0) n = 3;
    else if (lead >= 0xC0) n = 2;
    std::string cp(text.substr(i, n));
    i += n;
    if (cp == " " || cp == "\n" || cp == "\t" || cp == "\u3000") continue;
    out.push_back(std::move(cp));
  }
  return out;
}

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::vector<float> trigram_embedding(std::string_view text, size_t dims) {
  std::vector<float> v(dims, 0.0f);
  if (dims == 0) return v;
  const auto cps = code_points_without_space(text);
  for (size_t i = 0; i + 3 <= cps.size(); ++i) v[fnv1a(cps[i] + cps[i + 1] + cps[i + 2]) % dims] += 1.0f;
  float norm = 0;
  for (float x : v) norm += x * x;
  if (norm > 0) {
    for (float& x : v) x /= std::sqrt(norm);
  }
  return v;
}

FakeEmbeddingService::FakeEmbeddingService() {
  server_.on("POST", std::string(kPath), [this](const FakeRequest& request) {
    if (int status = failing_.load(); status != 0) {
      return FakeResponse{.status = status, .body = gemini_error(status, "embedding refused")};
    }
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string text;
    if (body.is_object()) text = body["content"]["parts"][0].value("text", "");
    nlohmann::json reply = {{"embedding", {{"values", trigram_embedding(text, dims_.load())}}}};
    return FakeResponse{.body = reply.dump()};
  });
}

std::vector<std::string> FakeEmbeddingService::texts() const {
  std::vector<std::string> out;
  for (const FakeRequest& r : server_.requests()) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    out.push_back(body.is_object() ? body["content"]["parts"][0].value("text", "") : "");
  }
  return out;
}

}  // namespace quil::testing

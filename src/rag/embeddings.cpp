#include "rag/embeddings.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quil::rag {

static_assert(std::endian::native == std::endian::little, "embeddings are stored little-endian and copied as they are");

std::vector<unsigned char> embedding_to_blob(std::span<const float> values) {
  std::vector<unsigned char> blob(values.size() * sizeof(float));
  if (!values.empty()) std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

std::expected<std::vector<float>, std::string> blob_to_embedding(std::span<const unsigned char> blob) {
  if (blob.size() % sizeof(float) != 0) {
    return std::unexpected(fmt::format("embedding blob length {} is not a multiple of 4", blob.size()));
  }
  std::vector<float> values(blob.size() / sizeof(float));
  if (!blob.empty()) std::memcpy(values.data(), blob.data(), blob.size());
  return values;
}

float cosine(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float dot = 0, norm_a = 0, norm_b = 0;
  for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  for (float v : a) norm_a += v * v;
  for (float v : b) norm_b += v * v;
  if (norm_a == 0.0f || norm_b == 0.0f) return 0.0f;
  return std::clamp(dot / (std::sqrt(norm_a) * std::sqrt(norm_b)), -1.0f, 1.0f);
}

namespace {
std::atomic<uint64_t> g_embeddings_generation{0};
}  // namespace

uint64_t minutes_embeddings_generation() { return g_embeddings_generation.load(); }
void note_minutes_embeddings_written() { g_embeddings_generation.fetch_add(1); }

double shortest_double(float value) {
  if (!std::isfinite(value)) return value;
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof(text) - 1, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace quil::rag

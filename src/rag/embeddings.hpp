// The byte form of a minutes embedding and what is computed on it.
//
// A stored embedding (minutes_embeddings.embedding) is 768 IEEE-754 32-bit
// floats in vector order, each as 4 little-endian bytes, with no header:
// exactly 3,072 bytes, made by the model "gemini-embedding-001". A blob of
// any other length is corrupt and its readers ignore it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quil::rag {

inline constexpr size_t kEmbeddingDims = 768;
inline constexpr size_t kEmbeddingBytes = kEmbeddingDims * sizeof(float);
inline constexpr std::string_view kEmbeddingModel = "gemini-embedding-001";

// The floats as little-endian bytes, 4 each, concatenated.
std::vector<unsigned char> embedding_to_blob(std::span<const float> values);

// The reverse, 4 bytes a value; refuses a blob whose length is not a
// multiple of 4 ("embedding blob length <n> is not a multiple of 4").
std::expected<std::vector<float>, std::string> blob_to_embedding(std::span<const unsigned char> blob);

// Cosine similarity of a and b over the first min(|a|, |b|) components
// (each norm over all of its own), in 32-bit floats, clamped to -1..1; 0
// when either norm is 0.
float cosine(std::span<const float> a, std::span<const float> b);

// A counter that moves whenever a minutes embedding is written in this
// process, so readers that keep vectors in memory know to read them again.
// Safe from any thread.
uint64_t minutes_embeddings_generation();
void note_minutes_embeddings_written();

// A float as the double whose shortest decimal form is the float's own
// shortest form, so JSON shows 0.1 for 0.1f, not 0.10000000149011612, and
// reads back as the same float.
double shortest_double(float value);

}  // namespace quil::rag

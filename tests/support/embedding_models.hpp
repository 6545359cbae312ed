// Stand-in speaker-embedding models for tests and benchmarks, written by
// embedding_models.py (Debian's python3-onnx) into a folder of the
// caller's. Free of GoogleTest.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quil::testing {

// "tiny": the centred mean feature row times W[i][j] = sin(0.37 (i+1)(j+1)),
// 80 x 192. "ecapa": random weights in the layer sizes of a 512-channel
// ECAPA-TDNN. Both take (1, frames, 80) and give (1, 192). Answers the
// model file, or why it could not be made (no python3-onnx, ...).
std::expected<std::filesystem::path, std::string> make_embedding_model(const std::string& kind,
                                                                       const std::filesystem::path& dir);

// The ONNX Runtime library is there (the setup script installs it).
bool have_onnx_runtime();

}  // namespace quil::testing

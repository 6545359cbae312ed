// The voice-enrolment file: one little-endian float32 vector in NumPy's
// .npy format (version 1.0, header padded so the values start on a
// multiple of 64 bytes).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quil::nc {

// The vector scaled to unit length (divided by max(norm, 1e-8)). The header
// must describe one vector of little-endian 32-bit floats ('descr': '<f4',
// 'shape': (N,)); the N values are the 4-byte groups after it (bytes past
// them are ignored). Version 1 files carry a 16-bit header length at byte
// 8, others a 32-bit one. Errors: "reading .npy file: <cause>" (a file over
// 16 MiB included), "Not a valid .npy file" (wrong magic, too short) and
// "Not a valid .npy file: <what>" for a header running past the end, another
// type or shape, no values, fewer values than the shape holds, or a value
// that is not finite.
std::expected<std::vector<float>, std::string> load_npy_f32(const std::filesystem::path& path);

// Replaces the file (0600, written whole or not at all) with the values as
// a version 1.0 .npy vector. Error: "creating .npy file: <cause>".
std::expected<void, std::string> save_npy_f32(const std::filesystem::path& path, std::span<const float> values);

// Scales values to unit length in place (divided by max(norm, 1e-8)).
void normalize_embedding(std::vector<float>& values);

}  // namespace quil::nc

// ONNX Runtime, loaded at run time: sessions on model files that take one
// 32-bit float tensor and answer their first output as a flat list.
//
// The library (libonnxruntime.so.1) is looked for at QUIL_ONNXRUNTIME_LIB
// when that is set, else on the system's library path, else where the
// setup script installs it. Without it every operation says the runtime is
// unavailable; nothing crashes. The library is loaded once per process and
// never unloaded.
//
// A session may be run from several threads at once; each run allocates
// its output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quil::pal {

class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Runs the model with data, shaped as shape, as its first input; answers
  // output 0 as a flat list of floats. Errors: the runtime's message, or
  // "model output 0 is not a float tensor".
  std::expected<std::vector<float>, std::string> run(std::span<const float> data, std::span<const int64_t> shape);

 private:
  friend class OnnxRuntime;
  struct Handles;
  explicit OnnxSession(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

class OnnxRuntime {
 public:
  // The process's runtime, loaded on first use; the same answer on every
  // later call. Error: "ONNX Runtime is not available: <reason>".
  static std::expected<OnnxRuntime*, std::string> get();
  // A runtime from that library file, for tests and tools; never unloaded.
  static std::expected<OnnxRuntime*, std::string> load(const std::string& library);

  // "1.30.0".
  std::string version() const;

  // A session on the model file with graph optimisation level 3, running
  // each model on `threads` threads. Errors: the runtime's message (a
  // missing or invalid model file included).
  std::expected<std::unique_ptr<OnnxSession>, std::string> open_session(const std::filesystem::path& model,
                                                                         int threads = 1);

 private:
  OnnxRuntime() = default;
  const void* const* api_ = nullptr;
  const char* (*version_)() = nullptr;
  void* env_ = nullptr;
};

}  // namespace quil::pal

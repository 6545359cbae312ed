// No header ships with the runtime, so the few entry points we call are
// declared here by their positions in its C API table (OrtGetApiBase ->
// GetApi(version) -> a table of function pointers, in the order the
// runtime publishes and never reorders). Every call answers a status:
// null on success, else an error whose message we copy and release.
#include "pal/onnx_runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace quil::pal {
namespace {

// The API version we ask for: old enough for any runtime we ship, new
// enough for every entry below.
constexpr uint32_t kOrtApiVersion = 14;
constexpr int kOrtLoggingError = 3;
constexpr int kOrtGraphOptimizationLevel3 = 3;
constexpr int kOrtArenaAllocator = 1;
constexpr int kOrtMemTypeDefault = 0;
constexpr int kOrtTensorFloat = 1;

using OrtStatus = void;
struct OrtApiBase {
  const void* const* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};

// Positions in the table.
enum OrtEntry : size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

template <class Fn>
Fn ort_fn(const void* const* api, OrtEntry entry) {
  return reinterpret_cast<Fn>(const_cast<void*>(api[entry]));
}

// The message of a failed call ("" for success); releases the status.
std::string ort_take_error(const void* const* api, OrtStatus* status) {
  if (status == nullptr) return {};
  const char* text = ort_fn<const char* (*)(const OrtStatus*)>(api, kGetErrorMessage)(status);
  std::string message = text != nullptr && *text != '\0' ? text : "ONNX Runtime error";
  ort_fn<void (*)(OrtStatus*)>(api, kReleaseStatus)(status);
  return message;
}

void ort_release(const void* const* api, OrtEntry entry, void* object) {
  if (object != nullptr) ort_fn<void (*)(void*)>(api, entry)(object);
}

std::expected<std::string, std::string> ort_name(const void* const* api, void* session, OrtEntry entry) {
  void* allocator = nullptr;
  if (auto e = ort_take_error(api, ort_fn<OrtStatus* (*)(void**)>(api, kGetAllocatorWithDefaultOptions)(&allocator));
      !e.empty()) {
    return std::unexpected(e);
  }
  char* name = nullptr;
  if (auto e = ort_take_error(api, ort_fn<OrtStatus* (*)(const void*, size_t, void*, char**)>(api, entry)(session, 0,
                                                                                                         allocator, &name));
      !e.empty()) {
    return std::unexpected(e);
  }
  std::string copy = name != nullptr ? name : "";
  ort_take_error(api, ort_fn<OrtStatus* (*)(void*, void*)>(api, kAllocatorFree)(allocator, name));
  return copy;
}

}  // namespace

struct OnnxSession::Handles {
  const void* const* api = nullptr;
  void* session = nullptr;
  void* memory = nullptr;  // CPU memory description for our input buffers
  std::string input, output;
  ~Handles() {
    ort_release(api, kReleaseMemoryInfo, memory);
    ort_release(api, kReleaseSession, session);
  }
};

OnnxSession::OnnxSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
OnnxSession::~OnnxSession() = default;

std::expected<std::vector<float>, std::string> OnnxSession::run(std::span<const float> data,
                                                                std::span<const int64_t> shape) {
  const void* const* api = handles_->api;
  void* input = nullptr;
  using CreateTensor = OrtStatus* (*)(const void*, void*, size_t, const int64_t*, size_t, int, void**);
  if (auto e = ort_take_error(api, ort_fn<CreateTensor>(api, kCreateTensorWithDataAsOrtValue)(
                                       handles_->memory, const_cast<float*>(data.data()), data.size_bytes(),
                                       shape.data(), shape.size(), kOrtTensorFloat, &input));
      !e.empty()) {
    return std::unexpected(e);
  }
  const char* input_names[] = {handles_->input.c_str()};
  const char* output_names[] = {handles_->output.c_str()};
  void* output = nullptr;
  using Run = OrtStatus* (*)(void*, const void*, const char* const*, const void* const*, size_t, const char* const*,
                             size_t, void**);
  std::string error = ort_take_error(
      api, ort_fn<Run>(api, kRun)(handles_->session, nullptr, input_names, &input, 1, output_names, 1, &output));
  ort_release(api, kReleaseValue, input);
  if (!error.empty()) return std::unexpected(error);

  std::vector<float> values;
  void* info = nullptr;
  int type = 0;
  size_t count = 0;
  void* raw = nullptr;
  error = ort_take_error(api, ort_fn<OrtStatus* (*)(const void*, void**)>(api, kGetTensorTypeAndShape)(output, &info));
  if (error.empty()) error = ort_take_error(api, ort_fn<OrtStatus* (*)(const void*, int*)>(api, kGetTensorElementType)(info, &type));
  if (error.empty() && type != kOrtTensorFloat) error = "model output 0 is not a float tensor";
  if (error.empty()) {
    error = ort_take_error(api, ort_fn<OrtStatus* (*)(const void*, size_t*)>(api, kGetTensorShapeElementCount)(info, &count));
  }
  if (error.empty()) error = ort_take_error(api, ort_fn<OrtStatus* (*)(void*, void**)>(api, kGetTensorMutableData)(output, &raw));
  if (error.empty() && (raw != nullptr || count == 0)) {
    const auto* floats = static_cast<const float*>(raw);
    values.assign(floats, floats + count);
  }
  ort_release(api, kReleaseTensorTypeAndShapeInfo, info);
  ort_release(api, kReleaseValue, output);
  if (!error.empty()) return std::unexpected(error);
  return values;
}

std::expected<OnnxRuntime*, std::string> OnnxRuntime::load(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("ONNX Runtime is not available: " + std::string(why != nullptr ? why : library));
  }
  auto* base_fn = reinterpret_cast<const OrtApiBase* (*)()>(::dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = base_fn != nullptr ? base_fn() : nullptr;
  const void* const* api = base != nullptr ? base->get_api(kOrtApiVersion) : nullptr;
  if (api == nullptr) {
    ::dlclose(handle);
    return std::unexpected("ONNX Runtime is not available: " + library + " offers no usable API");
  }
  void* env = nullptr;
  if (auto e = ort_take_error(api, ort_fn<OrtStatus* (*)(int, const char*, void**)>(api, kCreateEnv)(kOrtLoggingError,
                                                                                                     "quil", &env));
      !e.empty()) {
    return std::unexpected("ONNX Runtime is not available: " + e);
  }
  auto* runtime = new OnnxRuntime();  // lives as long as the process, as the library does
  runtime->api_ = api;
  runtime->version_ = base->get_version_string;
  runtime->env_ = env;
  return runtime;
}

std::expected<OnnxRuntime*, std::string> OnnxRuntime::get() {
  static std::once_flag once;
  static std::expected<OnnxRuntime*, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    std::vector<std::string> places;
    if (const char* chosen = std::getenv("QUIL_ONNXRUNTIME_LIB"); chosen != nullptr && *chosen != '\0') {
      places.push_back(chosen);
    } else {
      places.push_back("libonnxruntime.so.1");
#ifdef QUIL_ONNXRUNTIME_LIB_DEFAULT
      places.push_back(QUIL_ONNXRUNTIME_LIB_DEFAULT);
#endif
    }
    for (const std::string& place : places) {
      loaded = load(place);
      if (loaded) return;
    }
  });
  return loaded;
}

std::string OnnxRuntime::version() const { return version_ != nullptr ? version_() : ""; }

std::expected<std::unique_ptr<OnnxSession>, std::string> OnnxRuntime::open_session(const std::filesystem::path& model,
                                                                                   int threads) {
  const void* const* api = api_;
  void* options = nullptr;
  std::string error = ort_take_error(api, ort_fn<OrtStatus* (*)(void**)>(api, kCreateSessionOptions)(&options));
  if (error.empty()) {
    error = ort_take_error(api, ort_fn<OrtStatus* (*)(void*, int)>(api, kSetSessionGraphOptimizationLevel)(
                                    options, kOrtGraphOptimizationLevel3));
  }
  if (error.empty()) error = ort_take_error(api, ort_fn<OrtStatus* (*)(void*, int)>(api, kSetIntraOpNumThreads)(options, threads));
  if (error.empty()) error = ort_take_error(api, ort_fn<OrtStatus* (*)(void*, int)>(api, kSetInterOpNumThreads)(options, 1));
  auto handles = std::make_unique<OnnxSession::Handles>();
  handles->api = api;
  if (error.empty()) {
    error = ort_take_error(api, ort_fn<OrtStatus* (*)(const void*, const char*, const void*, void**)>(api, kCreateSession)(
                                    env_, model.c_str(), options, &handles->session));
  }
  ort_release(api, kReleaseSessionOptions, options);
  if (error.empty()) {
    error = ort_take_error(api, ort_fn<OrtStatus* (*)(int, int, void**)>(api, kCreateCpuMemoryInfo)(
                                    kOrtArenaAllocator, kOrtMemTypeDefault, &handles->memory));
  }
  if (!error.empty()) return std::unexpected(error);
  auto input = ort_name(api, handles->session, kSessionGetInputName);
  if (!input) return std::unexpected(input.error());
  auto output = ort_name(api, handles->session, kSessionGetOutputName);
  if (!output) return std::unexpected(output.error());
  handles->input = *input;
  handles->output = *output;
  return std::unique_ptr<OnnxSession>(new OnnxSession(std::move(handles)));
}

}  // namespace quil::pal

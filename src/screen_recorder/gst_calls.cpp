#define QUIL_GST_CALLS_BY_NAME 1
#include "screen_recorder/gst_calls.hpp"

namespace quil::screen_recorder {

const std::expected<GstCalls, std::string>& gst_calls() {
  static const std::expected<GstCalls, std::string> loaded = []() -> std::expected<GstCalls, std::string> {
    static constexpr const char* kNames[] = {QUIL_GST_CALLS(QUIL_LAZY_NAME)};
    auto symbols = pal::open_library({"libgstreamer-1.0.so.0", "libgstbase-1.0.so.0", "libgstvideo-1.0.so.0",
                                      "libgstapp-1.0.so.0", "libgstpbutils-1.0.so.0"},
                                     kNames);
    if (!symbols) return std::unexpected(symbols.error());
    GstCalls calls;
    std::size_t next = 0;
    QUIL_GST_CALLS(QUIL_LAZY_ASSIGN)
    return calls;
  }();
  return loaded;
}

}  // namespace quil::screen_recorder

#include "screen_recorder/gst_screenshot.hpp"

#include <memory>

#include "screen_recorder/gst_calls.hpp"
#include "screen_recorder/gst_media.hpp"

namespace quil::screen_recorder {
namespace {

constexpr GstClockTime kStillWait = 10 * GST_SECOND;

// The first error the pipeline's bus holds, if any.
std::string still_bus_error(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return {};
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown GStreamer error";
  if (error != nullptr) g_error_free(error);
  gst_message_unref(message);
  return text;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> grab_screen_image(StillFormat format, const std::string& display) {
  if (auto started = ensure_gstreamer(); !started) return std::unexpected(started.error());
  GstElement* pipeline = gst_pipeline_new("quil-still");
  GstElement* src = gst_element_factory_make("ximagesrc", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* encoder = gst_element_factory_make(format == StillFormat::Jpeg ? "jpegenc" : "pngenc", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!pipeline || !src || !convert || !encoder || !sink) {
    for (GstElement* e : {pipeline, src, convert, encoder, sink}) {
      if (e != nullptr) gst_object_unref(GST_OBJECT(e));
    }
    return std::unexpected(std::string("a GStreamer element is missing (ximagesrc, jpegenc or pngenc)"));
  }
  std::unique_ptr<GstElement, void (*)(GstElement*)> owned(pipeline, [](GstElement* p) {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(GST_OBJECT(p));
  });
  g_object_set(src, "num-buffers", 1, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
  if (!display.empty()) g_object_set(src, "display-name", display.c_str(), nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 1u, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, convert, encoder, sink, nullptr);
  if (!gst_element_link_many(src, convert, encoder, sink, nullptr)) {
    return std::unexpected(std::string("a GStreamer element is missing (ximagesrc, jpegenc or pngenc)"));
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string why = still_bus_error(pipeline);
    return std::unexpected(why.empty() ? std::string("the screen could not be opened") : why);
  }
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kStillWait);
  if (sample == nullptr) {
    std::string why = still_bus_error(pipeline);
    return std::unexpected(why.empty() ? std::string("no image within 10 s") : why);
  }
  std::vector<uint8_t> image;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    image.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    if (gst_buffer_is_writable(buffer)) gst_buffer_memset(buffer, 0, 0, gst_buffer_get_size(buffer));
  }
  gst_sample_unref(sample);
  if (image.empty()) return std::unexpected(std::string("no image within 10 s"));
  return image;
}

}  // namespace quil::screen_recorder

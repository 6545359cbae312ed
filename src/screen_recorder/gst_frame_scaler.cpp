#include "screen_recorder/gst_frame_scaler.hpp"

#include <atomic>

#include "screen_recorder/frame_scaler.hpp"
#include "util/log.hpp"

// GObject's type machinery wants these names at file scope, in C style.
struct QuilFrameScale {
  GstVideoFilter parent;
  quil::screen_recorder::FrameScaler* scaler;
  int par_n, par_d;
  // Names the current placement of frames in the picture; an output
  // memory marked with it already holds its black bars.
  gsize placement;
};

struct QuilFrameScaleClass {
  GstVideoFilterClass parent_class;
};

G_DEFINE_TYPE(QuilFrameScale, quil_frame_scale, GST_TYPE_VIDEO_FILTER)

namespace {

GstStaticPadTemplate quil_frame_scale_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { BGRx, BGRA }, width = (int) [ 1, max ], "
                    "height = (int) [ 1, max ], framerate = (fraction) [ 0/1, max ]"));
GstStaticPadTemplate quil_frame_scale_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) I420, width = (int) [ 2, max ], "
                    "height = (int) [ 2, max ], framerate = (fraction) [ 0/1, max ], "
                    "pixel-aspect-ratio = (fraction) 1/1, colorimetry = (string) bt601"));

// Any size in gives any size out; only the format and its colour
// description change with the direction.
GstCaps* quil_frame_scale_transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                         GstCaps* filter) {
  GstCaps* other = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
    gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1, G_MAXINT,
                      nullptr);
    gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", "pixel-aspect-ratio", nullptr);
    other = gst_caps_merge_structure(other, s);
  }
  GstPad* other_pad = direction == GST_PAD_SINK ? trans->srcpad : trans->sinkpad;
  GstCaps* allowed = gst_pad_get_pad_template_caps(other_pad);
  GstCaps* result = gst_caps_intersect(other, allowed);
  gst_caps_unref(allowed);
  gst_caps_unref(other);
  if (filter != nullptr) {
    GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = filtered;
  }
  return result;
}

GQuark quil_frame_scale_bars_quark() {
  static const GQuark quark = g_quark_from_static_string("quil-frame-scale-bars");
  return quark;
}

gboolean quil_frame_scale_set_info(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in_info, GstCaps*,
                                   GstVideoInfo*) {
  static std::atomic<gsize> placements{0};
  auto* self = reinterpret_cast<QuilFrameScale*>(filter);
  self->par_n = GST_VIDEO_INFO_PAR_N(in_info);
  self->par_d = GST_VIDEO_INFO_PAR_D(in_info);
  self->placement = ++placements;
  return TRUE;
}

GstFlowReturn quil_frame_scale_transform_frame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  auto* self = reinterpret_cast<QuilFrameScale*>(filter);
  const quil::screen_recorder::BgraFrame frame{static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
                                               GST_VIDEO_FRAME_WIDTH(in), GST_VIDEO_FRAME_HEIGHT(in),
                                               GST_VIDEO_FRAME_PLANE_STRIDE(in, 0)};
  const quil::screen_recorder::I420Picture picture{
      static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
      static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 1),
      static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 2),
      GST_VIDEO_FRAME_WIDTH(out), GST_VIDEO_FRAME_HEIGHT(out)};
  // Output buffers come back from the pool with their memory, which only
  // this element writes: the bars drawn into it once stay until the
  // placement changes.
  GstMemory* memory = gst_buffer_n_memory(out->buffer) == 1 ? gst_buffer_peek_memory(out->buffer, 0) : nullptr;
  const gpointer mark = GSIZE_TO_POINTER(self->placement);
  const bool bars_in_place =
      memory != nullptr && gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(memory), quil_frame_scale_bars_quark()) == mark;
  self->scaler->convert(frame, picture, self->par_n, self->par_d, bars_in_place);
  if (memory != nullptr && !bars_in_place) {
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(memory), quil_frame_scale_bars_quark(), mark, nullptr);
  }
  return GST_FLOW_OK;
}

void quil_frame_scale_finalize(GObject* object) {
  auto* self = reinterpret_cast<QuilFrameScale*>(object);
  delete self->scaler;
  self->scaler = nullptr;
  G_OBJECT_CLASS(quil_frame_scale_parent_class)->finalize(object);
}

}  // namespace

static void quil_frame_scale_class_init(QuilFrameScaleClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = quil_frame_scale_finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "Quil frame scaler", "Filter/Converter/Video/Scaler",
                                        "Captured screen frames to scaled 4:2:0 pictures", "Quil");
  gst_element_class_add_static_pad_template(element, &quil_frame_scale_sink_template);
  gst_element_class_add_static_pad_template(element, &quil_frame_scale_src_template);
  GstBaseTransformClass* transform = GST_BASE_TRANSFORM_CLASS(klass);
  transform->transform_caps = quil_frame_scale_transform_caps;
  transform->passthrough_on_same_caps = FALSE;
  GstVideoFilterClass* video = GST_VIDEO_FILTER_CLASS(klass);
  video->set_info = quil_frame_scale_set_info;
  video->transform_frame = quil_frame_scale_transform_frame;
}

static void quil_frame_scale_init(QuilFrameScale* self) {
  self->scaler = new quil::screen_recorder::FrameScaler();
  self->par_n = self->par_d = 1;
  self->placement = 0;
}

namespace quil::screen_recorder {

GstElement* make_frame_scaler() {
  if (auto scaling = frame_scaling_available(); !scaling) {
    util::logger("quil::screen_recorder")->error("[QuilScreenRecorder] {}", scaling.error());
    return nullptr;
  }
  static const bool registered =
      gst_element_register(nullptr, "quilframescale", GST_RANK_NONE, quil_frame_scale_get_type()) == TRUE;
  return registered ? gst_element_factory_make("quilframescale", nullptr) : nullptr;
}

}  // namespace quil::screen_recorder

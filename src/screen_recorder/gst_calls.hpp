// GStreamer as the screen recorder, the video export and the media import
// reach it: opened by the first of them that runs, never at program start
// (its libraries and their dependencies cost every start, and most starts
// record no video). Only the files that call GStreamer include this header,
// in place of GStreamer's own; their calls stay as written and go through
// one table of entry points.
#pragma once

// The reference counting helpers become calls into the library rather than
// inline code, so that they too go through the table.
#define GST_DISABLE_MINIOBJECT_INLINE_FUNCTIONS 1

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>

#include <expected>
#include <string>

#include "pal/lazy_library.hpp"

// Every GStreamer entry point the program calls.
#define QUIL_GST_CALLS(X) \
  X(gst_init) \
  X(gst_init_check) \
  X(gst_filename_to_uri) \
  X(gst_util_set_object_arg) \
  X(gst_object_get_type) \
  X(gst_object_unref) \
  X(gst_bin_get_type) \
  X(gst_bin_add_many) \
  X(gst_pipeline_new) \
  X(gst_element_get_type) \
  X(gst_element_factory_make) \
  X(gst_element_set_state) \
  X(gst_element_get_state) \
  X(gst_element_get_bus) \
  X(gst_element_get_static_pad) \
  X(gst_element_request_pad_simple) \
  X(gst_element_link) \
  X(gst_element_link_many) \
  X(gst_element_link_pads) \
  X(gst_element_send_event) \
  X(gst_element_register) \
  X(gst_element_class_add_static_pad_template) \
  X(gst_element_class_set_static_metadata) \
  X(gst_bus_pop_filtered) \
  X(gst_bus_timed_pop_filtered) \
  X(gst_message_parse_error) \
  X(gst_message_unref) \
  X(gst_event_new_eos) \
  X(gst_event_parse_caps) \
  X(gst_pad_add_probe) \
  X(gst_pad_get_current_caps) \
  X(gst_pad_get_pad_template_caps) \
  X(gst_pad_is_linked) \
  X(gst_pad_link) \
  X(gst_pad_query_caps) \
  X(gst_pad_send_event) \
  X(gst_pad_set_offset) \
  X(gst_caps_from_string) \
  X(gst_caps_get_size) \
  X(gst_caps_get_structure) \
  X(gst_caps_intersect) \
  X(gst_caps_intersect_full) \
  X(gst_caps_merge_structure) \
  X(gst_caps_new_empty) \
  X(gst_caps_new_simple) \
  X(gst_caps_unref) \
  X(gst_structure_copy) \
  X(gst_structure_get_int) \
  X(gst_structure_get_name) \
  X(gst_structure_remove_fields) \
  X(gst_structure_set) \
  X(gst_fraction_get_type) \
  X(gst_int_range_get_type) \
  X(gst_sample_get_buffer) \
  X(gst_sample_get_caps) \
  X(gst_sample_unref) \
  X(gst_buffer_get_size) \
  X(gst_buffer_map) \
  X(gst_buffer_unmap) \
  X(gst_buffer_memset) \
  X(gst_buffer_n_memory) \
  X(gst_buffer_peek_memory) \
  X(gst_mini_object_get_qdata) \
  X(gst_mini_object_set_qdata) \
  X(gst_mini_object_is_writable) \
  X(gst_base_transform_get_type) \
  X(gst_video_filter_get_type) \
  X(gst_app_sink_get_type) \
  X(gst_app_sink_is_eos) \
  X(gst_app_sink_try_pull_sample) \
  X(gst_discoverer_new) \
  X(gst_discoverer_discover_uri) \
  X(gst_discoverer_info_get_result) \
  X(gst_discoverer_info_get_duration) \
  X(gst_discoverer_info_get_audio_streams) \
  X(gst_discoverer_info_get_video_streams) \
  X(gst_discoverer_stream_info_list_free)

namespace quil::screen_recorder {

struct GstCalls {
  QUIL_GST_CALLS(QUIL_LAZY_FIELD)
};

// Opens GStreamer's libraries once and keeps the outcome; the error is the
// loader's reason ("cannot load libgstreamer-1.0.so.0: ..."). A feature
// checks it where it starts (ensure_gstreamer does) before any call below.
// Safe from any thread.
const std::expected<GstCalls, std::string>& gst_calls();

}  // namespace quil::screen_recorder

// Only the loader itself sees the entry points by their own names.
#ifndef QUIL_GST_CALLS_BY_NAME

// The type constants GStreamer keeps in variables, read through their getters.
#undef GST_TYPE_FRACTION
#define GST_TYPE_FRACTION (gst_fraction_get_type())
#undef GST_TYPE_INT_RANGE
#define GST_TYPE_INT_RANGE (gst_int_range_get_type())

#define gst_init (::quil::screen_recorder::gst_calls()->gst_init)
#define gst_init_check (::quil::screen_recorder::gst_calls()->gst_init_check)
#define gst_filename_to_uri (::quil::screen_recorder::gst_calls()->gst_filename_to_uri)
#define gst_util_set_object_arg (::quil::screen_recorder::gst_calls()->gst_util_set_object_arg)
#define gst_object_get_type (::quil::screen_recorder::gst_calls()->gst_object_get_type)
#define gst_object_unref (::quil::screen_recorder::gst_calls()->gst_object_unref)
#define gst_bin_get_type (::quil::screen_recorder::gst_calls()->gst_bin_get_type)
#define gst_bin_add_many (::quil::screen_recorder::gst_calls()->gst_bin_add_many)
#define gst_pipeline_new (::quil::screen_recorder::gst_calls()->gst_pipeline_new)
#define gst_element_get_type (::quil::screen_recorder::gst_calls()->gst_element_get_type)
#define gst_element_factory_make (::quil::screen_recorder::gst_calls()->gst_element_factory_make)
#define gst_element_set_state (::quil::screen_recorder::gst_calls()->gst_element_set_state)
#define gst_element_get_state (::quil::screen_recorder::gst_calls()->gst_element_get_state)
#define gst_element_get_bus (::quil::screen_recorder::gst_calls()->gst_element_get_bus)
#define gst_element_get_static_pad (::quil::screen_recorder::gst_calls()->gst_element_get_static_pad)
#define gst_element_request_pad_simple (::quil::screen_recorder::gst_calls()->gst_element_request_pad_simple)
#define gst_element_link (::quil::screen_recorder::gst_calls()->gst_element_link)
#define gst_element_link_many (::quil::screen_recorder::gst_calls()->gst_element_link_many)
#define gst_element_link_pads (::quil::screen_recorder::gst_calls()->gst_element_link_pads)
#define gst_element_send_event (::quil::screen_recorder::gst_calls()->gst_element_send_event)
#define gst_element_register (::quil::screen_recorder::gst_calls()->gst_element_register)
#define gst_element_class_add_static_pad_template (::quil::screen_recorder::gst_calls()->gst_element_class_add_static_pad_template)
#define gst_element_class_set_static_metadata (::quil::screen_recorder::gst_calls()->gst_element_class_set_static_metadata)
#define gst_bus_pop_filtered (::quil::screen_recorder::gst_calls()->gst_bus_pop_filtered)
#define gst_bus_timed_pop_filtered (::quil::screen_recorder::gst_calls()->gst_bus_timed_pop_filtered)
#define gst_message_parse_error (::quil::screen_recorder::gst_calls()->gst_message_parse_error)
#define gst_message_unref (::quil::screen_recorder::gst_calls()->gst_message_unref)
#define gst_event_new_eos (::quil::screen_recorder::gst_calls()->gst_event_new_eos)
#define gst_event_parse_caps (::quil::screen_recorder::gst_calls()->gst_event_parse_caps)
#define gst_pad_add_probe (::quil::screen_recorder::gst_calls()->gst_pad_add_probe)
#define gst_pad_get_current_caps (::quil::screen_recorder::gst_calls()->gst_pad_get_current_caps)
#define gst_pad_get_pad_template_caps (::quil::screen_recorder::gst_calls()->gst_pad_get_pad_template_caps)
#define gst_pad_is_linked (::quil::screen_recorder::gst_calls()->gst_pad_is_linked)
#define gst_pad_link (::quil::screen_recorder::gst_calls()->gst_pad_link)
#define gst_pad_query_caps (::quil::screen_recorder::gst_calls()->gst_pad_query_caps)
#define gst_pad_send_event (::quil::screen_recorder::gst_calls()->gst_pad_send_event)
#define gst_pad_set_offset (::quil::screen_recorder::gst_calls()->gst_pad_set_offset)
#define gst_caps_from_string (::quil::screen_recorder::gst_calls()->gst_caps_from_string)
#define gst_caps_get_size (::quil::screen_recorder::gst_calls()->gst_caps_get_size)
#define gst_caps_get_structure (::quil::screen_recorder::gst_calls()->gst_caps_get_structure)
#define gst_caps_intersect (::quil::screen_recorder::gst_calls()->gst_caps_intersect)
#define gst_caps_intersect_full (::quil::screen_recorder::gst_calls()->gst_caps_intersect_full)
#define gst_caps_merge_structure (::quil::screen_recorder::gst_calls()->gst_caps_merge_structure)
#define gst_caps_new_empty (::quil::screen_recorder::gst_calls()->gst_caps_new_empty)
#define gst_caps_new_simple (::quil::screen_recorder::gst_calls()->gst_caps_new_simple)
#define gst_caps_unref (::quil::screen_recorder::gst_calls()->gst_caps_unref)
#define gst_structure_copy (::quil::screen_recorder::gst_calls()->gst_structure_copy)
#define gst_structure_get_int (::quil::screen_recorder::gst_calls()->gst_structure_get_int)
#define gst_structure_get_name (::quil::screen_recorder::gst_calls()->gst_structure_get_name)
#define gst_structure_remove_fields (::quil::screen_recorder::gst_calls()->gst_structure_remove_fields)
#define gst_structure_set (::quil::screen_recorder::gst_calls()->gst_structure_set)
#define gst_fraction_get_type (::quil::screen_recorder::gst_calls()->gst_fraction_get_type)
#define gst_int_range_get_type (::quil::screen_recorder::gst_calls()->gst_int_range_get_type)
#define gst_sample_get_buffer (::quil::screen_recorder::gst_calls()->gst_sample_get_buffer)
#define gst_sample_get_caps (::quil::screen_recorder::gst_calls()->gst_sample_get_caps)
#define gst_sample_unref (::quil::screen_recorder::gst_calls()->gst_sample_unref)
#define gst_buffer_get_size (::quil::screen_recorder::gst_calls()->gst_buffer_get_size)
#define gst_buffer_map (::quil::screen_recorder::gst_calls()->gst_buffer_map)
#define gst_buffer_unmap (::quil::screen_recorder::gst_calls()->gst_buffer_unmap)
#define gst_buffer_memset (::quil::screen_recorder::gst_calls()->gst_buffer_memset)
#define gst_buffer_n_memory (::quil::screen_recorder::gst_calls()->gst_buffer_n_memory)
#define gst_buffer_peek_memory (::quil::screen_recorder::gst_calls()->gst_buffer_peek_memory)
#define gst_mini_object_get_qdata (::quil::screen_recorder::gst_calls()->gst_mini_object_get_qdata)
#define gst_mini_object_set_qdata (::quil::screen_recorder::gst_calls()->gst_mini_object_set_qdata)
#define gst_mini_object_is_writable (::quil::screen_recorder::gst_calls()->gst_mini_object_is_writable)
#define gst_base_transform_get_type (::quil::screen_recorder::gst_calls()->gst_base_transform_get_type)
#define gst_video_filter_get_type (::quil::screen_recorder::gst_calls()->gst_video_filter_get_type)
#define gst_app_sink_get_type (::quil::screen_recorder::gst_calls()->gst_app_sink_get_type)
#define gst_app_sink_is_eos (::quil::screen_recorder::gst_calls()->gst_app_sink_is_eos)
#define gst_app_sink_try_pull_sample (::quil::screen_recorder::gst_calls()->gst_app_sink_try_pull_sample)
#define gst_discoverer_new (::quil::screen_recorder::gst_calls()->gst_discoverer_new)
#define gst_discoverer_discover_uri (::quil::screen_recorder::gst_calls()->gst_discoverer_discover_uri)
#define gst_discoverer_info_get_result (::quil::screen_recorder::gst_calls()->gst_discoverer_info_get_result)
#define gst_discoverer_info_get_duration (::quil::screen_recorder::gst_calls()->gst_discoverer_info_get_duration)
#define gst_discoverer_info_get_audio_streams (::quil::screen_recorder::gst_calls()->gst_discoverer_info_get_audio_streams)
#define gst_discoverer_info_get_video_streams (::quil::screen_recorder::gst_calls()->gst_discoverer_info_get_video_streams)
#define gst_discoverer_stream_info_list_free (::quil::screen_recorder::gst_calls()->gst_discoverer_stream_info_list_free)

#endif  // QUIL_GST_CALLS_BY_NAME

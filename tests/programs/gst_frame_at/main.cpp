// tamsel_gst_frame_at: what GStreamer shows of a movie at a time, after an
// accurate seek, as a player that seeks would.
//
//   tamsel_gst_frame_at MOVIE SECONDS X Y [decodebin]
//   -> pts=<seconds of the frame shown> rgb=<r>,<g>,<b> duration=<seconds>
//      row=<the RGB bytes of row Y, in hex>
//
// (pixel X,Y; the duration is what GStreamer reports for the movie once it
// prerolled, -1 when it reports none.)
// The pipeline is qtdemux and avdec_h264 (gst-libav), so the frames keep the
// container's times; the frame comes to an appsink. (h264parse, of
// gst-plugins-bad, would replace each frame's duration by the stream's tick,
// or drop it when the stream has none.) With "decodebin" GStreamer picks the
// elements itself, as playbin does: h264parse too when it is installed.
// Exit status 1 and a line on standard error when the movie cannot be played
// or sought.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "tamsel_gst_frame_at: %s\n", what.c_str());
  return 1;
}

// Waits for the pipeline to settle in PAUSED; false on an error message.
bool settle(GstElement* pipeline) {
  return gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND) ==
         GST_STATE_CHANGE_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const bool decodebin = argc == 6 && std::string(argv[5]) == "decodebin";
  if (argc != 5 && !decodebin) {
    std::fprintf(stderr, "usage: tamsel_gst_frame_at MOVIE SECONDS X Y [decodebin]\n");
    return 2;
  }
  gst_init(&argc, &argv);
  const double seconds = std::atof(argv[2]);
  const int x = std::atoi(argv[3]);
  const int y = std::atoi(argv[4]);

  GError* error = nullptr;
  gchar* location = g_strescape(argv[1], nullptr);
  const std::string description =
      std::string("filesrc location=\"") + location +
      (decodebin ? "\" ! decodebin" : "\" ! qtdemux ! avdec_h264") +
      " ! videoconvert ! video/x-raw,format=RGB ! "
      "appsink name=sink sync=false";
  g_free(location);
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    return fail(error != nullptr ? error->message : "cannot build the pipeline");
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  if (!settle(pipeline)) return fail("the movie does not preroll");
  gint64 duration = -1;
  if (!gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration)) duration = -1;
  if (!gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                               static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                               static_cast<gint64>(seconds * GST_SECOND))) {
    return fail("the seek was refused");
  }
  if (!settle(pipeline)) return fail("the seek did not complete");
  GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 20 * GST_SECOND);
  if (sample == nullptr) return fail("no frame after the seek");

  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  int width = 0, height = 0;
  gst_structure_get_int(caps, "width", &width);
  gst_structure_get_int(caps, "height", &height);
  GstMapInfo map;
  if (x < 0 || y < 0 || x >= width || y >= height || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    return fail("no such pixel");
  }
  // RGB rows are padded to 4 bytes.
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  const guint8* p = map.data + y * stride + x * 3;
  std::printf("pts=%.6f rgb=%d,%d,%d duration=%.6f\n",
              static_cast<double>(GST_BUFFER_PTS(buffer)) / GST_SECOND, p[0], p[1], p[2],
              duration < 0 ? -1.0 : static_cast<double>(duration) / GST_SECOND);
  std::printf("row=");
  for (int i = 0; i < width * 3; ++i) std::printf("%02x", map.data[y * stride + i]);
  std::printf("\n");
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return 0;
}

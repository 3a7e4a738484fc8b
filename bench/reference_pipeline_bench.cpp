// SPDX-License-Identifier: LGPL-2.1-or-later
// The comparison reference for stream_server_bench: a GStreamer pipeline doing
// the same work on the same machine (appsrc of 1920x1080 RGB at 30 fps,
// videoconvert and videoscale to 1280x720, x264enc superfast intra-only,
// rtph264pay, UDP to receivers on loopback), measured with the same
// pictures, pacing and counters, so the server's figures can be read against
// it (bench/compare_with_reference runs both and prints the ratios). Each
// case runs three times (caps): 0 with the caps as given, where x264enc
// negotiates 4:4:4, and its own rate control (2 Mbit/s, High profile); 1 with
// I420 asked for, which is what the server encodes; 2 with I420 and the
// server's encoder settings too (constant quality 23, Baseline, 4 threads),
// the same work. The CPU cases also run with 15 receivers, sent to by one
// multiudpsink.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_pictures.h"
#include "bench/marker_receiver.h"

namespace {

using namespace bench;

const std::vector<std::vector<uint8_t>>& pictures_of(picture_kind kind) {
  static const std::vector<std::vector<uint8_t>> pictures[2] = {paint_pictures(texture),
                                                                paint_pictures(chart)};
  return pictures[kind];
}

// host:port of each receiver, comma-separated.
std::string client_list(const std::vector<uint16_t>& ports) {
  std::string clients;
  for (uint16_t port : ports)
    clients += (clients.empty() ? "127.0.0.1:" : ",127.0.0.1:") + std::to_string(port);
  return clients;
}

enum caps_mode { caps_as_given = 0, caps_i420 = 1, caps_server_settings = 2 };

std::string pipeline_description(const std::vector<uint16_t>& ports, caps_mode caps) {
  const bool i420 = caps != caps_as_given, same_settings = caps == caps_server_settings;
  return "appsrc name=src caps=video/x-raw,format=RGB,width=" + std::to_string(input_width) +
         ",height=" + std::to_string(input_height) +
         // The rate the server's encoder plans for too.
         ",framerate=" + std::to_string(frames_per_second) + "/1" +
         " is-live=true format=time do-timestamp=true ! videoconvert ! videoscale"
         " ! video/x-raw,width=" +
         std::to_string(output_width) + ",height=" + std::to_string(output_height) +
         (i420 ? ",format=I420" : "") +
         " ! x264enc name=encoder speed-preset=superfast key-int-max=1 tune=zerolatency" +
         (same_settings ? " pass=qual quantizer=23 threads=4 ! video/x-h264,profile=baseline"
                        : "") +
         " ! rtph264pay mtu=1400 ! multiudpsink clients=" + client_list(ports) +
         " sync=false async=false";
}

// The pipeline, playing from construction to destruction.
class reference_pipeline {
 public:
  reference_pipeline(const std::vector<uint16_t>& ports, caps_mode caps) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(pipeline_description(ports, caps).c_str(), &error);
    if (error) {
      error_ = error->message;
      g_error_free(error);
      return;
    }
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      error_ = "the pipeline does not play";
  }
  ~reference_pipeline() {
    if (source_) gst_object_unref(source_);
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  reference_pipeline(const reference_pipeline&) = delete;
  reference_pipeline& operator=(const reference_pipeline&) = delete;

  // Empty while all is well, else what went wrong, including errors the
  // elements have posted since.
  std::string error() const {
    if (!error_.empty() || !pipeline_) return error_.empty() ? "no pipeline" : error_;
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!message) return "";
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string text = error ? error->message : "an element failed";
    if (error) g_error_free(error);
    gst_message_unref(message);
    return text;
  }

  // Each picture goes into a new buffer, as a camera application hands over
  // its frames.
  bool push(const std::vector<uint8_t>& picture) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, picture.size(), nullptr);
    gst_buffer_fill(buffer, 0, picture.data(), picture.size());
    return gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) == GST_FLOW_OK;
  }

  // The picture format the encoder negotiated.
  std::string encoder_format() const {
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline_), "encoder");
    GstPad* pad = gst_element_get_static_pad(encoder, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const char* format =
        caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "format") : nullptr;
    std::string text = format ? format : "none";
    if (caps) gst_caps_unref(caps);
    gst_object_unref(pad);
    gst_object_unref(encoder);
    return text;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* source_ = nullptr;
  std::string error_;
};

// One case (range 0: picture kind, range 1: caps mode, range 2: receivers): the pipeline streaming
// to its receivers; rtp is the first of them.
struct reference_case {
  explicit reference_case(const benchmark::State& state)
      : pictures(pictures_of(static_cast<picture_kind>(state.range(0)))),
        receivers(make_receivers(state)),
        rtp(*receivers.front()),
        pipeline(ports_of(receivers), static_cast<caps_mode>(state.range(1))) {}

  static std::vector<std::unique_ptr<marker_receiver>> make_receivers(
      const benchmark::State& state) {
    std::vector<std::unique_ptr<marker_receiver>> made;
    const int64_t count = state.range(2);
    for (int64_t i = 0; i < count; ++i) made.emplace_back(new marker_receiver);
    return made;
  }
  static std::vector<uint16_t> ports_of(
      const std::vector<std::unique_ptr<marker_receiver>>& receivers) {
    std::vector<uint16_t> ports;
    for (const auto& r : receivers) ports.push_back(r->port());
    return ports;
  }
  double receivers_cpu() const {
    double total = 0;
    for (const auto& r : receivers) total += r->cpu_seconds();
    return total;
  }
  uint64_t markers() const {
    uint64_t total = 0;
    for (const auto& r : receivers) total += r->markers();
    return total;
  }
  std::vector<uint64_t> markers_each() const {
    std::vector<uint64_t> counts;
    for (const auto& r : receivers) counts.push_back(r->markers());
    return counts;
  }

  // Starts the stream and warms it up; false (and the case skipped) if it
  // does not run.
  bool start(benchmark::State& state) { return fine(state, start_error()); }
  void push(int n) { pushed_all = pipeline.push(pictures[n % distinct_pictures]) && pushed_all; }
  // Checks after the run, and names the encoder's picture format.
  bool finish(benchmark::State& state) {
    for (auto& r : receivers) r->stop();
    if (!fine(state, pushed_all ? pipeline.error() : "appsrc refused a picture")) return false;
    state.SetLabel("x264enc gets " + pipeline.encoder_format());
    return true;
  }

  static bool fine(benchmark::State& state, const std::string& error) {
    if (!error.empty()) state.SkipWithError(error.c_str());
    return error.empty();
  }
  std::string start_error() {
    for (const auto& r : receivers)
      if (r->port() == 0) return "no UDP port for a receiver";
    const std::string error = pipeline.error();
    if (!error.empty()) return error;
    for (auto& r : receivers) r->start();
    push_paced(warm_up_pictures, [this](int n) { push(n); });
    if (!pushed_all) return "appsrc refused a picture";
    return rtp.markers() == 0 ? "no picture arrived" : pipeline.error();
  }

  const std::vector<std::vector<uint8_t>>& pictures;
  std::vector<std::unique_ptr<marker_receiver>> receivers;
  marker_receiver& rtp;
  reference_pipeline pipeline;
  bool pushed_all = true;
};

double per_picture(uint64_t total) { return static_cast<double>(total) / pictures_per_run; }

void BM_ReferencePushToWire(benchmark::State& state) {
  reference_case c(state);
  if (!c.start(state)) return;
  std::vector<double> latencies;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint64_t bytes_before = c.rtp.bytes();
    latencies = push_to_wire_latencies(c.rtp, pictures_per_run, [&c](int n) { c.push(n); });
    bytes = c.rtp.bytes() - bytes_before;
  }
  if (!c.finish(state)) return;
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["pictures_seen"] = static_cast<double>(latencies.size());
  state.counters["bytes_per_picture"] = per_picture(bytes);
}
BENCHMARK(BM_ReferencePushToWire)
    ->ArgNames({"chart", "caps", "viewers"})
    ->ArgsProduct({{texture, chart}, {caps_as_given, caps_i420, caps_server_settings}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// CPU time (user + system) of the whole process per picture, the receiving
// threads not counted: they stand in for players on other machines.
void BM_ReferenceCpuPerPicture(benchmark::State& state) {
  reference_case c(state);
  if (!c.start(state)) return;
  double cpu = 0;
  uint64_t markers = 0, fewest = 0, bytes = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds() - c.receivers_cpu();
    const uint64_t markers_before = c.markers(), bytes_before = c.rtp.bytes();
    const std::vector<uint64_t> each_before = c.markers_each();
    push_paced(pictures_per_run, [&c](int n) { c.push(n); });
    cpu = process_cpu_seconds() - c.receivers_cpu() - before;
    markers = c.markers() - markers_before;
    fewest = fewest_received(each_before, c.markers_each());
    bytes = c.rtp.bytes() - bytes_before;
  }
  if (!c.finish(state)) return;
  state.counters["cpu_ms_per_picture"] = 1000.0 * cpu / pictures_per_run;
  state.counters["pictures_received_per_viewer"] =
      static_cast<double>(markers) / static_cast<double>(c.receivers.size());
  state.counters["fewest_pictures_received"] = static_cast<double>(fewest);
  state.counters["bytes_per_picture"] = per_picture(bytes);
}
BENCHMARK(BM_ReferenceCpuPerPicture)
    ->ArgNames({"chart", "caps", "viewers"})
    ->ArgsProduct({{texture, chart}, {caps_as_given, caps_i420, caps_server_settings}, {1, 15}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

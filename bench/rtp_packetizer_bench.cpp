// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of packetizing and sending one 100 kB IDR picture to UDP sinks on
// loopback. On loopback the kernel also delivers each datagram to the
// receiving socket inside the sender's call, so these figures include work a
// real network interface would not put on the sender.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "server/rtsp.h"
#include "server/rtsp_stream.h"
#include "server/stream_pump.h"
#include "server/stream_settings.h"
#include "stream/stream_pipeline.h"
#include "tests/server/rtp_receiver.h"

namespace {

constexpr uint32_t picture_size = 100000;
constexpr uint8_t idr_header = 0x65;

// A hub with count playing UDP sinks, each sending to its own receiver.
void add_udp_sinks(rtsp_sink_hub& hub, int count,
                   std::vector<std::unique_ptr<udp_receiver>>& receivers) {
  for (int i = 0; i < count; ++i) {
    receivers.push_back(std::make_unique<udp_receiver>());
    hub.sinks.emplace(uint32_t(i + 1), playing_udp_sink(uint32_t(i + 1), receivers.back()->port()));
  }
  hub.active_count = uint32_t(count);
}

void IdrPictureToUdpSinks(benchmark::State& state) {
  const int sink_count = int(state.range(0));
  std::vector<std::unique_ptr<udp_receiver>> receivers;
  rtsp_sink_hub hub;
  add_udp_sinks(hub, sink_count, receivers);
  std::vector<uint8_t> body(picture_size, 0x5A);
  const auto limit = uint32_t(hub.payload_limit.load());
  const uint32_t packets_per_picture = (picture_size + limit - 1) / limit;

  for (auto _ : state) {
    send_nal_unit(&hub, &idr_header, body.data(), int32_t(body.size()), 0, 0, 1);
    state.PauseTiming();
    for (auto& receiver : receivers) receiver->drain();
    state.ResumeTiming();
  }
  for (auto& entry : hub.sinks)
    if (entry.second->failing || entry.second->waiting_for_keyframe)
      state.SkipWithError("a send failed");
  const double packets = double(state.iterations()) * packets_per_picture * sink_count;
  state.counters["packets_per_cpu_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_packet"] =
      benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["packets_per_picture"] = packets_per_picture;
}

// One camera-like IDR picture (6 kB, as the demo's chart encodes at 1280x720)
// sent as the pump sends it, with (range 1 = 1) or without its SPS and PPS in
// front: what the parameter sets in band cost per picture.
void AccessUnitToUdpSinks(benchmark::State& state) {
  const int sink_count = int(state.range(0));
  const bool with_sets = state.range(1) != 0;
  std::vector<std::unique_ptr<udp_receiver>> receivers;
  // send_access_unit sends to a stream's hub: the main stream's, emptied after.
  rtsp_sink_hub& hub = main_stream().hub;
  add_udp_sinks(hub, sink_count, receivers);
  std::vector<uint8_t> unit(4 + 1 + 6000, 0x5A);
  unit[3] = 1;
  unit[4] = idr_header;
  nal_unit_slot slot{unit.data(), uint32_t(unit.size()), nullptr, 0};
  // 12- and 4-byte sets, as the encoder writes them for 1280x720.
  parameter_set_copy sets;
  sets.sps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x06, 0xD0, 0xA1};
  sets.pps = {0x68, 0xCE, 0x0F, 0xC8};

  for (auto _ : state) {
    send_access_unit(main_stream(), &slot, 1, 0, with_sets ? &sets : nullptr);
    state.PauseTiming();
    for (auto& receiver : receivers) receiver->drain();
    state.ResumeTiming();
  }
  state.counters["cpu_us_per_picture"] = benchmark::Counter(
      double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  hub.sinks.clear();
  hub.active_count = 0;
}

}  // namespace

BENCHMARK(IdrPictureToUdpSinks)->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccessUnitToUdpSinks)
    ->ArgsProduct({{1, 15}, {0, 1}})
    ->ArgNames({"sinks", "sets"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

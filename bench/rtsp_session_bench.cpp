// SPDX-License-Identifier: LGPL-2.1-or-later
// The RTSP request path: OPTIONS and GET_PARAMETER round trips through a real
// session on loopback, the cost of framing an incomplete head, which a
// connection pays again at every read until the head is complete, and that of
// the interleaved frames a client may send as fast as its connection goes.
#include <benchmark/benchmark.h>

#include <string>

#include "lattice/core/usys_data_block.h"
#include "server/rtsp_transceiver.h"
#include "server/stream_settings.h"
#include "tests/server/rtsp_loopback.h"

namespace {

void BM_RequestRoundTrip(benchmark::State& state) {
  rtsp_loopback::server server;
  rtsp_loopback::client client(server.port);
  const std::string request =
      rtsp_loopback::request_text(state.range(0) ? "GET_PARAMETER" : "OPTIONS", 1);
  rtsp_loopback::response response;
  for (auto _ : state) {
    client.send_text(request);
    if (!client.read_response(response)) {
      state.SkipWithError("no response");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->Arg(0)->Arg(1)->ArgName("get_parameter")->UseRealTime();

// One frame_message call on a head of range(0) bytes whose blank line has not
// arrived. A client that trickles its head byte by byte costs this once per
// byte, so the total grows with the square of the head length.
void BM_FrameIncompleteHead(benchmark::State& state) {
  std::string head = "OPTIONS * RTSP/1.0\r\n";
  while (head.size() + 22 < static_cast<size_t>(state.range(0))) head += "X-Filler: 0123456789\r\n";
  usys_smartptr<rtsp_transceiver> connection(
      new rtsp_transceiver(usys_smartptr<usys_reactor>(), 0, 1024));
  usys_block_handle input(new usys_data_block(static_cast<uint32_t>(head.size())));
  input->append(head.data(), static_cast<uint32_t>(head.size()));
  for (auto _ : state) {
    usys_message_handle message;
    benchmark::DoNotOptimize(connection->frame_message(input, message));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(head.size()));
}
BENCHMARK(BM_FrameIncompleteHead)->Arg(512)->Arg(rtsp_transceiver::max_head_bytes - 1)->Arg(65536);

// What the server spends on each interleaved frame a client sends, RTCP on
// its sink's RTCP channel (range(0) 1: to the inbox, which a flood keeps
// full) or anything on another channel (0: dropped): batches of 64 KB of
// 24-byte frames, each batch followed by an OPTIONS whose answer says the
// reactor has handled them. Time per frame, client and server on one machine.
void BM_InterleavedFrames(benchmark::State& state) {
  const int32_t saved_mode = rtp_transport_mode;
  rtp_transport_mode = 2;
  {
    rtsp_loopback::server server;
    rtsp_loopback::store_parameter_sets();
    rtsp_loopback::client client(server.port);
    client.request(rtsp_loopback::request_text("DESCRIBE", 1));
    client.request(rtsp_loopback::request_text(
        "SETUP", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    // An empty receiver report, then a picture loss indication.
    const std::string packet(
        "\x80\xC9\x00\x01\x01\x02\x03\x04\x81\xCE\x00\x02\x01\x02\x03\x04"
        "\x00\x00\x00\x01",
        20);
    const std::string frame =
        std::string{'$', char(state.range(0)), 0, char(packet.size())} + packet;
    std::string batch;
    while (batch.size() + frame.size() <= 65536) batch += frame;
    const std::string options = rtsp_loopback::request_text("OPTIONS", 3);
    rtsp_loopback::response response;
    for (auto _ : state) {
      client.send_text(batch + options);
      if (!client.read_response(response)) {
        state.SkipWithError("no response");
        break;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(batch.size() / frame.size()));
  }
  rtp_transport_mode = saved_mode;
}
BENCHMARK(BM_InterleavedFrames)->Arg(0)->Arg(1)->ArgName("rtcp_channel")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

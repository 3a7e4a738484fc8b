// SPDX-License-Identifier: LGPL-2.1-or-later
// The RTSP request path: OPTIONS and GET_PARAMETER round trips through a real
// session on loopback, and the cost of framing an incomplete head, which a
// connection pays again at every read until the head is complete.
#include <benchmark/benchmark.h>

#include <string>

#include "lattice/core/usys_data_block.h"
#include "server/rtsp_transceiver.h"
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

}  // namespace

BENCHMARK_MAIN();

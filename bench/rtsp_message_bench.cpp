// SPDX-License-Identifier: LGPL-2.1-or-later
// Cost of the per-request text work: parsing a client's request head,
// serializing a response head, and building the DESCRIBE description.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/rtsp_header.h"
#include "server/sdp.h"

namespace {

// Times three pieces of RTSP text work separately, with no sockets or running server. The fixed
// inputs are prepared outside the timed loops, and the results go to DoNotOptimize so the compiler
// can't discard the work.
const std::string setup_request =
    "SETUP rtsp://192.168.1.20:554/live/streamid=1 RTSP/1.0\r\nCSeq: 4\r\nUser-Agent: LibPlayer "
    "3.0\r\n"
    "Transport: RTP/AVP;unicast;client_port=50000-50001\r\n\r\n";

void ParseSetupRequest(benchmark::State& state) {
  for (auto _ : state) {
    // A new head in each iteration keeps headers of an earlier parse out of this one, so its
    // construction and destruction are timed too.
    rtsp_header head;
    benchmark::DoNotOptimize(
        head.parse(setup_request.data(), static_cast<int32_t>(setup_request.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * setup_request.size()));
}
BENCHMARK(ParseSetupRequest);

void SerializeResponse(benchmark::State& state) {
  rtsp_header head;
  head.kind = 2;
  head.reason = "OK";
  head.set_header("CSeq", "4");
  head.set_header("Date", "Tue, 22 Dec 2026 17:00:00 GMT");
  head.set_header("Server", "zorvex");
  head.set_header("Session", "1;timeout=90");
  head.set_header("Transport", "RTP/AVP;unicast;client_port=50000-50001;server_port=6970-6971");
  head.set_content_length(0);
  char buffer[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(head.serialize(buffer, sizeof buffer));
    // Makes the writes to buffer count as observed, since nothing here reads them back.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SerializeResponse);

void BuildDescription(benchmark::State& state) {
  const std::vector<uint8_t> sps(25, 0x42);
  const std::vector<uint8_t> pps(4, 0x68);
  for (auto _ : state) {
    // The lengths 25 and 4 repeat the vector sizes above and must change with them.
    benchmark::DoNotOptimize(build_sdp("192.168.1.77", sps.data(), 25, pps.data(), 4, nullptr, 0));
  }
}
BENCHMARK(BuildDescription);

}  // namespace

BENCHMARK_MAIN();

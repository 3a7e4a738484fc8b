// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks which of two streams a request URI selects and how viewers are totalled over them. Both
// tests change the shared objects behind main_stream() and sub_stream(), so they set served back
// to false and the counts back to zero before they end; the second test relies on served being
// false when it starts.
struct path_case {
  const char* uri;
  bool sub;
};

// Only the sub-stream's own path and what lies under it reach it; every
// other path, however it resembles that one, is the main stream's.
TEST(RtspStream, TheSubStreamsPathAndWhatLiesUnderItPickIt) {
  // Dot segments are resolved before the match: /sub/x/../.. loses x, then sub, and ends at the
  // root, while surplus .. at the root are dropped, so /../../sub still counts. Segments are
  // compared whole and with case, and the empty first segment of //sub keeps it from matching.
  const path_case cases[] = {{"rtsp://camera:554/sub", true},
                             {"rtsp://camera/sub/", true},
                             {"rtsp://camera:554/sub/streamid=1", true},
                             {"rtsp://camera:554/sub?x=1", true},
                             {"rtsp://camera:554/./sub", true},
                             {"rtsp://camera:554/x/../sub/streamid=1", true},
                             {"rtsp://camera:554/sub/./", true},
                             {"rtsp://camera:554/sub/..", false},
                             {"rtsp://camera:554/sub/../", false},
                             {"rtsp://camera:554/sub/../live", false},
                             {"rtsp://camera:554/sub/x/../..", false},
                             {"rtsp://camera:554/../../sub", true},
                             {"/sub", true},
                             {"rtsp://camera:554/", false},
                             {"rtsp://camera:554", false},
                             {"rtsp://camera:554/live", false},
                             {"rtsp://camera:554/subway", false},
                             {"rtsp://camera:554/Sub", false},
                             {"rtsp://camera:554//sub", false},
                             {"rtsp://camera:554/main/sub", false},
                             {"rtsp://sub/", false},
                             {"*", false},
                             {"", false}};
  sub_stream().served.store(true);
  // Comparing addresses shows which stream object was picked, not merely an equal one.
  for (const path_case& c : cases)
    EXPECT_EQ(&stream_for_uri(c.uri), c.sub ? &sub_stream() : &main_stream()) << c.uri;
  sub_stream().served.store(false);
  // While the sub-stream is not served, even its own path falls back to the main stream.
  for (const path_case& c : cases) EXPECT_EQ(&stream_for_uri(c.uri), &main_stream()) << c.uri;
}

TEST(RtspStream, ViewersOfEveryServedStreamCountTogether) {
  // Unequal counts keep the sum of 5 distinct from either stream counted alone or twice.
  main_stream().hub.active_count.store(3);
  sub_stream().hub.active_count.store(2);
  EXPECT_EQ(viewers_of_all_streams(), 3u) << "a sub-stream not served has no seats";
  sub_stream().served.store(true);
  EXPECT_EQ(viewers_of_all_streams(), 5u);
  sub_stream().served.store(false);
  main_stream().hub.active_count.store(0);
  sub_stream().hub.active_count.store(0);
}

}  // namespace

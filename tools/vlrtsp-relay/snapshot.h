// SPDX-License-Identifier: LGPL-2.1-or-later
// GET snapshot.jpg: a pipeline of its own per request, fed by the camera
// feed, that decodes the next picture and encodes it as JPEG; freed with its
// answer or after a deadline.
#pragma once

#include <gst/gst.h>
#include <libsoup/soup.h>

#include <map>
#include <memory>

#include "camera_feed.h"
#include "relay_options.h"

namespace relay {

class snapshots {
 public:
  snapshots(const options& o, camera_feed& feed);
  ~snapshots();
  snapshots(const snapshots&) = delete;
  snapshots& operator=(const snapshots&) = delete;

  // Pauses the message until the picture or the deadline.
  void take(SoupServerMessage* message);

  struct shot;

 private:
  static gboolean on_deadline(gpointer data);
  static gboolean on_picture(gpointer data);
  void finish(guint id, GstSample* jpeg);

  const options& options_;
  camera_feed& feed_;
  guint next_id_ = 1;
  std::map<guint, std::unique_ptr<shot>> shots_;
};

}  // namespace relay

// SPDX-License-Identifier: LGPL-2.1-or-later
#include "playout_delay.h"

#include <gst/rtp/gstrtphdrext.h>

namespace relay {

// Builds an RTP header extension element that stamps the same three bytes, the playout delay
// bounds, on outgoing packets. new_playout_delay_extension creates an instance of a GStreamer type
// that is registered on first use; class_init fills that type's virtual methods with the functions
// here and ties it to this URI. The instance holds no state of its own beyond the id its base
// class keeps.
const char playout_delay_uri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

namespace {

// Three bytes: the minimum and the maximum, 12 bits each, in 10 ms.
constexpr gsize extension_size = 3;

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                    GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return extension_size; }

gssize write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
  // A negative result tells the caller that nothing was written; the check must come before the
  // three stores below.
  if (size < extension_size) return -1;
  // The wire unit is 10 ms, so 100 ms becomes 10 and the bytes are 00 00 0A. The middle byte
  // carries the minimum's low four bits and the maximum's high four; 12 bits hold at most 4095, or
  // 40950 ms.
  const unsigned minimum = 0, maximum = playout_delay_max_ms / 10;
  data[0] = guint8(minimum >> 4);
  data[1] = guint8((minimum & 0x0F) << 4 | (maximum >> 8 & 0x0F));
  data[2] = guint8(maximum & 0xFF);
  return gssize(extension_size);
}

// The relay only sends it.
gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
              GstBuffer*) {
  return TRUE;
}

void class_init(gpointer klass, gpointer) {
  auto* extension = static_cast<GstRTPHeaderExtensionClass*>(klass);
  extension->get_supported_flags = supported_flags;
  extension->get_max_size = max_size;
  extension->write = write;
  extension->read = read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to show pictures at once", "vlrtsp");
  gst_rtp_header_extension_class_set_uri(extension, playout_delay_uri);
}

GType playout_delay_type() {
  static gsize type = 0;
  // A type name can be registered only once per process: one thread gets in here, and others wait
  // until g_once_init_leave publishes the type.
  if (g_once_init_enter(&type)) {
    const GType registered =
        g_type_register_static_simple(GST_TYPE_RTP_HEADER_EXTENSION, "VlrtspRelayPlayoutDelay",
                                      sizeof(GstRTPHeaderExtensionClass), class_init,
                                      sizeof(GstRTPHeaderExtension), nullptr, GTypeFlags(0));
    g_once_init_leave(&type, registered);
  }
  return GType(type);
}

}  // namespace

GstElement* new_playout_delay_extension(guint id) {
  auto* extension =
      static_cast<GstRTPHeaderExtension*>(g_object_new(playout_delay_type(), nullptr));
  gst_rtp_header_extension_set_id(extension, id);
  return GST_ELEMENT(extension);
}

}  // namespace relay

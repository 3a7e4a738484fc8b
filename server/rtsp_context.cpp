// SPDX-License-Identifier: LGPL-2.1-or-later
#include "server/rtsp_context.h"

int32_t send_reply(rtsp_request_context& context, const usys_smartptr<usys_data_block_i>& body) {
  if (!context.connection || !context.response) return -1;
  rtsp_header& response = *context.response;

  const uint64_t body_length = body ? body->length() : 0;
  const uint64_t capacity = reply_head_room + body_length;
  if (capacity > UINT32_MAX || body_length > INT32_MAX) return reply_does_not_fit;

  usys_smartptr<usys_data_block_i> block(new usys_data_block(static_cast<uint32_t>(capacity)));
  response.set_content_length(static_cast<int32_t>(body_length));

  // The head gets its room and no more: a longer head would leave too little
  // space for the body behind it.
  const uint32_t head_room = block->space() < reply_head_room ? block->space() : reply_head_room;
  const int32_t head = response.serialize(block->write_ptr(), head_room);
  if (head < 0) return reply_does_not_fit;

  response.head_length = head;
  block->advance_write(static_cast<uint32_t>(head));
  if (body_length != 0) block->append(body->read_ptr(), static_cast<uint32_t>(body_length));
  return context.connection->send_block(block);
}

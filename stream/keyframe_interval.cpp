/*
 * Parses the keyframe interval strictly from text and keeps the chosen one in an atomic, so
 * threads set and read it without a lock.
 */
#include "stream/keyframe_interval.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>

const char keyframe_interval_variable[] = "VLRTSP_KEYFRAME_INTERVAL";

namespace {

std::atomic<int32_t> chosen_interval{default_keyframe_interval};

}  // namespace

int32_t parse_keyframe_interval(const char* text) {
  // strtol would take leading blanks and signs.
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return 0;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it; a stale error would refuse good text.
  errno = 0;
  const long pictures = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || pictures < 1 || pictures > longest_keyframe_interval) return 0;
  return static_cast<int32_t>(pictures);
}

void set_keyframe_interval(int32_t pictures) { chosen_interval.store(pictures); }

int32_t keyframe_interval() { return chosen_interval.load(); }

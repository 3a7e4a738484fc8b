// SPDX-License-Identifier: LGPL-2.1-or-later
// Polling for what another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls until the condition holds; false when it still fails after the
// limit, which is generous: it only bounds a broken test.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support

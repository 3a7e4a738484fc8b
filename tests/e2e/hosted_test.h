// SPDX-License-Identifier: LGPL-2.1-or-later
// A test beside a running camera host (320x240 pictures out of 320x240 in,
// 25 a second) that must answer DESCRIBE at the start and quit cleanly at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "e2e/e2e_support.h"

namespace e2e {

class hosted_test : public testing::Test {
 protected:
  void SetUp() override {
    host.reset(new host_process({"320x240", "320x240", "25"}));
    ASSERT_TRUE(host->describing()) << host->err();
  }
  void TearDown() override {
    if (!host) return;
    EXPECT_TRUE(host->quit());
    EXPECT_TRUE(host->exited_cleanly()) << "status " << host->status() << "\n" << host->err();
  }

  std::unique_ptr<host_process> host;
};

}  // namespace e2e

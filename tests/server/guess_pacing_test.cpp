// SPDX-License-Identifier: LGPL-2.1-or-later
// The pacing of failed attempts per address: five free, then one answer a
// second for the whole address, the connection closed from the tenth on, a
// window that starts again, and a table that stays bounded under a flood.
#include "server/guess_pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t guesser = 0x7F000002, neighbour = 0x7F000001;

TEST(GuessPacing, FiveFreeThenOneSecondEachAndClosedFromTheTenth) {
  guess_pacing pacing;
  uint64_t now = 1000;
  struct row {
    uint32_t delay_ms;
    bool close;
  };
  // A guesser that sends its next guess as soon as the answer comes.
  const row expected[] = {{0, false},    {0, false},    {0, false},    {0, false},
                          {0, false},    {1000, false}, {1000, false}, {1000, false},
                          {1000, false}, {1000, true},  {1000, true},  {1000, true}};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    const pacing_decision d = pacing.note_failure(guesser, now);
    EXPECT_EQ(d.delay_ms, expected[i].delay_ms) << "failure " << i + 1;
    EXPECT_EQ(d.close, expected[i].close) << "failure " << i + 1;
    now += d.delay_ms + 5;
  }
  // Another address is not slowed.
  EXPECT_EQ(pacing.note_failure(neighbour, now).delay_ms, 0u);
  EXPECT_EQ(pacing.tracked(), 2u);
}

TEST(GuessPacing, ParallelGuessesOfOneAddressQueueBehindEachOther) {
  guess_pacing pacing;
  for (int i = 0; i < 5; ++i) pacing.note_failure(guesser, 0);
  // Five connections guessing at the same moment get answers a second apart.
  for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(pacing.note_failure(guesser, 10).delay_ms, 1000 * i);
  // Never more than the longest delay.
  for (int i = 0; i < 40; ++i) pacing.note_failure(guesser, 10);
  EXPECT_EQ(pacing.note_failure(guesser, 10).delay_ms, pacing_rule().longest_delay_ms);
}

TEST(GuessPacing, WindowStartsAgainAfterAMinute) {
  guess_pacing pacing;
  for (int i = 0; i < 7; ++i) pacing.note_failure(guesser, 0);
  EXPECT_EQ(pacing.note_failure(guesser, 59999).delay_ms, 1000u);
  const pacing_decision fresh = pacing.note_failure(guesser, 60000);
  EXPECT_EQ(fresh.delay_ms, 0u);
  EXPECT_FALSE(fresh.close);
}

TEST(GuessPacing, FloodOfAddressesKeepsTheTableBoundedAndTheGuesserPaced) {
  pacing_rule rule;
  rule.table_limit = 64;
  guess_pacing pacing(rule);
  for (int i = 0; i < 6; ++i) pacing.note_failure(guesser, 0);
  for (uint32_t address = 1; address <= 1000; ++address) {
    const pacing_decision d = pacing.note_failure(0x0A000000 + address, 100);
    // Counted while there is room; paced at once when there is none.
    EXPECT_EQ(d.delay_ms, address < rule.table_limit ? 0u : rule.delay_ms) << address;
  }
  EXPECT_EQ(pacing.tracked(), rule.table_limit);
  // The guesser kept its place and its count.
  EXPECT_EQ(pacing.note_failure(guesser, 200).delay_ms, 1800u);
  // Once their window has passed, the flood's addresses make room.
  EXPECT_EQ(pacing.note_failure(0x0B000001, 60100).delay_ms, 0u);
  EXPECT_LE(pacing.tracked(), 2u);
}

}  // namespace

// SPDX-License-Identifier: LGPL-2.1-or-later
// Strict dotted-quad IPv4 parsing.
#pragma once

#include <cstdint>

// Exactly four decimal parts of 1 to 3 digits, each at most 255, without
// leading zeros ("0" is fine, "01" is not), separated by single dots and
// nothing else. Returns 1 and writes the four bytes in text order (network
// byte order); returns 0 and leaves out untouched otherwise.
int parse_ipv4(const char* text, uint8_t out[4]);

// SPDX-License-Identifier: LGPL-2.1-or-later
// Hexadecimal and base64 (RFC 4648, padded) encoding into caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes 2 * count characters (high nibble first), no terminator.
void hex_encode(char* dest, const uint8_t* src, size_t count, bool upper_case);

// As hex_encode, but writes nothing when dest or src is null or capacity is
// below 2 * count.
void hex_encode_checked(char* dest, size_t capacity, const uint8_t* src, size_t count,
                        bool upper_case);

// Reads 2 * count hexadecimal digits (either case) into count bytes; false,
// with dest partly written, when one of them is not a digit.
bool hex_decode(uint8_t* dest, const char* src, size_t count);

// Characters base64_encode writes for count bytes: 4 * ceil(count / 3).
uint64_t base64_encoded_size(uint64_t count);

// Writes base64_encoded_size(count) characters, no terminator; returns that
// number.
size_t base64_encode(char* dest, const uint8_t* src, size_t count);

// SPDX-License-Identifier: LGPL-2.1-or-later
// printf-style formatting into std::string, cut to a size limit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// The text formatted into a buffer of limit bytes: at most limit - 1
// characters; empty when formatting fails (or limit is 0).
std::string& format_into(std::string& target, size_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::string format_string(size_t limit, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

std::string& format_into_v(std::string& target, size_t limit, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// The whole number text names in decimal, nothing around it (no blanks, no
// sign), when it lies in [lowest, highest]; 0 otherwise (lowest is above 0).
long parse_whole_number(const char* text, long lowest, long highest);

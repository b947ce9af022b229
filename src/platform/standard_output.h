// The library's writer of the host's standard output.
//
// Texts go out byte for byte: on Windows straight to the process's standard output handle, so a
// host whose C runtime keeps stdout in text mode (the default) does not turn "\r\n" into
// "\r\r\n", and a host built with another C runtime than ours sees the bytes too; on POSIX
// through the C stream that the host shares with us, so our texts and the host's stay in order.
// Each call is one write; failures are not reported.
#pragma once

#include <cstddef>

void WriteStandardOutput(const char* text, size_t length, bool flush);

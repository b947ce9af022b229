// The library's writer of the host's standard output.
//
// Texts go out byte for byte: on Windows straight to the process's standard output handle, so a
// host whose C runtime keeps stdout in text mode (the default) does not turn "\r\n" into
// "\r\r\n", and a host built with another C runtime than ours sees the bytes too; on POSIX
// through the C stream that the host shares with us, so our texts and the host's stay in order.
// Each call is one write; failures are not reported.
//
// An output that takes nothing (a pipe nobody drains, a terminal held by XOFF) never holds the
// caller for long: on POSIX a text waits at most kStandardOutputBound for the stream and for room
// in the descriptor and is otherwise dropped; after a drop, texts are dropped at once until one
// finds room again. The listener thread writes the event messages and traces, so a close that
// waits for it never waits on the output.
#pragma once

#include <chrono>
#include <cstddef>

constexpr std::chrono::milliseconds kStandardOutputBound{100};

void WriteStandardOutput(const char* text, size_t length, bool flush);

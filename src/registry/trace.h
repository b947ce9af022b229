// The trace writer: printf-style diagnostic lines on standard output while debugEnabled is set.
//
// Promises: each text is formatted into a 1024-byte buffer of the call, written in one write
// and flushed (platform/standard_output.h); it is never used as a format again, so data shown
// through "%s" comes out as it is. A text longer than 1023 characters is cut to 1023, keeping its
// line end: the line-end characters that close the format ("\r\n" or "\n") replace the last
// characters kept, so the next trace still starts on a line of its own. Nothing is allocated;
// nothing is reported.
#pragma once

#include "registry/port_table.h"  // debugEnabled

constexpr int kTraceBufferSize = 1024;

void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one untraced text (the event messages, the banner) to standard output in one write,
// without a line end of its own and without flushing.
void WriteStdoutText(const char* text);

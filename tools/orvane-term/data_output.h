// orvane-term's standard output carries the port's bytes and nothing else. The library writes its
// load banner (and any line-event message or trace line) to the process's standard output, and it
// is loaded before main runs; so before any library constructor runs, descriptor 1 is pointed at
// standard error, and the real standard output is kept on a descriptor of its own that only the
// tool writes to. The library itself is unchanged.
#pragma once

namespace orvane::term {

// The descriptor of the real standard output (-1 when the process started without one).
int DataOutput();

// Points descriptor 1 back at the real standard output, for the modes that print text of their
// own (--help, --version, --list, the demo). The library's banner has gone to standard error.
void RestoreStandardOutput();

}  // namespace orvane::term

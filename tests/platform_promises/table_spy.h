// Replaces entries of the POSIX layer's system-call table for the length of one test. The I/O
// service thread reads the table, so the service is shut down before the test changes an entry
// and again before the real table is put back: no entry changes while that thread runs (the
// next request starts it again, with the table as it is then).
#pragma once

#include "platform/posix/io_service.h"
#include "platform/posix/syscalls.h"

namespace orvane::test {

class TableSpy {
  public:
    TableSpy() { posix::ShutdownIoService(); }
    ~TableSpy() {
        posix::ShutdownIoService();
        posix::Sys() = posix::RealSystemCalls();
    }
    TableSpy(const TableSpy&) = delete;
    TableSpy& operator=(const TableSpy&) = delete;

    posix::SystemCalls& calls() { return posix::Sys(); }
};

}  // namespace orvane::test

// orvane-bench's remote rows (remote_rows.cpp): a port by name through ser2net over loopback,
// the library against pyserial's client on the same server.
#pragma once

#include <cstddef>

struct RemoteRowsOptions {
    int rounds = 5;
    int samples = 1000;
    size_t bytes = 4 << 20;
};

// Prints the rows, or a line saying why they were skipped.
void RunRemoteRows(const RemoteRowsOptions& options);

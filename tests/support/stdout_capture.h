// Captures what the process writes to its standard output (file descriptor 1, so the C runtime
// stream and direct writes alike) between construction and Stop().
#pragma once

#include <string>

namespace orvane::test {

class StdoutCapture {
  public:
    StdoutCapture();   // flushes stdout, then redirects descriptor 1 to a temporary file
    ~StdoutCapture();  // restores descriptor 1 if Stop() was not called
    // Flushes, restores descriptor 1 and returns every byte written meanwhile.
    std::string Stop();

  private:
    int savedFd_ = -1;
    int captureFd_ = -1;
    std::string path_;
};

}  // namespace orvane::test

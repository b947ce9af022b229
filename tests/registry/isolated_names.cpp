// Gives the registry test program (and the children it starts) a private directory for named
// kernel objects, so other programs of this user that use the same port indexes (a parallel
// test, a benchmark) cannot signal its read events or hold its slot mutexes.
#ifndef _WIN32

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/posix/named_object.h"

namespace {

constexpr const char* kVariable = "ORVANE_TEST_NAMED_BASE";
std::string createdDirectory;

void RemoveCreatedDirectory() {
    if (createdDirectory.empty())
        return;
    rmdir(orvane::posix::NamedObjectDirectory().c_str());
    rmdir(createdDirectory.c_str());
}

const bool kIsolated = [] {
    const char* inherited = std::getenv(kVariable);
    std::string base;
    if (inherited != nullptr && *inherited != '\0') {
        base = inherited;
    } else {
        char pattern[] = "/tmp/orvane-names-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        base = createdDirectory = pattern;
        setenv(kVariable, base.c_str(), 1);
        std::atexit(RemoveCreatedDirectory);
    }
    orvane::posix::SetNamedObjectBaseForTesting(base);
    return true;
}();

}  // namespace

#endif

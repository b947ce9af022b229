// The number of threads this process has now, from /proc/self/task (Linux); 0 where that
// cannot be read.
#pragma once

#include <dirent.h>
#include <cstddef>

namespace orvane::test {

inline size_t ThreadCount() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(tasks);
    }
    return count;
}

}  // namespace orvane::test

// LocalAlloc and LocalFree: the memory behind the block a read hands to the host.
//
// Keeps: LocalAlloc(LMEM_FIXED) returns plain memory, zero-filled with LMEM_ZEROINIT, never null
// for a zero-byte request; LocalFree returns null on success. The block is malloc'd, so hosts may
// free() it, as the public header promises.
// Differs: only LMEM_FIXED and LMEM_ZEROINIT are supported (no movable memory).
#include <cstdlib>

#include "platform/test_points.h"
#include "platform/win32.h"

extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    if ((flags & ~LMEM_ZEROINIT) != LMEM_FIXED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ORVANE_FAIL_POINT("LocalAlloc")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Never null for a zero-byte request, as on Windows; still a block free() accepts.
    SIZE_T size = bytes == 0 ? 1 : bytes;
    void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

extern "C" HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

// Named kernel objects (see named_object.h).
#include "platform/posix/named_object.h"

#include "platform/posix/errors.h"

namespace orvane::posix {

HANDLE CreateNamedEvent(LPCSTR, bool, bool) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
}
HANDLE OpenNamedEvent(LPCSTR) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
}
HANDLE CreateNamedMutex(LPCSTR, bool) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
}
HANDLE OpenNamedMutex(LPCSTR) {
    Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
}
void SetNamedObjectBaseForTesting(const std::string&) {}

}  // namespace orvane::posix

// A handle closed at the end of its scope, so a failing assertion leaks nothing into the next
// test. The trait says which values name nothing and how the others are closed.
#pragma once

#include "platform/win32.h"

namespace orvane::test {

template <typename Traits>
class UniqueHandle {
  public:
    using Value = typename Traits::Value;

    explicit UniqueHandle(Value value) : value_(value) {}
    ~UniqueHandle() { Close(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    bool ok() const { return Traits::Names(value_); }
    Value get() const { return value_; }
    operator Value() const { return value_; }

    // Closes what is held (if anything) and holds value instead.
    void reset(Value value) {
        Close();
        value_ = value;
    }
    void Close() {
        if (ok())
            Traits::Close(value_);
        value_ = Traits::None();
    }

  private:
    Value value_;
};

// A kernel object's handle: a failed create gives NULL, a failed CreateFile
// INVALID_HANDLE_VALUE; neither is closed.
struct KernelHandleTraits {
    using Value = HANDLE;
    static Value None() { return nullptr; }
    static bool Names(Value h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Value h) { CloseHandle(h); }
};

using Handle = UniqueHandle<KernelHandleTraits>;

}  // namespace orvane::test

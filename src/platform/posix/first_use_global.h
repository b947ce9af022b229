// A process-wide object of the layer made on first use and freed at unload.
//
// Not a static object: it may still be used from static destructors and the unload path, after
// its translation unit's statics are gone. Made by the first Get (of racing first uses, one
// object wins and the others are deleted unused); freed by Release once its owner says it is
// unused, so loading and unloading the library again and again leaks nothing; a use after that
// makes a new one. Constant-initialised, so usable from any static constructor.
#pragma once

#include <atomic>

namespace orvane::posix {

template <typename T>
class FirstUseGlobal {
  public:
    constexpr FirstUseGlobal() = default;
    FirstUseGlobal(const FirstUseGlobal&) = delete;
    FirstUseGlobal& operator=(const FirstUseGlobal&) = delete;

    // The object, made now if there is none. make() returns a new T (for a private constructor).
    template <typename Make>
    T& Get(Make make) {
        T* object = object_.load(std::memory_order_acquire);
        if (object)
            return *object;
        T* fresh = make();
        if (!object_.compare_exchange_strong(object, fresh, std::memory_order_acq_rel)) {
            delete fresh;
            return *object;
        }
        return *fresh;
    }
    T& Get() {
        return Get([] { return new T(); });
    }

    // The object if one was made, else null; makes none.
    T* IfMade() const { return object_.load(std::memory_order_acquire); }

    // At unload: frees the object when unused(object) says nothing uses it. True when no object
    // is left (none made, or freed now).
    template <typename Unused>
    bool Release(Unused unused) {
        T* object = object_.load(std::memory_order_acquire);
        if (!object)
            return true;
        if (!unused(*object))
            return false;
        object_.store(nullptr, std::memory_order_release);
        delete object;
        return true;
    }

  private:
    std::atomic<T*> object_{nullptr};
};

}  // namespace orvane::posix

// The device-name rule of the Java open: ports numbered 10 and above are reachable on Windows
// only through the device namespace, so such names get the prefix "\\.\" in front.
//
// The number is read from the fourth character on, as strtol reads a decimal: white space
// skipped, an optional sign, digits up to the first non-digit, no digits reading 0, and values
// beyond the 32-bit range reading as the nearest 32-bit limit. The first three characters are
// not examined; names of three characters or fewer are used as they are.
#pragma once

#include <cstdint>

// The number the rule reads from name (0 for names of three characters or fewer).
int32_t ReadPortNumberTail(const char* name);

// The name to open: the name itself, or a prefixed copy that this object owns.
class JavaDeviceName {
  public:
    explicit JavaDeviceName(const char* name);
    ~JavaDeviceName();
    JavaDeviceName(const JavaDeviceName&) = delete;
    JavaDeviceName& operator=(const JavaDeviceName&) = delete;

    // Null only when the prefixed copy could not be allocated.
    const char* get() const { return name_; }
    bool prefixed() const { return copy_ != nullptr; }

  private:
    const char* name_ = nullptr;
    char* copy_ = nullptr;
};

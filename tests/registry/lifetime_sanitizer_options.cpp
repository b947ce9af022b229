// Sanitizer settings for the lifetime tests, whose children exit or unload the library while
// calls are still under way inside it (a reader blocked in SerialRead at process exit). The
// POSIX layer frees its process-wide tables at unload only once nothing uses them, so such a
// child ends with a table still allocated, on purpose; LeakSanitizer would call it lost. The
// C-entry tests run with leak checking on.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

// Sanitizer settings for the programs that load and unload the built library.
//
// The POSIX layer keeps its process-wide tables (handle table, named-object registry, thread
// list, I/O service) for the life of the process, on purpose: they must outlive static
// destruction for the exit-time detach. Once the library is unmapped, LeakSanitizer sees those
// few blocks as unreachable. Leak checking of the library's own buffers is done by the
// in-process registry tests, which link it statically.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

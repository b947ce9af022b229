// Decoration of the library's exported entry points; the only place that tells the builds apart
// for the C and Java entry points.
//
// ORVANE_EXPORT makes a definition visible outside the shared object (the Linux build hides
// everything else; the version script lists the names). The Windows DLLs export through their
// .def files, so the macro is empty there.
// ORVANE_CALL is the calling convention: stdcall on 32-bit Windows (decorated names
// _Name@N), the platform's default elsewhere.
#pragma once

#if defined(_WIN32)
#define ORVANE_EXPORT
#if defined(__i386__) || defined(_M_IX86)
#define ORVANE_CALL __stdcall
#else
#define ORVANE_CALL
#endif
#else
#define ORVANE_EXPORT __attribute__((visibility("default")))
#define ORVANE_CALL
#endif

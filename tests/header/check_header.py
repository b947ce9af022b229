#!/usr/bin/env python3
"""Compiles the public header as C and C++ programs of every standard would include it.

For each language standard and each include order (alone; before and after <windows.h> on
Windows; after <stdlib.h> elsewhere) a small translation unit that takes the address of every
function and calls OrvaneSerialFree must compile with -Wall -Wextra -Werror -pedantic and the
project's stricter warnings. A second check preprocesses the header alone and compares the
macros it leaves behind with those of a baseline: the header may define ORVANE_SERIAL_H and
ORVANE_SERIAL_CALL and nothing else (no WIN32_LEAN_AND_MEAN or the like that would change what a
later <windows.h> declares). Every failing case is printed by name; exit status 0 when all pass.
"""
import argparse
import os
import subprocess
import sys
import tempfile

C_STANDARDS = ["c89", "c99", "c11", "c17", "gnu89"]
CXX_STANDARDS = ["c++98", "c++11", "c++14", "c++17", "c++20"]
WARNINGS = ["-Wall", "-Wextra", "-Werror", "-pedantic", "-Wshadow", "-Wconversion",
            "-Wsign-conversion", "-Wcast-qual", "-Wstrict-prototypes", "-Wmissing-prototypes"]
CXX_WARNINGS = ["-Wold-style-cast", "-Wnon-virtual-dtor", "-Woverloaded-virtual",
                "-Wzero-as-null-pointer-constant"]
C_ONLY = {"-Wstrict-prototypes", "-Wmissing-prototypes"}
ALLOWED_MACROS = {"ORVANE_SERIAL_H", "ORVANE_SERIAL_CALL"}

BODY = """
typedef int(ORVANE_SERIAL_CALL* open_fn)(const char*, int, int, int, int);
typedef int(ORVANE_SERIAL_CALL* write_fn)(int, const void*, int);
typedef int(ORVANE_SERIAL_CALL* read_fn)(int, unsigned char**, int*);
typedef int(ORVANE_SERIAL_CALL* close_fn)(int);

int header_check(unsigned char* block);
int header_check(unsigned char* block) {
    open_fn o = SerialOpen;
    write_fn w = SerialWrite;
    read_fn r = SerialRead;
    close_fn c = SerialClose;
    OrvaneSerialFree(block);
    return (o == SerialOpen) + (w == SerialWrite) + (r == SerialRead) + (c == SerialClose);
}
"""


def orders(windows):
    if windows:
        return {
            "alone": ['#include "orvane_serial.h"'],
            "before-windows.h": ['#include "orvane_serial.h"', "#include <windows.h>",
                                 "static HLOCAL (WINAPI* const local_free)(HLOCAL) = LocalFree;",
                                 "HLOCAL free_through_windows_h(HLOCAL h);",
                                 "HLOCAL free_through_windows_h(HLOCAL h) { return local_free(h); }"],
            "after-windows.h": ["#include <windows.h>", '#include "orvane_serial.h"'],
            "after-lean-windows.h": ["#define WIN32_LEAN_AND_MEAN", "#define NOMINMAX",
                                     "#include <windows.h>", '#include "orvane_serial.h"'],
        }
    return {
        "alone": ['#include "orvane_serial.h"'],
        "after-stdlib.h": ["#include <stdlib.h>", '#include "orvane_serial.h"'],
    }


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def macros(compiler, std, include, source_text, work):
    path = os.path.join(work, "macros." + ("cpp" if "++" in std else "c"))
    with open(path, "w", encoding="utf-8") as f:
        f.write(source_text)
    code, out = run([compiler, f"-std={std}", "-I", include, "-dM", "-E", path])
    if code != 0:
        raise RuntimeError(out)
    return {line.split()[1].split("(")[0] for line in out.splitlines()
            if line.startswith("#define ")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--windows", action="store_true")
    args = parser.parse_args()

    failures = []
    passed = 0
    with tempfile.TemporaryDirectory(prefix="orvane-header.") as work:
        for lang, compiler, standards, ext in (("C", args.cc, C_STANDARDS, "c"),
                                                 ("C++", args.cxx, CXX_STANDARDS, "cpp")):
            flags = [w for w in WARNINGS if lang == "C" or w not in C_ONLY]
            if lang == "C++":
                flags += CXX_WARNINGS
            for std in standards:
                for order, lines in orders(args.windows).items():
                    case = f"{lang} -std={std}, {order}"
                    source = os.path.join(work, f"check.{ext}")
                    with open(source, "w", encoding="utf-8") as f:
                        f.write("\n".join(lines) + "\n" + BODY)
                    code, out = run([compiler, f"-std={std}", *flags, "-I", args.include,
                                     "-c", source, "-o", os.path.join(work, "check.o")])
                    if code != 0:
                        failures.append(f"{case}: does not compile\n{out}")
                    else:
                        passed += 1
                # What the header leaves defined, against the same translation unit without it.
                case = f"{lang} -std={std}, macros"
                baseline = "" if args.windows else "#include <stdlib.h>\n"
                try:
                    added = (macros(compiler, std, args.include,
                                    baseline + '#include "orvane_serial.h"\n', work) -
                             macros(compiler, std, args.include, baseline, work))
                except (RuntimeError, subprocess.TimeoutExpired) as error:
                    failures.append(f"{case}: cannot preprocess\n{error}")
                    continue
                extra_macros = sorted(added - ALLOWED_MACROS)
                missing = sorted(ALLOWED_MACROS - added)
                if extra_macros or missing:
                    shown = ", ".join(extra_macros[:8]) + (" ..." if len(extra_macros) > 8 else "")
                    failures.append(f"{case}: defines {len(extra_macros)} macros beyond its own"
                                    f" names ({shown})"
                                    + (f", lacks {missing}" if missing else ""))
                else:
                    passed += 1

    for failure in failures:
        print("FAILED", failure)
    print(f"header: {passed} cases passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

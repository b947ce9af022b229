#!/usr/bin/env python3
"""Checks the export table of the built library against src/exports/exports.txt.

Windows DLLs are read with a small PE reader (no tool of the cross toolchain needed): the 64-bit
DLL must export exactly the plain names, the 32-bit DLL exactly `_Name@N` with N the listed
argument size, and either may import only Windows system DLLs (the runtime is linked in
statically). The Linux shared object must define exactly the plain names in its dynamic table
(read with nm -D --defined-only). Exit status 0 when everything matches; every difference is
printed.
"""
import argparse
import fnmatch
import struct
import subprocess
import sys

# DLLs every Windows installation has; anything else would have to ship with the library.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll", "gdi32.dll",
    "shell32.dll", "ole32.dll", "oleaut32.dll", "ws2_32.dll", "bcrypt.dll", "ucrtbase.dll",
    "shlwapi.dll", "setupapi.dll", "cfgmgr32.dll",
}
SYSTEM_DLL_PATTERNS = ["api-ms-win-*.dll"]


def read_list(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 2 or not parts[1].isdigit():
                sys.exit(f"{path}:{number}: expected '<name> <argument bytes>', got {raw!r}")
            entries.append((parts[0], int(parts[1])))
    return entries


class PeImage:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("not a PE file (no MZ header)")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file (no PE signature)")
        sections, optional_size = struct.unpack_from("<H12xH", d, pe + 6)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        if self.magic == 0x10B:
            dirs = opt + 96
        elif self.magic == 0x20B:
            dirs = opt + 112
        else:
            raise ValueError(f"unknown optional header magic {self.magic:#x}")
        self.directories = [struct.unpack_from("<II", d, dirs + 8 * i) for i in range(16)]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", d, table + 40 * i + 8)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} is in no section")

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def exports(self):
        rva, size = self.directories[0]
        if not rva:
            return []
        count, names = struct.unpack_from("<24xI4xI", self.data, self.offset(rva))
        return [self.cstring(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0])
                for i in range(count)]

    def imports(self):
        rva, _ = self.directories[1]
        dlls = []
        if not rva:
            return dlls
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or first):
                return dlls
            dlls.append(self.cstring(name))
            at += 20


def elf_exports(nm, path):
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            names.append(parts[-1].split("@", 1)[0])
    return names


def compare(kind, expected, actual):
    problems = []
    for name in sorted(set(expected) - set(actual)):
        problems.append(f"missing {kind}: {name}")
    for name in sorted(set(actual) - set(expected)):
        problems.append(f"unexpected {kind}: {name}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--format", choices=["pe32", "pe64", "elf"], required=True)
    parser.add_argument("--list", required=True)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("library")
    args = parser.parse_args()

    entries = read_list(args.list)
    problems = []
    try:
        if args.format == "elf":
            expected = [name for name, _ in entries]
            problems += compare("export", expected, elf_exports(args.nm, args.library))
        else:
            image = PeImage(args.library)
            want_magic = 0x10B if args.format == "pe32" else 0x20B
            if image.magic != want_magic:
                problems.append(f"{args.library} is not a {args.format} image")
            if args.format == "pe32":
                expected = [f"_{name}@{size}" for name, size in entries]
            else:
                expected = [name for name, _ in entries]
            problems += compare("export", expected, image.exports())
            for dll in image.imports():
                low = dll.lower()
                if low not in SYSTEM_DLLS and not any(fnmatch.fnmatch(low, p)
                                                      for p in SYSTEM_DLL_PATTERNS):
                    problems.append(f"imports a DLL that is not part of Windows: {dll}")
    except (OSError, ValueError, subprocess.CalledProcessError) as error:
        problems.append(f"cannot read {args.library}: {error}")

    for p in problems:
        print(p)
    if problems:
        print(f"{args.library}: {len(problems)} problem(s)")
        return 1
    print(f"{args.library}: {len(entries)} exports as listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

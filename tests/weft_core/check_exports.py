#!/usr/bin/env python3
"""Checks that a build of weft exports exactly its entry points and natives.

  check_exports.py elf libweft.so   (dynamic symbol table, via nm -D)
  check_exports.py pe weft.dll [pe-exports]
                                    (PE export directory: listed by the
                                    pe-exports tool when given, else read here)
Exit 0 when the names match, 1 when they differ, 77 when the file is missing.
"""
import struct
import subprocess
import sys

EXPECTED = {
    "weftInitialize",
    "weftProcessClass",
    "weftReleaseClassData",
    "weftShutdown",
    "weftProcessClassFromLoader",
    "weftWantsEarlyClasses",
    "Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_openLogFile0",
    "Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_writeLogEntry0",
    "Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_closeLogFile0",
    "Java_com_orvane_halvard_weft_logging_NativeFileLoggingImpl_test0",
}
# Symbols the ELF linker defines in every shared object.
LINKER_SYMBOLS = {"_init", "_fini", "__bss_start", "_edata", "_end"}


def elf_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names - LINKER_SYMBOLS


def pe_exports(path):
    data = open(path, "rb").read()
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[e_lfanew:e_lfanew + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    coff = e_lfanew + 4
    sections, opt_size = struct.unpack_from("<H12xH", data, coff + 2)
    opt = coff + 20
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)  # data directories follow the fixed part
    export_rva, export_size = struct.unpack_from("<II", data, dirs)
    if export_rva == 0:
        return set()
    table = opt + opt_size
    spans = []
    for i in range(sections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        spans.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in spans:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise ValueError("RVA 0x%x outside every section" % rva)

    exp = offset(export_rva)
    count, names_rva = struct.unpack_from("<I4xI", data, exp + 24)
    names = set()
    for i in range(count):
        name_rva = struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0]
        start = offset(name_rva)
        names.add(data[start:data.index(b"\0", start)].decode("ascii"))
    return names


def tool_exports(tool, path):
    """Names from pe-exports' listing: "dll NAME", then "ORDINAL NAME" lines."""
    import os
    if not os.path.exists(path):
        raise FileNotFoundError(path)
    out = subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        fields = line.split()
        if len(fields) == 2 and fields[1] != "-":
            names.add(fields[1])
    return names


def main():
    kind, path = sys.argv[1], sys.argv[2]
    try:
        if kind == "elf":
            names = elf_exports(path)
        elif len(sys.argv) > 3:
            names = tool_exports(sys.argv[3], path)
            if names != pe_exports(path):
                print("pe-exports and the built-in reader disagree")
                return 1
        else:
            names = pe_exports(path)
    except FileNotFoundError:
        print("not built: %s" % path)
        return 77
    missing, extra = EXPECTED - names, names - EXPECTED
    for name in sorted(missing):
        print("missing export: %s" % name)
    for name in sorted(extra):
        print("unexpected export: %s" % name)
    if missing or extra:
        return 1
    print("%s exports exactly the %d names" % (path, len(EXPECTED)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

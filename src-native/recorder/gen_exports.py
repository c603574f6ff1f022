#!/usr/bin/env python3
"""Generates the proxy's per-variant export files from exports.tsv.

  gen_exports.py TABLE slots OUT_H
      the slot enumeration shared by every variant (one slot per table row)
  gen_exports.py TABLE variant VARIANT ARCH OUT_DIR
      OUT_DIR/ws2_32.def      export definitions (LIBRARY "ws2_32.dll", ordinals)
      OUT_DIR/forwarders.S    one jump per pass-through, one fallback per export
      OUT_DIR/resolve.c       the names to look up at attach, in table order
      OUT_DIR/expected.txt    "ordinal name" lines the built DLL must export
  gen_exports.py TABLE check SOURCE STAMP
      fails unless the ws2_32 rows with a wrapper in SOURCE's recordedCalls
      table are exactly the exports the table marks recorded; writes STAMP

ARCH is x86 or x64. Recorded exports have C bodies named proxy_<name>; every
other export is a forwarder fwd_<name> that jumps through its table slot.
"""
import os
import re
import sys

VARIANTS = ("vista", "xp", "xpsp1", "srv2003se")
FAIL_KINDS = {"-1": 0, "0": 1, "err": 2, "void": 3}


def read_table(path):
    rows = []
    header = None
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cells = line.split("\t")
            if header is None:
                header = cells
                continue
            row = dict(zip(header, cells))
            if len(cells) != len(header) or row["fail"] not in FAIL_KINDS:
                sys.exit("%s: bad row: %r" % (path, line))
            rows.append(row)
    names = [r["name"] for r in rows]
    if len(set(names)) != len(names):
        sys.exit("%s: duplicate names" % path)
    for v in VARIANTS:
        ords = [r[v] for r in rows if r[v] != "-"]
        if len(set(ords)) != len(ords):
            sys.exit("%s: duplicate ordinal in %s" % (path, v))
    return rows


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="ascii") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def gen_slots(rows, out):
    lines = ["// Generated from exports.tsv by gen_exports.py; do not edit.",
             "#pragma once", "", "enum ProxySlot {"]
    for i, r in enumerate(rows):
        lines.append("    PROXY_SLOT_%s = %d," % (r["name"], i))
    lines += ["    PROXY_SLOT_COUNT = %d" % len(rows), "};", ""]
    write_if_changed(out, "\n".join(lines))


def symbol(arch, name, args):
    """The linker's name of a C/asm symbol as a .def file spells it."""
    return name + ("@%s" % args if arch == "x86" else "")


def gen_variant(rows, variant, arch, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    mine = [(i, r) for i, r in enumerate(rows) if r[variant] != "-"]

    # Export definitions: every export by name and ordinal, undecorated names.
    d = ["; Generated from exports.tsv by gen_exports.py; do not edit.",
         'LIBRARY "ws2_32.dll"', "EXPORTS"]
    for _, r in sorted(mine, key=lambda x: int(x[1][variant])):
        if r["recorded"] == "1":
            target = symbol(arch, "proxy_" + r["name"], r["args32"])
        else:
            target = "fwd_" + r["name"]
        d.append("    %s=%s @%s" % (r["name"], target, r[variant]))
    write_if_changed(os.path.join(out_dir, "ws2_32.def"), "\n".join(d) + "\n")

    # Forwarders: a jump through the slot, nothing else, so the caller's stack
    # and registers reach the real function untouched. Fallbacks: what a slot
    # holds when the real library lacks the function; they fail the call and,
    # on x86, remove the caller's arguments as the real function would.
    us = "_" if arch == "x86" else ""
    width = 4 if arch == "x86" else 8
    s = ["// Generated from exports.tsv by gen_exports.py; do not edit.",
         "    .text"]
    for i, r in mine:
        if r["recorded"] == "1":
            continue
        label = "%sfwd_%s" % (us, r["name"])
        s += ["    .globl %s" % label, "    .p2align 4", "%s:" % label]
        if arch == "x86":
            s.append("    jmp *%srealWinsockSlots+%d" % (us, i * width))
        else:
            s.append("    jmp *realWinsockSlots+%d(%%rip)" % (i * width))
    for i, r in mine:
        kind = FAIL_KINDS[r["fail"]]
        label = "%sproxyFallback_%d" % (us, i)
        s += ["    .p2align 4", "%s:" % label]
        if arch == "x86":
            # cdecl helper, one int argument; then the stdcall return.
            s += ["    pushl $%d" % kind, "    call _proxyUnsupported",
                  "    addl $4, %esp", "    ret $%s" % r["args32"]]
        else:
            # The caller owns the home area and removes nothing: a tail jump.
            s += ["    movl $%d, %%ecx" % kind, "    jmp proxyUnsupported"]
    s += ["    .section .rdata,\"dr\"", "    .p2align %d" % (2 if arch == "x86" else 3),
          "    .globl %sproxyFallbacks" % us, "%sproxyFallbacks:" % us]
    have = {i for i, _ in mine}
    for i in range(len(rows)):
        target = "%sproxyFallback_%d" % (us, i) if i in have else "0"
        s.append("    %s %s" % (".long" if arch == "x86" else ".quad", target))
    write_if_changed(os.path.join(out_dir, "forwarders.S"), "\n".join(s) + "\n")

    # Resolve list: table order, which is the attach order.
    c = ["// Generated from exports.tsv by gen_exports.py; do not edit.",
         '#include "proxy_resolve.h"', "",
         "const unsigned proxyResolveCount = %d;" % len(mine),
         "const ProxyResolveEntry proxyResolveList[] = {"]
    for i, r in mine:
        c.append('    {"%s", %d},' % (r["name"], i))
    c += ["};", ""]
    write_if_changed(os.path.join(out_dir, "resolve.c"), "\n".join(c))

    e = ["%s %s" % (r[variant], r["name"])
         for _, r in sorted(mine, key=lambda x: int(x[1][variant]))]
    write_if_changed(os.path.join(out_dir, "expected.txt"), "\n".join(e) + "\n")


def check_recorded(rows, source, stamp):
    """The wrapper table lists the recorded exports once more, with their
    wrappers; this keeps the two lists the same set."""
    with open(source, encoding="utf-8") as f:
        text = f.read()
    wrapped = set(re.findall(r'\{WS2,\s*"(\w+)",\s*fn\(', text))
    recorded = {r["name"] for r in rows if r["recorded"] == "1"}
    if wrapped != recorded:
        sys.exit("%s: recordedCalls and exports.tsv disagree: only wrapped: %s; only marked "
                 "recorded: %s" % (source, sorted(wrapped - recorded), sorted(recorded - wrapped)))
    write_if_changed(stamp, "ok\n")


def main(argv):
    if len(argv) >= 4 and argv[2] == "slots":
        gen_slots(read_table(argv[1]), argv[3])
    elif len(argv) >= 6 and argv[2] == "variant" and argv[3] in VARIANTS \
            and argv[4] in ("x86", "x64"):
        gen_variant(read_table(argv[1]), argv[3], argv[4], argv[5])
    elif len(argv) >= 5 and argv[2] == "check":
        check_recorded(read_table(argv[1]), argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

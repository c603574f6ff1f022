#!/usr/bin/env python3
"""The x86 Windows builds run on CPUs without SSE2: SSE or MMX registers may be
touched only inside the SSE2 escape scan (namespace sse2), which runs only when
cpuid reports SSE2. Exit 77 when a build is missing.

  check_x86_sse.py OBJDUMP FILE...
"""
import os
import re
import subprocess
import sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
REGISTER = re.compile(r"%x?mm[0-9]")
ALLOWED = re.compile(r"^__ZN4sse2")  # anything in namespace sse2


def main(argv):
    objdump, files = argv[1], argv[2:]
    missing = [f for f in files if not os.path.exists(f)]
    if missing:
        print("skipped: not built: " + " ".join(missing))
        return 77
    problems = []
    for path in files:
        text = subprocess.run([objdump, "-d", "--no-show-raw-insn", path], check=True,
                              capture_output=True, text=True).stdout
        function, seen, guarded = "?", set(), 0
        for line in text.splitlines():
            m = FUNCTION.match(line)
            if m:
                function = m.group(1)
            elif REGISTER.search(line):
                # A label named for a section (.gcc_except_table) marks data the
                # linker put among the code; its bytes disassemble as anything.
                if function.startswith("."):
                    continue
                if ALLOWED.match(function):
                    guarded += 1
                else:
                    seen.add(function)
        if seen:
            problems.append(f"{path}: SSE/MMX outside the SSE2 scan in {sorted(seen)}")
        if guarded == 0:
            problems.append(f"{path}: no SSE2 escape scan at all")
    for p in problems:
        print(p)
    print("ok" if not problems else f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

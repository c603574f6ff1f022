#!/usr/bin/env python3
"""Spot checks of the built DLLs' ordinals, written from the system libraries'
own export tables rather than from exports.tsv, so a wrong table row shows.

  known_ordinals.py PE_EXPORTS WIN32_BUILD_DIR WIN64_BUILD_DIR
"""
import subprocess
import sys

# folder: (ordinals that must carry these names, ordinals that must be empty, count)
KNOWN = {
    "ws2_32_vista": ({1: "accept", 19: "send", 24: "WSApSetPostRoutine", 84: "WSAPoll",
                      115: "WSAStartup", 151: "__WSAFDIsSet", 163: "getaddrinfo",
                      166: "inet_pton"}, [], 166),
    "ws2_32": ({19: "send", 24: "GetAddrInfoW", 33: "WSAConnect", 98: "getaddrinfo",
                115: "WSAStartup"}, [100] + list(range(117, 151)), 116),
    "ws2_32_xpsp1": ({19: "send", 24: "WSApSetPostRoutine", 95: "getaddrinfo",
                      115: "WSAStartup"}, [97, 98, 99, 100] + list(range(117, 151)), 113),
    "ws2_32_srv2003se": ({24: "WSApSetPostRoutine", 25: "FreeAddrInfoW", 26: "GetAddrInfoW",
                          27: "GetNameInfoW", 98: "getaddrinfo"}, [100], 116),
}


def main():
    tool, dirs = sys.argv[1], sys.argv[2:4]
    failures = 0
    for build in dirs:
        for folder, (named, empty, count) in KNOWN.items():
            dll = "%s/src-native/%s/ws2_32.dll" % (build, folder)
            out = subprocess.run([tool, dll], capture_output=True, text=True)
            if out.returncode != 0:
                print("%s: %s" % (dll, out.stderr.strip()))
                failures += 1
                continue
            lines = out.stdout.splitlines()
            exports = dict(line.split(" ", 1) for line in lines[1:])
            problems = []
            if lines[0] != "dll ws2_32.dll":
                problems.append(lines[0])
            problems += ["%d is %s, not %s" % (o, exports.get(str(o)), n)
                         for o, n in named.items() if exports.get(str(o)) != n]
            problems += ["%d is exported" % o for o in empty if str(o) in exports]
            if len(exports) != count:
                problems.append("%d exports, not %d" % (len(exports), count))
            for p in problems:
                print("%s: %s" % (dll, p))
            failures += len(problems)
    print("known ordinals: %s" % ("ok" if failures == 0 else "%d problems" % failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

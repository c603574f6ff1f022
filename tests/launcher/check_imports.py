#!/usr/bin/env python3
"""Checks that a launcher build imports only kernel32 and the C runtime:
Winsock must be loaded from the system directory at run time, never imported
(an import would resolve to the proxy beside the launcher)."""
import os
import subprocess
import sys

objdump, exe = sys.argv[1], sys.argv[2]
if not os.path.exists(exe):
    print(f"skipped: {exe} is not built")
    sys.exit(77)
out = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
dlls = sorted({line.split(":", 1)[1].strip().lower() for line in out.splitlines()
               if "DLL Name:" in line})
print("imports:", dlls)
allowed = {"kernel32.dll", "msvcrt.dll"}
extra = [d for d in dlls if d not in allowed]
if extra or "kernel32.dll" not in dlls:
    print("unexpected imports:", extra)
    sys.exit(1)

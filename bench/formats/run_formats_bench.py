#!/usr/bin/env python3
"""Peak memory and time of `recording-agent --input` to HAR and to pcapng, for
recordings of several sizes, against editcap copying the pcapng output in the
same run.

  run_formats_bench.py --agent A --make M --work DIR [--sizes 100000,1000000]

Goals: peak memory under 100 MiB and about the same at every size; pcapng
conversion within 3x editcap on its output. The raw pass-through (every line
decoded and checked, then copied) is timed against editcap too, for scale. Prints a table and whether each
goal holds; exits 1 only when a run fails.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time


def measured(command):
    """(seconds, peak resident MiB) of one run of command."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    err = process.stderr.read().decode(errors="replace")
    if process.returncode != 0:
        sys.exit(f"failed ({process.returncode}): {' '.join(command)}\n{err}")
    return seconds, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--make", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sizes", default="100000,1000000")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    editcap = shutil.which("editcap")
    rows = []
    for size in [int(s) for s in args.sizes.split(",")]:
        raw = os.path.join(args.work, f"rec{size}.raw")
        subprocess.run([args.make, str(size), raw], check=True, stdout=subprocess.DEVNULL)
        row = {"elements": size, "input MiB": os.path.getsize(raw) / 2**20}
        for fmt in ("raw", "har", "pcapng"):
            out = os.path.join(args.work, f"rec{size}.{'copy.raw' if fmt == 'raw' else fmt}")
            row[fmt + " s"], row[fmt + " MiB"] = measured(
                [args.agent, "--input", raw, "--format", fmt, "--output", out])
        if editcap:
            copy = os.path.join(args.work, f"rec{size}.copy.pcapng")
            row["editcap s"], _ = measured([editcap, os.path.join(args.work, f"rec{size}.pcapng"),
                                            copy])
            row["pcapng/editcap"] = row["pcapng s"] / max(row["editcap s"], 1e-3)
            row["raw/editcap"] = row["raw s"] / max(row["editcap s"], 1e-3)
        rows.append(row)
        for f in os.listdir(args.work):
            if f.startswith(f"rec{size}."):
                os.remove(os.path.join(args.work, f))
    keys = list(rows[0])
    print(" | ".join(keys))
    for row in rows:
        print(" | ".join(f"{row[k]:.2f}" if isinstance(row[k], float) else str(row[k]) for k in keys))
    peak = max(max(r["har MiB"], r["pcapng MiB"]) for r in rows)
    spread = max(max(r["har MiB"], r["pcapng MiB"]) for r in rows) / \
        min(min(r["har MiB"], r["pcapng MiB"]) for r in rows)
    print(f"goal: peak under 100 MiB: {'met' if peak < 100 else 'missed'} ({peak:.1f} MiB)")
    print(f"goal: the same at every size: largest/smallest peak {spread:.2f}")
    if editcap:
        worst = max(r["pcapng/editcap"] for r in rows)
        print(f"goal: pcapng within 3x editcap: {'met' if worst <= 3 else 'missed'} ({worst:.2f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

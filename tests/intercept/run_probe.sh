#!/usr/bin/env bash
# Runs the interception probe of one architecture under Wine; skipped (77)
# when that architecture's build is missing.
set -u
probe=$1
[ -f "$probe" ] || { echo "not built: $probe"; exit 77; }
cd "$(dirname "$probe")"
exec "$ORV_WINE_RUN" "$(basename "$probe")"

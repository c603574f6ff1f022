#!/usr/bin/env bash
# weft against the Java ecosystem's standard agent on a class-heavy workload
# (a generated jar of a few thousand small classes, all loaded by LoadAll):
#   (a) no agent
#   (b) libjvmpi.so + libweft.so + the boot jar, the default hook passing every
#       class through unchanged
#       (b2) the same without the boot jar: no class-loader map, so no early
#       class-load events, and the JVM keeps its class-data sharing archive
#   (c) a -javaagent whose ClassFileTransformer passes every class through
#       (c0) the same with class-data sharing off, as it is in (b): the JVM
#       turns sharing off whenever early class-load events are in use, so
#       (b)/(c0) is the cost of weft's own path against the standard agent's
# Prints the ratios (b)/(a), (b)/(c), (b2)/(c) and (b)/(c0).
#
# run_bench.sh --java J --agent libjvmpi.so --weft-dir D --boot-jar B --hook-jar H
#              --workload workload.jar --javaagent passthrough-agent.jar --classes N
#              [--runs R] [--json out.json]
set -eu
runs=10 json=
while [ $# -gt 0 ]; do
  case $1 in
    --java) java=$2 ;; --agent) agent=$2 ;; --weft-dir) weft_dir=$2 ;; --boot-jar) boot=$2 ;;
    --hook-jar) hook=$2 ;; --workload) workload=$2 ;; --javaagent) javaagent=$2 ;;
    --classes) classes=$2 ;; --runs) runs=$2 ;; --json) json=$2 ;;
    *) echo "run_bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
command -v hyperfine >/dev/null || { echo "run_bench.sh: hyperfine is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/weft-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/weft.properties" <<PROPS
com.orvane.halvard.weft.jvmpi.classpath=file:$hook
com.orvane.halvard.weft.jvmpi.classLoader=java.lang.ClassLoader:java.lang.ClassLoader:defineClass1:(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/security/ProtectionDomain;Ljava/lang/String;)Ljava/lang/Class;:0:1:2:3:4
com.orvane.halvard.weft.jvmpi.exclude=jdk.
com.orvane.halvard.weft.jvmpi.exclude=com.sun.
PROPS
[ -n "$json" ] || json=$work/results.json

# Every configuration must load all classes, and weft must really be in (b).
export LD_LIBRARY_PATH=$weft_dir
cmd_a="$java -Xshare:auto -cp $workload LoadAll $classes"
cmd_b="$java -Xshare:auto -Xbootclasspath/a:$boot -agentpath:$agent=$work/weft.properties -cp $workload LoadAll $classes"
cmd_b2="$java -Xshare:auto -agentpath:$agent=$work/weft.properties -cp $workload LoadAll $classes"
cmd_c="$java -Xshare:auto -javaagent:$javaagent -cp $workload LoadAll $classes"
cmd_c0="$java -Xshare:off -javaagent:$javaagent -cp $workload LoadAll $classes"
for c in "$cmd_a" "$cmd_b" "$cmd_b2" "$cmd_c" "$cmd_c0"; do
  out=$($c 2>/dev/null)
  case $out in
    "loaded $classes classes"*) ;;
    *) echo "run_bench.sh: workload failed: $c" >&2; $c >&2 || true; exit 1 ;;
  esac
done

# In rounds of five runs of every configuration, so that a change in the
# machine's load during the run reaches all of them alike; the ratios are of
# medians over all rounds.
rounds=$(( (runs + 4) / 5 ))
for round in $(seq "$rounds"); do
  hyperfine --style basic --warmup 1 --runs 5 --export-json "$work/round$round.json" \
    -n "a-no-agent" "$cmd_a" -n "b-weft" "$cmd_b" -n "b2-weft-no-map" "$cmd_b2" -n "c-javaagent" "$cmd_c" \
    -n "c0-javaagent-no-sharing" "$cmd_c0" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
done

python3 - "$json" "$classes" "$work"/round*.json <<'PY'
import json, statistics, sys
out, classes, rounds = sys.argv[1], sys.argv[2], sys.argv[3:]
names = ("a-no-agent", "b-weft", "b2-weft-no-map", "c-javaagent", "c0-javaagent-no-sharing")
times = {n: [] for n in names}
for path in rounds:
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
json.dump({"results": [{"command": n, "times": times[n], "median": statistics.median(times[n])} for n in names]},
          open(out, "w"), indent=1)
a, b, b2, c, c0 = (statistics.median(times[n]) for n in names)
print("classes loaded: %s; %d runs of each configuration in %d rounds" % (classes, len(times["b-weft"]), len(rounds)))
print("median wall time: (a) %.3fs  (b) %.3fs  (b2) %.3fs  (c) %.3fs  (c0) %.3fs" % (a, b, b2, c, c0))
print("ratio (b)/(a) = %.2f   weft with a pass-through hook against no agent" % (b / a))
print("ratio (b)/(c) = %.2f   weft against a pass-through -javaagent (goal: <= 1)" % (b / c))
print("ratio (b2)/(c) = %.2f  weft without the class-loader map against the -javaagent" % (b2 / c))
print("ratio (b)/(c0) = %.2f  weft against the -javaagent, class-data sharing off in both" % (b / c0))
PY

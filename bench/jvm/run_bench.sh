#!/usr/bin/env bash
# weft against the Java ecosystem's standard agent on a class-heavy workload
# (a generated jar of a few thousand small classes, all loaded by LoadAll):
#   (a) no agent
#   (b) libjvmpi.so + libweft.so + the boot jar with the default configuration
#       (as shipped: no class-loader rewrite, so no early class-load events and
#       the JVM keeps its class-data sharing), the default hook passing every
#       class through unchanged
#   (c) a -javaagent whose ClassFileTransformer passes every class through
#   (d) as (b) with the java.lang.ClassLoader rewrite asked for: early
#       class-load events, so the JVM turns class-data sharing off
# Prints the ratios (b)/(a), (b)/(c) (goal: 1.00 or less) and (d)/(c), of
# wall time and of CPU time.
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
com.orvane.halvard.weft.jvmpi.exclude=jdk.
com.orvane.halvard.weft.jvmpi.exclude=com.sun.
PROPS
cat "$work/weft.properties" - >"$work/weft-rewrite.properties" <<PROPS
com.orvane.halvard.weft.jvmpi.classLoader=java.lang.ClassLoader:java.lang.ClassLoader:defineClass1:(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/security/ProtectionDomain;Ljava/lang/String;)Ljava/lang/Class;:0:1:2:3:4
PROPS
[ -n "$json" ] || json=$work/results.json

# Every configuration must load all classes, and weft must really be in (b).
export LD_LIBRARY_PATH=$weft_dir
cmd_a="$java -Xshare:auto -cp $workload LoadAll $classes"
cmd_b="$java -Xshare:auto -Xbootclasspath/a:$boot -agentpath:$agent=$work/weft.properties -cp $workload LoadAll $classes"
cmd_c="$java -Xshare:auto -javaagent:$javaagent -cp $workload LoadAll $classes"
cmd_d="$java -Xshare:auto -Xbootclasspath/a:$boot -agentpath:$agent=$work/weft-rewrite.properties -cp $workload LoadAll $classes"
for c in "$cmd_a" "$cmd_b" "$cmd_c" "$cmd_d"; do
  out=$($c 2>/dev/null)
  case $out in
    "loaded $classes classes"*) ;;
    *) echo "run_bench.sh: workload failed: $c" >&2; $c >&2 || true; exit 1 ;;
  esac
done

# In short rounds of every configuration, so that a change in the machine's
# load during the run reaches all of them alike. Wall time is what a user
# waits; CPU time (user + system, the mean of each round) moves less with the
# load of other processes. Ratios are of medians over all runs, resp. rounds.
rounds=$(( (runs + 2) / 3 ))
for round in $(seq "$rounds"); do
  hyperfine --style basic --warmup 1 --runs 3 --export-json "$work/round$round.json" \
    -n "a-no-agent" "$cmd_a" -n "b-weft" "$cmd_b" -n "c-javaagent" "$cmd_c" \
    -n "d-weft-rewrite" "$cmd_d" >/dev/null 2>"$work/hyperfine.err" ||
    { cat "$work/hyperfine.err" >&2; exit 1; }
done

python3 - "$json" "$classes" "$work"/round*.json <<'PY'
import json, statistics, sys
out, classes, rounds = sys.argv[1], sys.argv[2], sys.argv[3:]
names = ("a-no-agent", "b-weft", "c-javaagent", "d-weft-rewrite")
times = {n: [] for n in names}
cpu = {n: [] for n in names}
for path in rounds:
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
        cpu[r["command"]].append(r["user"] + r["system"])
json.dump({"results": [{"command": n, "times": times[n], "median": statistics.median(times[n]),
                        "cpu_per_round": cpu[n], "cpu_median": statistics.median(cpu[n])} for n in names]},
          open(out, "w"), indent=1)
a, b, c, d = (statistics.median(times[n]) for n in names)
ca, cb, cc, cd = (statistics.median(cpu[n]) for n in names)
print("classes loaded: %s; %d runs of each configuration in %d rounds" % (classes, len(times["b-weft"]), len(rounds)))
print("median wall time: (a) %.3fs  (b) %.3fs  (c) %.3fs  (d) %.3fs" % (a, b, c, d))
print("median CPU time:  (a) %.3fs  (b) %.3fs  (c) %.3fs  (d) %.3fs" % (ca, cb, cc, cd))
print("                                                         wall   CPU")
print("(b)/(a) weft (default configuration) against no agent      %.2f  %.2f" % (b / a, cb / ca))
print("(b)/(c) weft (default) against a pass-through -javaagent   %.2f  %.2f  (goal: <= 1)" % (b / c, cb / cc))
print("(d)/(c) weft with the class-loader rewrite against it      %.2f  %.2f" % (d / c, cd / cc))
PY

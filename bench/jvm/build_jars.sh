#!/usr/bin/env bash
# build_jars.sh <java home> <source dir> <out dir> <class count>
#   workload.jar          LoadAll and the generated classes gen.C*
#   passthrough-agent.jar the -javaagent of the comparison
set -eu
jdk=$1 src=$2 out=$3 count=$4
rm -rf "$out" && mkdir -p "$out/gen-src" "$out/workload" "$out/agent"
python3 "$src/gen_classes.py" "$out/gen-src" "$count"
find "$out/gen-src" -name '*.java' >"$out/sources.txt"
echo "$src/java/LoadAll.java" >>"$out/sources.txt"
"$jdk/bin/javac" --release 11 -encoding UTF-8 -d "$out/workload" @"$out/sources.txt"
"$jdk/bin/jar" --create --file "$out/workload.jar" --main-class LoadAll -C "$out/workload" .
"$jdk/bin/javac" --release 11 -encoding UTF-8 -d "$out/agent" "$src/java/PassThroughAgent.java"
printf 'Premain-Class: PassThroughAgent\n' >"$out/manifest.txt"
"$jdk/bin/jar" --create --file "$out/passthrough-agent.jar" --manifest "$out/manifest.txt" -C "$out/agent" .

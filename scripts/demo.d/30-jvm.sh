#!/usr/bin/env bash
# The JVM side: the sample application runs on JDK 17 once as it is and once
# under the agent (libjvmpi.so), weft (libweft.so) and the boot jar, with the
# sample transformer on the hook's class path. The transformer visibly changes
# the application's class; weft's log shows what was instrumented: the one
# rewrite of java.lang.ClassLoader (dumped to a file) and the application's
# class passing through the hook. Uses dist/ (after scripts/build.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
dist=${ORV_DIST_DIR:-$root/dist}
java=${JAVA_HOME_17:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java
lib=$dist/linux-x86_64
jars=$dist/java
for f in "$java" "$lib/libjvmpi.so" "$lib/libweft.so" "$jars/weft-boot.jar" "$jars/weft-hook.jar" \
         "$jars/weft-sample-transformer.jar" "$jars/weft-sample-app.jar" "$dist/conf/weft-jdk17.properties"; do
  if [ ! -e "$f" ]; then
    echo "JVM demo: $f is missing (run scripts/build.sh first)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/weft-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/dump"
# The shipped JDK 17 example with absolute hook class path URLs, plus hook
# timings, a log file and a dump of the rewritten class loader.
sed -e "s|file:\.\./java/|file:$jars/|" "$dist/conf/weft-jdk17.properties" >"$work/weft.properties"
cat >>"$work/weft.properties" <<PROPS
com.orvane.halvard.weft.jvmpi.statistics=true
com.orvane.halvard.weft.jvmpi.logging.logFile=$work/weft.log
com.orvane.halvard.weft.jvmpi.dumpClasses=true
com.orvane.halvard.weft.jvmpi.dumpPath=$work/dump
PROPS

echo "--- the sample application as it is:"
echo "\$ java -jar java/weft-sample-app.jar"
"$java" -jar "$jars/weft-sample-app.jar"

echo
echo "--- the same application under the agent and weft:"
echo "\$ java -Xbootclasspath/a:java/weft-boot.jar -agentpath:linux-x86_64/libjvmpi.so=weft.properties -jar java/weft-sample-app.jar"
status=0
"$java" -Xbootclasspath/a:"$jars/weft-boot.jar" -agentpath:"$lib/libjvmpi.so=$work/weft.properties" \
  -jar "$jars/weft-sample-app.jar" || status=$?
echo "(exit status $status)"

# Each section only when it has something to show.
instrumented=$(grep -v -E -e 'time for class (java|jdk|sun|com\.sun|com\.orvane)\.' \
  -e 'could not be found!' "$work/weft.log" 2>/dev/null || true)
if [ -n "$instrumented" ]; then
  echo
  echo "--- weft's log: what was instrumented (classes of the JDK and of weft itself left out)"
  printf '%s\n' "$instrumented"
  tried=$(grep -c 'could not be found!' "$work/weft.log" || true)
  [ "$tried" -gt 0 ] &&
    echo "($tried built-in define methods of older JVMs were tried first and not found)"
fi
dumped=$(find "$work/dump" -name '*.class' -size +0 | sort)
if [ -n "$dumped" ]; then
  echo
  echo "--- the rewritten class loader, as dumped:"
  while IFS= read -r f; do
    printf '%s: %s bytes, calls %s\n' "$(basename "$f")" "$(stat -c %s "$f")" \
      "$(grep -a -o -m1 'com/orvane/halvard/weft/injector/ClassLoaderMap' "$f" | head -1)"
  done <<<"$dumped"
fi
exit $status

#!/usr/bin/env bash
# Builds the end-to-end test's jars: build_jars.sh <java home> <source dir> <out dir>
#   loader-app.jar            the application (its own URLClassLoader loads the plugin)
#   plugin.jar                Greeter and Helper, as shipped
#   recording-transformer.jar the test transformer, with the other Greeter build inside
#   paths-app.jar, paths-mod.jar  one class defined by each path (see below)
set -eu
jdk=$1 src=$2 out=$3
javac() { "$jdk/bin/javac" --release 11 -Xlint:all -Werror -encoding UTF-8 "$@"; }
jar() { "$jdk/bin/jar" "$@"; }
rm -rf "$out" && mkdir -p "$out"
cd "$out"
javac -d app.classes $(find "$src/app" -name '*.java')
jar --create --file loader-app.jar --main-class com.example.loaderapp.Main -C app.classes .
javac -d plugin.classes $(find "$src/plugin" -name '*.java')
jar --create --file plugin.jar -C plugin.classes .
javac -classpath plugin.classes -d replacement.classes "$src/replacement/com/example/plugin/Greeter.java"
javac -d transformer.classes $(find "$src/transformer" -name '*.java')
cp replacement.classes/com/example/plugin/Greeter.class transformer.classes/com/example/e2e/Greeter.replacement
jar --create --file recording-transformer.jar -C transformer.classes . -C "$src/transformer-resources" .
# paths-app.jar: one class defined by each path; the classes it defines from
# bytes are stored in it as .bin resources. paths-mod.jar: a named module.
javac -d paths-defined.classes $(find "$src/paths-defined" -name '*.java')
javac -d paths.classes $(find "$src/paths" -name '*.java')
for c in FromLookup FromArray FromBuffer; do
  cp paths-defined.classes/com/example/paths/$c.class paths.classes/com/example/paths/$c.bin
done
jar --create --file paths-app.jar --main-class com.example.paths.Main -C paths.classes .
javac -d paths-mod.classes $(find "$src/paths-module" -name '*.java')
jar --create --file paths-mod.jar -C paths-mod.classes .

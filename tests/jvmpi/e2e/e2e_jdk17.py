#!/usr/bin/env python3
"""weft on JDK 17 through the agent's tool-interface entry, end to end.

A sample application whose own URLClassLoader loads a plugin from a jar runs
once without the agent (the reference output) and then under the agent, weft,
the boot jar and a properties file, in the mode given:

  main        rewrite once, hook sees only the application's classes, the
              transformer's bytes are what the JVM defines, the map names the
              application's loader, the rewritten loader is dumped
  delegate    delegateTo=@<plugin class> puts the hook loader under the plugin loader
  no-boot-jar without the boot jar the application still runs and the agent
              says what is missing
  minimal     a properties file with only the hook, its class path and the
              define method works
  no-weft     the agent without weft on the library path: standard output is
              the program's own, one PLAT_DLOPEN line with the reason on
              standard error, and no class changed
  paths       a class defined by each path (a proxy of a package-private
              interface, Lookup.defineClass, a byte array, a direct buffer, a
              module-path class) reaches a plain ClassFileTransformer with the
              loader that really defines it and the module a -javaagent
              transformer would be told, with and without the rewrite
  quiet       with the shipped properties file, run from a folder that is not
              dist/, the programs' output, standard output and error, is
              exactly their own, and the sample transformer works
  bad-config  a table of bad properties files and misbehaving hooks: the
              program's output unchanged (with the hook's change where the
              hook can still work), one line on standard error per problem

Usage: e2e_jdk17.py MODE --java J --agent libjvmpi.so --weft-dir D --boot-jar B
       --hook-jar H --app-jar A --plugin-jar P --transformer-jar T
       --paths-app-jar PA --paths-mod-jar PM --sample-transformer-jar S --sample-app-jar SA
       --conf-dir C
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEFINE_CLASS1 = ("java.lang.ClassLoader:java.lang.ClassLoader:defineClass1:(Ljava/lang/ClassLoader;"
                 "Ljava/lang/String;[BIILjava/security/ProtectionDomain;Ljava/lang/String;)"
                 "Ljava/lang/Class;:0:1:2:3:4")
KEY = "com.orvane.halvard.weft.jvmpi."
APP_CLASSES = {"com/example/loaderapp/Main", "com/example/plugin/Greeter", "com/example/plugin/Helper"}

failures = []


def check(condition, what, detail=""):
    if not condition:
        failures.append(what + (": " + detail if detail else ""))


def run(args, cmd, env_extra=None, weft_dir=None, cwd=None):
    env = dict(os.environ)
    env.pop("QRVSWEFT_PROPS", None)
    env["LD_LIBRARY_PATH"] = args.weft_dir if weft_dir is None else weft_dir
    env.update(env_extra or {})
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def java_cmd(args, props=None, boot_jar=True):
    cmd = [args.java, "-Xshare:auto"]
    if props is not None:
        if boot_jar:
            cmd.append("-Xbootclasspath/a:" + args.boot_jar)
        cmd.append("-agentpath:%s=%s" % (args.agent, props))
    return cmd + ["-jar", args.app_jar, args.plugin_jar]


def write_props(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def hook_lines(args):
    return [KEY + "classpath=file:" + args.hook_jar, KEY + "classpath=file:" + args.transformer_jar]


def loader_of(stdout):
    m = re.search(r"^app: plugin loader (\S+)$", stdout, re.M)
    return m.group(1) if m else None


def expected_transformed(reference):
    return reference.replace("plugin says: original,", "plugin says: transformed,")


def same_output(got, expected):
    # Loader identities differ from run to run.
    strip = lambda text: re.sub(r"@[0-9a-f]+", "@<id>", text)
    return strip(got) == strip(expected)


def probes(stderr):
    return re.findall(r"^weft-e2e: probe (\S+) loader (\S+)$", stderr, re.M)


def mode_main(args, work):
    rc, reference, _ = run(args, java_cmd(args))
    check(rc == 0 and "plugin says: original, 10 items" in reference, "reference run", reference)
    dump = os.path.join(work, "dump")
    os.mkdir(dump)
    props = os.path.join(work, "weft.properties")
    write_props(props, hook_lines(args) + [
        KEY + "classLoader=" + DEFINE_CLASS1,
        KEY + "dumpClasses=true",
        KEY + "dumpPath=" + dump,
        KEY + "logging.loggingMessage=true",
    ])
    rc, out, err = run(args, java_cmd(args, props))
    check(rc == 0, "exit status 0 under the agent", "rc=%d\n%s" % (rc, err[-3000:]))
    # The transformer's bytes are what the JVM defined; nothing else changed.
    check(same_output(out, expected_transformed(reference)), "output is the reference with the transformed plugin",
          "got:\n%s\nreference:\n%s" % (out, reference))
    seen = probes(err)
    names = {name for name, _ in seen}
    check(names == APP_CLASSES, "hook receives the application's classes and none of the JDK's",
          "got %s" % sorted(names))
    check(len(seen) == len(APP_CLASSES), "each class reaches the hook once", "got %s" % seen)
    loader = loader_of(out)
    greeter = [l for n, l in seen if n == "com/example/plugin/Greeter"]
    check(loader is not None and greeter == [loader],
          "during probeClass the map names the application's own loader", "app %s, hook %s" % (loader, greeter))
    # One rewrite of java.lang.ClassLoader, dumped once: the dump holds the
    # wrapper that calls the map.
    dumped = re.findall(r"Dumping class to '([^']*java\.lang\.ClassLoader\.class)'", err)
    check(len(dumped) == 1, "java.lang.ClassLoader rewritten and dumped once", "dump lines %s" % dumped)
    path = os.path.join(dump, "java.lang.ClassLoader.class")
    data = open(path, "rb").read() if os.path.exists(path) else b""
    check(data[:4] == b"\xca\xfe\xba\xbe" and b"probe$defineClass1" in data
          and b"com/orvane/halvard/weft/injector/ClassLoaderMap" in data,
          "the dumped class loader is the rewritten one", path)
    check("Error" not in err, "no library error", err[-3000:])


def mode_delegate(args, work):
    props = os.path.join(work, "weft.properties")
    # The application's main class is excluded, so the hook loader is built
    # when the first plugin class arrives, once its loader is known.
    write_props(props, hook_lines(args) + [
        KEY + "classLoader=" + DEFINE_CLASS1,
        KEY + "delegateTo=@com.example.plugin.Greeter",
        KEY + "exclude=com.example.loaderapp.",
    ])
    rc, out, err = run(args, java_cmd(args, props))
    check(rc == 0, "exit status 0 under the agent", "rc=%d\n%s" % (rc, err[-3000:]))
    loader = loader_of(out)
    parents = re.findall(r"^weft-e2e: hook-parent (\S+)$", err, re.M)
    check(loader is not None and parents == [loader], "hook loader built under the delegate's loader",
          "plugin loader %s, hook parent %s\n%s" % (loader, parents, err[-3000:]))
    check("plugin says: transformed, 10 items" in out, "the hook still replaces the plugin", out)


def mode_no_boot_jar(args, work):
    rc, reference, _ = run(args, java_cmd(args))
    props = os.path.join(work, "weft.properties")
    write_props(props, hook_lines(args) + [KEY + "classLoader=" + DEFINE_CLASS1])
    rc, out, err = run(args, java_cmd(args, props, boot_jar=False))
    check(rc == 0, "exit status 0 without the boot jar", "rc=%d\n%s" % (rc, err[-3000:]))
    check(same_output(out, expected_transformed(reference)), "the application runs as if there were no map",
          "got:\n%s\nreference:\n%s" % (out, reference))
    check(re.search(r"jvmpi: com/orvane/halvard/weft/injector/ClassLoaderMap is not on the boot class path.*"
                    r"-Xbootclasspath/a.*java\.lang\.ClassLoader is left unchanged", err) is not None,
          "the message says what is missing", err[-3000:])


def mode_minimal(args, work):
    rc, reference, _ = run(args, java_cmd(args))
    props = os.path.join(work, "weft.properties")
    write_props(props, [
        "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook=com.orvane.halvard.weft.injector.JVMPIClassLoadHook",
    ] + hook_lines(args) + [KEY + "classLoader=" + DEFINE_CLASS1])
    rc, out, err = run(args, java_cmd(args, props))
    check(rc == 0, "exit status 0 with the minimal properties", "rc=%d\n%s" % (rc, err[-3000:]))
    check(same_output(out, expected_transformed(reference)), "minimal properties: transformed plugin, output otherwise unchanged",
          "got:\n%s\nreference:\n%s" % (out, reference))
    check({n for n, _ in probes(err)} == APP_CLASSES, "minimal properties: only the application's classes",
          "got %s" % sorted({n for n, _ in probes(err)}))


def mode_no_weft(args, work):
    rc, reference, _ = run(args, java_cmd(args))
    props = os.path.join(work, "weft.properties")
    write_props(props, hook_lines(args) + [KEY + "classLoader=" + DEFINE_CLASS1])
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    rc, out, err = run(args, java_cmd(args, props), weft_dir=empty)
    check(rc == 0, "exit status 0 without weft", "rc=%d\n%s" % (rc, err[-3000:]))
    # Byte for byte but for the loaders' identity hashes, which differ from run to run.
    check(same_output(out, reference), "standard output is the program's own",
          "got:\n%s\nreference:\n%s" % (out, reference))
    check(err == "jvmpi: ERROR: PLAT_DLOPEN for library libweft.so (libweft.so: cannot open shared object file: "
                 "No such file or directory); the program runs without weft.\n",
          "one PLAT_DLOPEN line with the reason on standard error", err[-3000:])


def paths_cmd(args, agent_option=None, boot_jar=True, extra=()):
    cmd = [args.java, "-Xshare:auto"] + list(extra)
    if agent_option is not None:
        if boot_jar:
            cmd.append("-Xbootclasspath/a:" + args.boot_jar)
        cmd.append("-agentpath:" + args.agent + agent_option)
    return cmd + ["--module-path", args.paths_mod_jar, "--add-modules", "example.mod",
                  "-cp", args.paths_app_jar, "com.example.paths.Main"]


PATH_CLASSES = {"com/example/paths/FromLookup", "com/example/paths/FromArray", "com/example/paths/FromBuffer",
                "com/example/mod/ModClass"}


def mode_paths(args, work):
    rc, reference, _ = run(args, paths_cmd(args))
    check(rc == 0 and "paths: done" in reference, "reference run", reference)
    for label, extra in (("no rewrite", []), ("rewrite", [KEY + "classLoader=" + DEFINE_CLASS1])):
        props = os.path.join(work, "paths-%d.properties" % len(extra))
        write_props(props, hook_lines(args) + extra)
        rc, out, err = run(args, paths_cmd(args, "=" + props))
        check(rc == 0, label + ": exit status 0", "rc=%d\n%s" % (rc, err[-3000:]))
        check(same_output(out, reference), label + ": output unchanged", "got:\n%s\nreference:\n%s" % (out, reference))
        defined = dict(re.findall(r"^paths: (\S+) loader (\S+)$", out, re.M))
        proxies = [n for n in defined if "$Proxy" in n]
        check(set(defined) - set(proxies) == PATH_CLASSES and len(proxies) == 1
              and proxies[0].startswith("com/example/paths/"), label + ": every path reported", "got %s" % defined)
        seen = {}
        for name, loader in probes(err):
            seen.setdefault(name, []).append(loader)
        for name, loader in defined.items():
            check(seen.get(name) == [loader], label + ": " + name + " reaches the transformer once with its loader",
                  "defined by %s, transformer saw %s" % (loader, seen.get(name)))
        # The module a -javaagent transformer is told: the named module for
        # the module-path class, the loader's unnamed module for the others.
        modules = dict(re.findall(r"^weft-e2e: module (\S+) (\S+)$", err, re.M))
        for name in defined:
            want = "example.mod" if name == "com/example/mod/ModClass" else "unnamed"
            check(modules.get(name) == want, label + ": " + name + " comes with its module",
                  "want %s, got %s" % (want, modules.get(name)))
        check("WEFT" not in err and "jvmpi:" not in err, label + ": nothing from weft or the agent", err[-3000:])


def dist_like(args, work):
    """A folder laid out as dist/ (java/ and conf/ side by side) holding the shipped properties file."""
    dist = os.path.join(work, "dist")
    os.makedirs(os.path.join(dist, "java"))
    os.makedirs(os.path.join(dist, "conf"))
    for jar, name in ((args.boot_jar, "weft-boot.jar"), (args.hook_jar, "weft-hook.jar"),
                      (args.sample_transformer_jar, "weft-sample-transformer.jar"),
                      (args.sample_app_jar, "weft-sample-app.jar")):
        shutil.copy(jar, os.path.join(dist, "java", name))
    shutil.copy(os.path.join(args.conf_dir, "weft-jdk17.properties"), os.path.join(dist, "conf"))
    return dist


def mode_quiet(args, work):
    dist = dist_like(args, work)
    shipped = os.path.join(dist, "conf", "weft-jdk17.properties")
    # Not dist/: the shipped file's class path must not depend on where the program runs.
    elsewhere = os.path.join(work, "elsewhere")
    os.mkdir(elsewhere)
    for label, plain, under in (
            ("loader application", java_cmd(args), java_cmd(args, shipped)),
            ("paths application", paths_cmd(args), paths_cmd(args, "=" + shipped))):
        rc0, out0, err0 = run(args, plain, cwd=elsewhere)
        rc, out, err = run(args, under, cwd=elsewhere)
        check(rc == rc0 == 0, label + ": exit status 0", "rc=%d/%d\n%s" % (rc0, rc, err[-3000:]))
        check(same_output(out, out0), label + ": standard output is the program's own", "got:\n%s\nown:\n%s" % (out, out0))
        check(err == err0, label + ": standard error is the program's own", "got:\n%s\nown:\n%s" % (err, err0))
    # The hook works with the shipped file from any working directory, the
    # file named by an absolute or a relative path: the sample transformer
    # changes the sample application's greeting.
    app = os.path.join(dist, "java", "weft-sample-app.jar")
    for label, cwd, option in (("absolute path, another folder", elsewhere, shipped),
                               ("absolute path, dist/", dist, shipped),
                               ("relative path, dist/java/", os.path.join(dist, "java"),
                                os.path.join("..", "conf", "weft-jdk17.properties"))):
        cmd = [args.java, "-Xshare:auto", "-Xbootclasspath/a:" + os.path.join(dist, "java", "weft-boot.jar"),
               "-agentpath:%s=%s" % (args.agent, option), "-jar", app]
        rc, out, err = run(args, cmd, cwd=cwd)
        check(rc == 0 and "transformed under weft by GreetingTransformer" in out,
              "shipped file, " + label + ": the sample transformer runs", "rc=%d\n%s\n%s" % (rc, out, err[-3000:]))
        check(err == "", "shipped file, " + label + ": nothing on standard error", err[-3000:])


def problem_lines(err):
    """Lines on standard error that are not the test transformer's own."""
    return [l for l in err.splitlines() if not l.startswith("weft-e2e: ")]


def mode_bad_config(args, work):
    """Each bad configuration or misbehaving hook: exactly the expected lines on
    standard error (one per problem; a repeated hook failure adds its count at
    the end), standard output unchanged, and the hook still working where it can."""
    rc, reference, _ = run(args, java_cmd(args))
    transformed = expected_transformed(reference)

    def props(name, lines):
        path = os.path.join(work, name)
        write_props(path, lines)
        return "=" + path

    missing = os.path.join(work, "missing.properties")
    hook = hook_lines(args)
    misbehaving = props("misbehaving.properties", [
        "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook=com.example.e2e.MisbehavingHook"] + hook)
    err_ = "WEFT: Error: "
    line3 = r"WEFT: Error: \S*%s:3: "  # the properties file and line
    default_hook = r"The hook class com\.orvane\.halvard\.weft\.injector\.JVMPIClassLoadHook"
    bad_hook = err_ + r"The hook com\.example\.e2e\.MisbehavingHook "
    # label, agent option, further JVM options, the lines on standard error (regular expressions), output
    cases = [
        ("missing file", "=" + missing, [],
         [err_ + r"Cannot open config file '%s' \(No such file or directory\); the file is ignored and the hook "
          r"is off\.$" % re.escape(missing)], reference),
        ("a folder as the file", "=" + work, [],
         [err_ + r"Cannot read config file '%s' \(it is a folder\); the file is ignored and the hook is off\.$"
          % re.escape(work)],
         reference),
        ("no option text", "", [],
         [err_ + default_hook + r" is not on the hook class path \(no com\.orvane\.halvard\.weft\.jvmpi\.classpath "
          r"is configured\); the hook is off\.$"], reference),
        ("not a properties file", props("random.properties", ["just some text", "from = elsewhere"]), [],
         [err_ + r"Config file '\S*random\.properties' holds no weft key \(com\.orvane\.halvard\.weft\.\*\); it is "
          r"ignored and the hook is off\.$"], reference),
        ("hook class path without the hook", props("no-hook.properties", [KEY + "classpath=file:" + args.transformer_jar]),
         [], [err_ + default_hook + r" is not on the hook class path \(file:%s\); the hook is off\.$"
              % re.escape(args.transformer_jar)], reference),
        ("missing jar", props("missing-jar.properties", hook + [KEY + "classpath=file:/no/such.jar"]), [],
         [line3 % "missing-jar.properties" + re.escape(KEY) + r"classpath=file:/no/such\.jar: /no/such\.jar does not "
          r"exist \(No such file or directory\); the hook cannot load classes from it\.$"], transformed),
        ("URL Java refuses", props("bad-url.properties", hook + [KEY + "classpath=nosuch:/x"]), [],
         [err_ + r"The class path entry nosuch:/x is not a URL Java accepts \(java\.net\.MalformedURLException: "
          r"unknown protocol: nosuch\); the entry is left out\.$"], transformed),
        ("not a URL", props("no-url.properties", hook + [KEY + "classpath=/opt/hook.jar"]), [],
         [line3 % "no-url.properties" + re.escape(KEY) + r"classpath=/opt/hook\.jar is not a URL \(write "
          r"file:/opt/hook\.jar for a jar or a folder\); the entry is ignored\.$"], transformed),
        ("bad escape", props("escape.properties", hook + [KEY + "dumpPath=C:\\users\\me"]), [],
         [line3 % "escape.properties" + r"invalid Unicode escape \\users \(a Windows path needs \\\\ or /\); the "
          r"line is ignored\.$"], transformed),
        ("malformed classLoader", props("loader.properties", hook + [KEY + "classLoader=java.lang.ClassLoader:x"]), [],
         [line3 % "loader.properties" + re.escape(KEY) + r"classLoader: it has 2 fields where 9 are needed \(.*\); "
          r"this entry is ignored, the others apply\.$"], transformed),
        ("boolean neither true nor false", props("bool.properties", hook + [KEY + "statistics=yes please"]), [],
         [line3 % "bool.properties" + re.escape(KEY) + r"statistics=yes is not true or false; it is taken as "
          r"false\.$"], transformed),
        ("classLoader entry that matches nothing",
         props("no-match.properties", hook + [KEY + "classLoader=" + DEFINE_CLASS1.replace("defineClass1", "defineClass9")]),
         [], [err_ + r"No com\.orvane\.halvard\.weft\.jvmpi\.classLoader entry matches a define method that class "
              r"java/lang/ClassLoader calls \(the first names java/lang/ClassLoader\.defineClass9\(.*\); the class is "
              r"left unchanged\.$"], transformed),
        ("rewrite with sharing required", props("share.properties", hook + [KEY + "classLoader=" + DEFINE_CLASS1]),
         ["-Xshare:on"], [r"jvmpi: -Xshare:on requires class-data sharing, which the class-loader rewrite's early "
                          r"class-load events switch off; weft runs without the rewrite \(java\.lang\.ClassLoader is "
                          r"left unchanged\)$"], transformed),
        ("hook returns null", misbehaving, ["-Dweft.e2e.hook=null"], [], reference),
        ("hook throws on every class", misbehaving, ["-Dweft.e2e.hook=throw"],
         [bad_hook + r"threw java\.lang\.IllegalStateException on class (\S+) \(java\.lang\.IllegalStateException: "
          r"misbehaving on \1\); the class is left unchanged, further java\.lang\.IllegalStateException are "
          r"counted\.$",
          bad_hook + r"threw java\.lang\.IllegalStateException: [2-9] times in all\.$"], reference),
        ("hook returns no class file", misbehaving, ["-Dweft.e2e.hook=garbage"],
         [bad_hook + r"returned bytes that are not a class file for class \S+; the class is left unchanged, further "
          r"such results are counted\.$",
          bad_hook + r"returned bytes that are not a class file: [2-9] times in all\.$"], reference),
        ("hook returns a class of another name", misbehaving, ["-Dweft.e2e.hook=rename"],
         [bad_hook + r"returned a class of another name for class com\.example\.plugin\.Greeter; the class is left "
          r"unchanged, further such results are counted\.$"], reference),
    ]
    for label, option, extra, expected, output in cases:
        cmd = [args.java, "-Xshare:auto"] + extra + ["-Xbootclasspath/a:" + args.boot_jar,
                                                     "-agentpath:" + args.agent + option,
                                                     "-jar", args.app_jar, args.plugin_jar]
        rc, out, err = run(args, cmd)
        check(rc == 0, label + ": exit status 0", "rc=%d\n%s" % (rc, err[-3000:]))
        check(same_output(out, output), label + ": standard output is the program's own"
              + (" with the hook's change" if output is transformed else ""),
              "got:\n%s\nexpected:\n%s" % (out, output))
        lines = problem_lines(err)
        check(len(lines) == len(expected) and all(re.match(e, l) for e, l in zip(expected, lines)),
              label + ": the expected line(s) on standard error",
              "got:\n%s\nexpected:\n%s" % ("\n".join(lines), "\n".join(expected)))


MODES = {"main": mode_main, "delegate": mode_delegate, "no-boot-jar": mode_no_boot_jar, "minimal": mode_minimal,
         "no-weft": mode_no_weft, "paths": mode_paths, "quiet": mode_quiet, "bad-config": mode_bad_config}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=sorted(MODES))
    for name in ("java", "agent", "weft-dir", "boot-jar", "hook-jar", "app-jar", "plugin-jar", "transformer-jar",
                 "paths-app-jar", "paths-mod-jar", "sample-transformer-jar", "sample-app-jar", "conf-dir"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="jvmpi-e2e-")
    try:
        MODES[args.mode](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    print("%s: %s" % (args.mode, "ok" if not failures else "%d failure(s)" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

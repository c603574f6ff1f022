#!/usr/bin/env python3
"""A class loader of the application, rewritten by weft under the agent on
JDK 17 with the verifier on: it loads, verifies and runs, and its define call
reports the defining loader (the hook's transformer sees it).

Usage: e2e_verified_loader.py --java J --agent libjvmpi.so --weft-dir D
       --boot-jar B --hook-jar H --echo-jar E --app-classes C --loader-classes L --payload P
"""
import argparse
import os
import subprocess
import sys
import tempfile

KEY = "com.orvane.halvard.weft.jvmpi."
DEFINE = "(Ljava/lang/String;[BII)Ljava/lang/Class;"

ap = argparse.ArgumentParser()
for name in ("java", "agent", "weft-dir", "boot-jar", "hook-jar", "echo-jar", "app-classes",
             "loader-classes", "payload"):
    ap.add_argument("--" + name, required=True)
args = ap.parse_args()

with tempfile.TemporaryDirectory() as tmp:
    props = os.path.join(tmp, "weft.properties")
    with open(props, "w") as f:
        f.write(KEY + "classpath=file:" + args.hook_jar + "\n")
        f.write(KEY + "classpath=file:" + args.echo_jar + "\n")
        f.write(KEY + "classLoader=weftcf.PlainLoader:weftcf.PlainLoader:defineClass:" + DEFINE + ":0:1:2:3:4\n")
        f.write(KEY + "logging.loggingMessage=true\n")
    env = dict(os.environ)
    env.pop("QRVSWEFT_PROPS", None)
    env["LD_LIBRARY_PATH"] = args.weft_dir
    cmd = [args.java, "-Xbootclasspath/a:" + args.boot_jar, "-agentpath:%s=%s" % (args.agent, props),
           "-cp", args.app_classes + os.pathsep + args.loader_classes,
           "weftcfe2e.Main", "weftcf.PlainLoader", args.payload]
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = p.stdout.decode("utf-8", "replace")
    err = p.stderr.decode("utf-8", "replace")
    failures = []
    if p.returncode != 0:
        failures.append("exit status %d" % p.returncode)
    if "defined weftcf.Payload says payload" not in out:
        failures.append("payload not defined and run")
    if "Instrumenting class weftcf/PlainLoader..." not in out + err:
        failures.append("loader not instrumented")
    if "echo weftcf/Payload loader=weftcf.PlainLoader" not in out:
        failures.append("the define call did not report its loader")
    if "VerifyError" in out + err:
        failures.append("verification failed")
    if failures:
        print("FAILED: " + "; ".join(failures))
        print("--- command: " + " ".join(cmd))
        print("--- stdout:\n" + out)
        print("--- stderr:\n" + err)
        sys.exit(1)
    print("OK")

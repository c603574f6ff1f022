"""Running one Windows program under the test run's Wine prefix, the way the
Wine tests compare a plain run with a recorded one: its exit status and its
output as text."""
import os
import re
import subprocess
import sys

SKIP = 77
# The shared wineserver writes its object dumps to the stream of whichever
# Wine process started it: not the program's output.
WINESERVER_DUMP = re.compile(r"^0x[0-9a-f]+:\d+: [^\n]*\n", re.M)


def run_windows(argv, cwd=None, env=None, timeout=120):
    """Runs argv under Wine with no DLL override but those in env; returns
    (exit status, stdout, stderr) as text with Windows line ends folded."""
    full_env = dict(os.environ)
    full_env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    full_env.update(env or {})
    p = subprocess.run([os.environ["ORV_WINE_RUN"], *argv], cwd=cwd, capture_output=True,
                       env=full_env, timeout=timeout)
    text = lambda b: b.decode("latin-1").replace("\r\n", "\n")
    return p.returncode, text(p.stdout), WINESERVER_DUMP.sub("", text(p.stderr))


def skip_unless_runnable(result):
    """Ends the test as skipped when the first run shows that this machine
    cannot run the program's architecture."""
    if result[0] == 1359 % 256 or "Exec format error" in result[2]:
        print("this machine cannot run the program's architecture")
        sys.exit(SKIP)


def proxy_env(agent_port, env=None):
    """env (this process's when None) with what the proxy ws2_32.dll beside a
    program needs: the agent's address and port, and the DLL beside the
    program first (Wine prefers its builtin ws2_32)."""
    env = dict(os.environ if env is None else env)
    env["ORVANE_QUILLON_LMK_SOCKET_AGENT_IP_ADDRESS"] = "127.0.0.1"
    env["ORVANE_QUILLON_LMK_SOCKET_AGENT_PORT_NUMBER"] = str(agent_port)
    overrides = env.get("WINEDLLOVERRIDES", "")
    env["WINEDLLOVERRIDES"] = (overrides + ";" if overrides else "") + "ws2_32=n,b"
    return env

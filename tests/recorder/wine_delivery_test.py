#!/usr/bin/env python3
"""A multi-threaded Windows program (bulk-sender.exe) recorded under Wine with
`launcher --inject`, in one delivery form (background or stream), against an
agent that answers, is absent, is paused and then resumed, is killed during
the run, or reads slowly:
  - the program's results are its own and its run stays within its unrecorded
    time plus the exit's wait (with a margin for a loaded machine);
  - an agent that answers, or is paused and then resumed, gets every element
    once;
  - the count in the one delivery message is what the agent did not get.

  wine_delivery_test.py WIN_BUILD_DIR FORM
"""
import os
import re
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bench", "proxy"))
from whole_run import Agent, WholeRun, closed_port, sends_of  # noqa: E402

build, form = sys.argv[1], sys.argv[2]
THREADS, SENDS, SIZE = 8, 400, 200
EXIT_WAIT = 2.0
failures = []


def lost_in(err):
    """The recorder's counts, and one for each failure of the launcher's own
    (its "exit" element goes on its own thread, one message per element)."""
    counts = [int(n) for n in re.findall(r"(\d+) elements? not delivered", err)]
    launcher = err.count("Recorder (Launcher):\n\tconnect() returned") + \
        err.count("Recorder (Launcher):\n\tsend() returned")
    return sum(counts) + launcher


def messages(err):
    return err.count("Orvane Quillon Loadmark Socket Extension Recorder (Wrapper):")


runner = WholeRun(build)
try:
    runner.run(None, 0, 1, 1, SIZE)  # the first run of a prefix pays its set-up
    plain, code, _ = runner.run(None, 0, THREADS, SENDS, SIZE)
    if code != 0:
        sys.exit(f"unrecorded run ended with {code}")
    bound = plain * 1.5 + EXIT_WAIT + 10

    def case(name, agent, port, env=None, during=None):
        timer = threading.Timer(*during) if during else None
        if timer:
            timer.start()
        took, code, err = runner.run(form, port, THREADS, SENDS, SIZE, env)
        if timer:
            timer.join()
        lines, partial = agent.stop() if agent else ([], 0)
        texts = [t for _, t in lines]
        if code != 0:
            failures.append(f"{name}: the program ended with {code}: {err[-800:]}")
        if len(set(texts)) != len(texts):
            failures.append(f"{name}: {len(texts) - len(set(texts))} elements arrived twice")
        print(f"{form} / {name}: {took:.1f} s (unrecorded {plain:.1f} s), "
              f"{len(texts)} elements delivered, {lost_in(err)} reported lost, "
              f"{messages(err)} message(s)")
        return took, texts, err

    # Every element, however long one connection per element takes under
    # Wine: the exit may wait for them here.
    patient = {"ORVANE_QUILLON_LMK_SOCKET_AGENT_EXIT_WAIT_MS": "120000"}
    agent = Agent()
    took, texts, err = case("agent up", agent, agent.port, patient)
    total = len(texts)
    if len(sends_of([(0, t) for t in texts])) != THREADS * SENDS or messages(err) != 0:
        failures.append(f"agent up: {len(texts)} elements and messages {err!r}")

    took, texts, err = case("agent absent", None, closed_port())
    if took > bound:
        failures.append(f"agent absent: the run took {took:.1f} s, bound {bound:.1f} s")
    if messages(err) != 1 or lost_in(err) != total:
        failures.append(f"agent absent: want one message counting {total}, got {err!r}")

    # Paused before the program starts and resumed only after the time its
    # whole run takes, so that it ends during the pause; the exit may wait
    # long enough for the agent here.
    agent = Agent()
    agent.proc.send_signal(signal.SIGSTOP)
    took, texts, err = case("agent paused then resumed", agent, agent.port,
                            patient, (plain + 3.0, agent.proc.send_signal, [signal.SIGCONT]))
    if len(texts) != total or lost_in(err) != 0:
        failures.append(f"paused agent: {len(texts)} of {total} elements, {err!r}")

    agent = Agent()
    took, texts, err = case("agent killed", agent, agent.port, None,
                            (1.0, agent.proc.kill))
    if took > bound:
        failures.append(f"agent killed: the run took {took:.1f} s, bound {bound:.1f} s")
    if messages(err) > 2 or len(texts) + lost_in(err) > total:
        failures.append(f"agent killed: {len(texts)} delivered, {err!r}")

    agent = Agent(slow=0.02)
    took, texts, err = case("agent slow", agent, agent.port)
    if took > bound:
        failures.append(f"agent slow: the run took {took:.1f} s, bound {bound:.1f} s")
    if len(texts) + lost_in(err) != total:
        failures.append(f"agent slow: {len(texts)} delivered + {lost_in(err)} reported lost "
                        f"!= {total}: {err!r}")
finally:
    runner.close()

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)

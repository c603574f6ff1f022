/*
 * SIGINT or SIGTERM sets a flag that stopRequested polls.
 */
#include "agent_stop.h"

#include <signal.h>

namespace {

volatile sig_atomic_t requested = 0;

void onSignal(int sig) {
    requested = 1;
    // A second signal then takes the default action and ends the process.
    signal(sig, SIG_DFL);
}

}  // namespace

void installStopSignals() {
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
}

bool stopRequested() { return requested != 0; }

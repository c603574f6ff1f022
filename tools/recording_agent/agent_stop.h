// SIGINT and SIGTERM (Ctrl+C on Windows) ask the agent to stop: the serving
// loop sees the request within one wait and ends as after --count, so whole-
// recording outputs are still written. A second signal ends it at once.
#pragma once

void installStopSignals();
bool stopRequested();

// The way in through the tool interface's ClassFileLoadHook on current JVMs
// (what it adds to the profiler interface's hook: AgentJvmti.cpp).
#pragma once
#include <jni.h>

// Agent_OnLoad's part after initialize: the class-file load hook. Kept out of
// AgentEntry.cpp because the tool-interface header declares Agent_OnLoad for
// export itself, which would give the x86 build a second, differently
// decorated export name.
void startWithToolInterface(JavaVM* vm);

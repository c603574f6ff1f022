// jvmpi: the agent that the JVM loads at start-up. It loads weft by file name,
// binds its entry points, initialises it with the agent's option text and
// passes every class file the JVM is about to define through weftProcessClass.
//
// This unit is the way in through the profiler interface (version 1): its
// class-load hook. The tool interface's way in is AgentJvmti; both share
// WeftBinding, and AgentEntry holds the exported entries that start them.
#pragma once
#include "JvmpiInterface.h"
#include "WeftBinding.h"

// JVM_OnLoad's part after initialize: the profiler interface's class-load
// hook. A JVM without that interface leaves the agent inert.
void startWithProfilerInterface(JavaVM* vm);

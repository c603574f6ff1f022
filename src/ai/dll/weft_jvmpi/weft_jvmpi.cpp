// The profiler-interface way in and its class-load-hook handler. See
// weft_jvmpi.h.
#include "weft_jvmpi.h"

// Bits the JVM may add to event_type for requested events.
static const jint JVMPI_REQUESTED_EVENT = (jint)0x10000000;

// Written in JVM_OnLoad before any event is enabled; read-only afterwards.
static JVMPI_Interface* jvmpi_interface = NULL;

static void disableClassLoadHook(void) {
    jvmpi_interface->DisableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, NULL);
}

static void* allocateWithMallocF(void* context, unsigned int size) {
    JVMPI_Event* event = (JVMPI_Event*)context;
    return event->u.class_load_hook.malloc_f(size);
}

static void notifyEvent(JVMPI_Event* event) {
    // Only the class-load hook is passed on: event type 2000 is enabled too
    // and must not be read as one.
    if ((event->event_type & ~JVMPI_REQUESTED_EVENT) != JVMPI_EVENT_CLASS_LOAD_HOOK) {
        return;
    }
    unsigned char* newBytes = NULL;
    jint newLen = 0;
    PROBE_BOOL stop = handleClassBytes(event->env_id, NULL, event->u.class_load_hook.class_data,
                                       event->u.class_load_hook.class_data_len, allocateWithMallocF,
                                       event, &newBytes, &newLen);
    event->u.class_load_hook.new_class_data = newBytes;
    event->u.class_load_hook.new_class_data_len = newLen;
    if (stop) {
        disableClassLoadHook();
    }
}

void startWithProfilerInterface(JavaVM* vm) {
    void* iface = NULL;
    if (vm->GetEnv(&iface, JVMPI_VERSION_1) != 0 || iface == NULL) {
        return;
    }
    jvmpi_interface = (JVMPI_Interface*)iface;
    jvmpi_interface->NotifyEvent = notifyEvent;
    jvmpi_interface->EnableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, NULL);
    jvmpi_interface->EnableEvent(JVMPI_EVENT_UNDOCUMENTED_2000, NULL);
}

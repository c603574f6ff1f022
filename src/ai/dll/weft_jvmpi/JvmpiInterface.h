// The small part of the JVM Profiler Interface (version 1) that the agent
// uses: the interface table the JVM hands out through GetEnv, and the event
// record with the class-load-hook members. No JVM header ships these any more,
// so they are declared here with the interface's published layout: the
// record's union starts after event_type and env_id, and the table's entries
// are plain (default calling convention) function pointers in this order.
#pragma once
#include <stddef.h>
#include <jni.h>

#define JVMPI_VERSION_1 ((jint)0x10000001)
#define JVMPI_EVENT_CLASS_LOAD_HOOK ((jint)35)
// Enabled after the hook as the agent always did; its meaning is unknown and
// the handler never passes such an event on.
#define JVMPI_EVENT_UNDOCUMENTED_2000 ((jint)2000)

struct JvmpiOpaque;
typedef struct JvmpiOpaque* JVMPI_RawMonitor;
typedef struct JvmpiOpaque* jobjectID;
typedef struct JvmpiOpaque JVMPI_CallTrace;

typedef struct JVMPI_Event {
    jint event_type;
    JNIEnv* env_id;
    union {
        struct {
            unsigned char* class_data;
            jint class_data_len;
            unsigned char* new_class_data;
            jint new_class_data_len;
            void* (*malloc_f)(unsigned int);
        } class_load_hook;
        // Other events' members are never read. Their largest, the class-load
        // event's ten members, takes at most 80 bytes; this keeps the union
        // at least that large on both address sizes.
        jlong reserved_[10];
    } u;
} JVMPI_Event;

typedef struct JVMPI_Interface {
    jint version;
    void (*NotifyEvent)(JVMPI_Event* event);
    jint (*EnableEvent)(jint event_type, void* arg);
    jint (*DisableEvent)(jint event_type, void* arg);
    jint (*RequestEvent)(jint event_type, void* arg);
    void (*GetCallTrace)(JVMPI_CallTrace* trace, jint depth);
    void (*ProfilerExit)(jint exit_code);
    JVMPI_RawMonitor (*RawMonitorCreate)(char* lock_name);
    void (*RawMonitorEnter)(JVMPI_RawMonitor lock_id);
    void (*RawMonitorExit)(JVMPI_RawMonitor lock_id);
    void (*RawMonitorWait)(JVMPI_RawMonitor lock_id, jlong ms);
    void (*RawMonitorNotifyAll)(JVMPI_RawMonitor lock_id);
    void (*RawMonitorDestroy)(JVMPI_RawMonitor lock_id);
    jlong (*GetCurrentThreadCpuTime)(void);
    void (*SuspendThread)(JNIEnv* env);
    void (*ResumeThread)(JNIEnv* env);
    jint (*GetThreadStatus)(JNIEnv* env);
    jboolean (*ThreadHasRun)(JNIEnv* env);
    jint (*CreateSystemThread)(char* name, jint priority, void (*f)(void*));
    void (*SetThreadLocalStorage)(JNIEnv* env_id, void* ptr);
    void* (*GetThreadLocalStorage)(JNIEnv* env_id);
    void (*DisableGC)(void);
    void (*EnableGC)(void);
    void (*RunGC)(void);
    jobjectID (*GetThreadObject)(JNIEnv* env);
    jobjectID (*GetMethodClass)(jmethodID mid);
    jobject (*jobjectID2jobject)(jobjectID jid);
    jobjectID (*jobject2jobjectID)(jobject jobj);
    void (*SuspendThreadList)(jint reqCount, JNIEnv** reqList, jint* results);
    void (*ResumeThreadList)(jint reqCount, JNIEnv** reqList, jint* results);
} JVMPI_Interface;

// The layout the JVM relies on: pointers and jints packed in declaration
// order, 32-bit addresses on x86 Windows, 64-bit on Linux.
#define JVMPI_P sizeof(void*)
static_assert(offsetof(JVMPI_Event, env_id) == JVMPI_P, "env_id follows event_type");
static_assert(offsetof(JVMPI_Event, u) == 2 * JVMPI_P, "union follows env_id");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.class_data_len) == 3 * JVMPI_P, "hook layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.new_class_data) == 4 * JVMPI_P, "hook layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.new_class_data_len) == 5 * JVMPI_P, "hook layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.malloc_f) == 6 * JVMPI_P, "hook layout");
static_assert(offsetof(JVMPI_Interface, NotifyEvent) == JVMPI_P, "table layout");
static_assert(offsetof(JVMPI_Interface, EnableEvent) == 2 * JVMPI_P, "table layout");
static_assert(offsetof(JVMPI_Interface, DisableEvent) == 3 * JVMPI_P, "table layout");
static_assert(sizeof(JVMPI_Interface) == 30 * JVMPI_P, "table size");
#undef JVMPI_P

// Configuration of weft: one global record, `config`, built once by
// weftInitialize from built-in defaults and a Java-style properties file
// (named by the agent's option text or by QRVSWEFT_PROPS), read-only afterwards.
//
// All texts are C-heap strings owned by the record; freeConfig releases them
// and puts the record back to its initial values.
#pragma once
#include "WeftInterface.h"

typedef struct Filter {
    char* filterString;   // class-name prefix, slash form
    int filterLength;
    PROBE_BOOL isInclude;
} Filter;

// Local-variable slots of a defineClass method's arguments.
typedef struct ParameterIndex {
    PROBE_USHORT classLoader;
    PROBE_USHORT className;
    PROBE_USHORT byteArray;
    PROBE_USHORT offset;
    PROBE_USHORT length;
} ParameterIndex;

typedef struct DefineClassMethod {
    char* fromClassName;  // slash form
    PROBE_ULONG fromClassNameLength;
    char* toClassName;    // slash form
    char* methodName;
    char* methodDescriptor;
    ParameterIndex parameterIndex;
} DefineClassMethod;

// Values of Config.delegateTo: the parent of the hook class loader.
enum {
    DELEGATE_TO_BOOT = 0,
    DELEGATE_TO_EXTENSION = 1,
    DELEGATE_TO_SYSTEM = 2,
    DELEGATE_TO_CLASS = 3
};

typedef struct Config {
    char* hookClassName;
    int classPathCount;
    char** classPaths;
    int filterCount;
    Filter* filters;
    PROBE_BOOL instrumentDefineClass;
    int delegateTo;
    char* delegateToClassName;
    PROBE_BOOL includeInterfaces;
    PROBE_BOOL statistics;
    PROBE_BOOL loggingEntryExit;
    PROBE_BOOL loggingException;
    PROBE_BOOL loggingMessage;
    PROBE_BOOL loggingText;
    char* logFileName;
    PROBE_BOOL dumpClasses;
    char* dumpPath;
    int classLoaderMethodCount;
    DefineClassMethod* classLoaderMethods;
    int proxyMethodCount;
    DefineClassMethod* proxyMethods;
    // Set when the named properties file could not be used: the hook is then
    // never built (without the file it has no class path to come from).
    PROBE_BOOL hookOff;
} Config;

extern Config config;
// True once the properties file has been opened, and in any case once
// weftInitialize has returned. The configuration hands the logging keys and
// this flag to the log (logSetFlags) whenever they may have changed.
extern PROBE_BOOL configRead;

// The built-in define methods lead config.classLoaderMethods and
// config.proxyMethods; the properties file's entries follow them.
extern const int BUILT_IN_CLASS_LOADER_METHODS;
extern const int BUILT_IN_PROXY_METHODS;

// Whether the properties file asks for the class-loader rewrite: a classLoader
// or proxy key, with defineClass instrumentation on. The built-in entries
// alone serve the old profiler interface, which sees every class anyway.
PROBE_BOOL defineClassKeysConfigured();

// Releases everything `config` owns and restores its initial values.
void freeConfig();
PROBE_BOOL addFilter(PROBE_BOOL isInclude, const char* value);

// Steps of weftInitialize, open to the tests and the fuzzer.
PROBE_BOOL initConfig();
char* readConfig(const char* filename);
PROBE_BOOL convert8859_1ToUTF8(char* buffer);
PROBE_BOOL parseConfig(char* buffer);
PROBE_BOOL parseDefineClassValue(DefineClassMethod* defineClassMethod, const char* value);
// Splits `value` in place at every `splitChar`; returns a malloc'ed table of
// field starts (caller frees the table), NULL with a count of 0 on failure.
char** split(char* value, char splitChar, int* splitResultCount);

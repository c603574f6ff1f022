#include "DumpConfig.h"

#include <stdio.h>

#include "Config.h"
#include "ConfigKeys.h"

static const char* boolText(PROBE_BOOL value) { return value ? "true" : "false"; }

static void dumpDefineClassMethods(const char* key, const DefineClassMethod* methods, int count) {
    for (int i = 0; i < count; i++) {
        const DefineClassMethod* m = &methods[i];
        printf("%s.%d = %s:%s:%s:%s:%d:%d:%d:%d:%d\n", key, i, m->fromClassName, m->toClassName, m->methodName,
               m->methodDescriptor, m->parameterIndex.classLoader, m->parameterIndex.className,
               m->parameterIndex.byteArray, m->parameterIndex.offset, m->parameterIndex.length);
    }
}

static const char* orEmpty(const char* text) { return text != NULL ? text : ""; }

void dumpConfig() {
    printf("%s = %s\n", configKeyName(KEY_LOGGING_EXCEPTION), boolText(config.loggingException));
    printf("%s = %s\n", configKeyName(KEY_LOGGING_MESSAGE), boolText(config.loggingMessage));
    printf("%s = %s\n", configKeyName(KEY_LOGGING_TEXT), boolText(config.loggingText));
    printf("%s = %s\n", configKeyName(KEY_LOGGING_ENTRY_EXIT), boolText(config.loggingEntryExit));
    printf("%s = ", configKeyName(KEY_LOG_FILE));
    printf("%s\n", config.logFileName != NULL ? config.logFileName : "stdout/stderr");
    printf("%s = %s\n", configKeyName(KEY_HOOK_CLASS), orEmpty(config.hookClassName));
    for (int i = 0; i < config.classPathCount; i++)
        printf("%s = %s\n", configKeyName(KEY_CLASSPATH), config.classPaths[i]);
    printf("%s = ", configKeyName(KEY_DELEGATE_TO));
    switch (config.delegateTo) {
    case DELEGATE_TO_CLASS: printf("@%s\n", orEmpty(config.delegateToClassName)); break;
    case DELEGATE_TO_SYSTEM: printf("%s\n", "system"); break;
    case DELEGATE_TO_EXTENSION: printf("%s\n", "extension"); break;
    default: printf("%s\n", "boot"); break;
    }
    printf("%s = %s\n", configKeyName(KEY_INSTRUMENT_DEFINE_CLASS),
           boolText(config.instrumentDefineClass));
    for (int i = 0; i < config.filterCount; i++) {
        printf("%s = ", config.filters[i].isInclude ? configKeyName(KEY_INCLUDE)
                                                    : configKeyName(KEY_EXCLUDE));
        printf("%s\n", config.filters[i].filterString);
    }
    printf("%s = %s\n", configKeyName(KEY_INCLUDE_INTERFACES), boolText(config.includeInterfaces));
    dumpDefineClassMethods(configKeyName(KEY_CLASS_LOADER), config.classLoaderMethods,
                           config.classLoaderMethodCount);
    dumpDefineClassMethods(configKeyName(KEY_PROXY), config.proxyMethods, config.proxyMethodCount);
    fflush(stdout);
}

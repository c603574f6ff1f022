#include "DumpConfig.h"

#include <stdio.h>

#include "Config.h"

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
    printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.logging.loggingException", boolText(config.loggingException));
    printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.logging.loggingMessage", boolText(config.loggingMessage));
    printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.logging.loggingText", boolText(config.loggingText));
    printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.logging.loggingEntryExit", boolText(config.loggingEntryExit));
    printf("%s = ", "com.orvane.halvard.weft.jvmpi.logging.logFile");
    printf("%s\n", config.logFileName != NULL ? config.logFileName : "stdout/stderr");
    printf("%s = %s\n", "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook", orEmpty(config.hookClassName));
    for (int i = 0; i < config.classPathCount; i++)
        printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.classpath", config.classPaths[i]);
    printf("%s = ", "com.orvane.halvard.weft.jvmpi.delegateTo");
    switch (config.delegateTo) {
    case DELEGATE_TO_CLASS: printf("@%s\n", orEmpty(config.delegateToClassName)); break;
    case DELEGATE_TO_SYSTEM: printf("%s\n", "system"); break;
    case DELEGATE_TO_EXTENSION: printf("%s\n", "extension"); break;
    default: printf("%s\n", "boot"); break;
    }
    printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.instrumentDefineClass",
           boolText(config.instrumentDefineClass));
    for (int i = 0; i < config.filterCount; i++) {
        printf("%s = ", config.filters[i].isInclude ? "com.orvane.halvard.weft.jvmpi.include"
                                                    : "com.orvane.halvard.weft.jvmpi.exclude");
        printf("%s\n", config.filters[i].filterString);
    }
    printf("%s = %s\n", "com.orvane.halvard.weft.jvmpi.includeInterfaces", boolText(config.includeInterfaces));
    dumpDefineClassMethods("com.orvane.halvard.weft.jvmpi.classLoader", config.classLoaderMethods,
                           config.classLoaderMethodCount);
    dumpDefineClassMethods("com.orvane.halvard.weft.jvmpi.proxy", config.proxyMethods, config.proxyMethodCount);
    fflush(stdout);
}

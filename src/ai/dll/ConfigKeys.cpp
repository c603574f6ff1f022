/*
 * Spells out each weft property key once, building most names by joining the shared prefix at
 * compile time, and looks up a table entry by exact name.
 */
#include "ConfigKeys.h"

#include <string.h>

#define PREFIX "com.orvane.halvard.weft.jvmpi."

const char CONFIG_KEY_PREFIX[] = PREFIX;

// Entries must stay in ConfigKeyId order, because configKeyName indexes this table by id. The hook
// class key alone lacks the prefix.
const ConfigKey CONFIG_KEYS[CONFIG_KEY_COUNT] = {
    {KEY_HOOK_CLASS, "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook", NULL},
    {KEY_CLASSPATH, PREFIX "classpath", NULL},
    {KEY_INCLUDE, PREFIX "include", NULL},
    {KEY_EXCLUDE, PREFIX "exclude", NULL},
    {KEY_CLASS_LOADER, PREFIX "classLoader", NULL},
    {KEY_PROXY, PREFIX "proxy", NULL},
    {KEY_DELEGATE_TO, PREFIX "delegateTo", NULL},
    {KEY_DUMP_PATH, PREFIX "dumpPath", NULL},
    {KEY_LOG_FILE, PREFIX "logging.logFile", NULL},
    {KEY_INSTRUMENT_DEFINE_CLASS, PREFIX "instrumentDefineClass", &Config::instrumentDefineClass},
    {KEY_INCLUDE_INTERFACES, PREFIX "includeInterfaces", &Config::includeInterfaces},
    {KEY_STATISTICS, PREFIX "statistics", &Config::statistics},
    {KEY_LOGGING_ENTRY_EXIT, PREFIX "logging.loggingEntryExit", &Config::loggingEntryExit},
    {KEY_LOGGING_EXCEPTION, PREFIX "logging.loggingException", &Config::loggingException},
    {KEY_LOGGING_MESSAGE, PREFIX "logging.loggingMessage", &Config::loggingMessage},
    {KEY_LOGGING_TEXT, PREFIX "logging.loggingText", &Config::loggingText},
    {KEY_DUMP_CLASSES, PREFIX "dumpClasses", &Config::dumpClasses},
};

const ConfigKey* findConfigKey(const char* name) {
    // A linear scan with exact, case-sensitive comparison: a name with any extra or differing
    // character matches nothing.
    for (const ConfigKey& key : CONFIG_KEYS)
        if (strcmp(key.name, name) == 0) return &key;
    return NULL;
}

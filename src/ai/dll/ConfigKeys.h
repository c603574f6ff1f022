// The keys of weft's properties file, in one table that the parser
// (Config.cpp) and the configuration dump (DumpConfig.cpp) both read, so each
// key is spelt once.
#pragma once
#include "Config.h"

enum ConfigKeyId {
    KEY_HOOK_CLASS,
    KEY_CLASSPATH,
    KEY_INCLUDE,
    KEY_EXCLUDE,
    KEY_CLASS_LOADER,
    KEY_PROXY,
    KEY_DELEGATE_TO,
    KEY_DUMP_PATH,
    KEY_LOG_FILE,
    KEY_INSTRUMENT_DEFINE_CLASS,
    KEY_INCLUDE_INTERFACES,
    KEY_STATISTICS,
    KEY_LOGGING_ENTRY_EXIT,
    KEY_LOGGING_EXCEPTION,
    KEY_LOGGING_MESSAGE,
    KEY_LOGGING_TEXT,
    KEY_DUMP_CLASSES,
    CONFIG_KEY_COUNT
};

struct ConfigKey {
    ConfigKeyId id;
    const char* name;          // the whole key
    PROBE_BOOL Config::*flag;  // the field of a boolean ("true"/"false") key; NULL for the others
};

// Indexed by ConfigKeyId.
extern const ConfigKey CONFIG_KEYS[CONFIG_KEY_COUNT];

// What every key but the hook class's starts with: a key with this prefix that
// is not in the table is a misspelt weft key.
extern const char CONFIG_KEY_PREFIX[];

// The table's entry for a key, or NULL.
const ConfigKey* findConfigKey(const char* name);

inline const char* configKeyName(ConfigKeyId id) { return CONFIG_KEYS[id].name; }

#include "Config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ClassFile.h"
#include "Log.h"

static const Config initialConfig = {
    NULL,   // hookClassName
    0,      // classPathCount
    NULL,   // classPaths
    0,      // filterCount
    NULL,   // filters
    TRUE,   // instrumentDefineClass
    DELEGATE_TO_BOOT,
    NULL,   // delegateToClassName
    FALSE,  // includeInterfaces
    FALSE,  // statistics
    FALSE,  // loggingEntryExit
    TRUE,   // loggingException
    FALSE,  // loggingMessage
    FALSE,  // loggingText
    NULL,   // logFileName
    FALSE,  // dumpClasses
    NULL,   // dumpPath
    0,      // classLoaderMethodCount
    NULL,   // classLoaderMethods
    0,      // proxyMethodCount
    NULL,   // proxyMethods
};

Config config = initialConfig;
PROBE_BOOL configRead = FALSE;

// dumpClass counts the dump path in 16 bits.
static const size_t MAX_DUMP_PATH_LENGTH = 0xFFFF;
static const long MAX_CONFIG_FILE_LENGTH = 64L * 1024 * 1024;

static const char* const stdClassLoaderMethods[] = {
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BIILjava/security/ProtectionDomain;[Ljava/security/cert/Certificate;[B)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClassImpl:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClassImpl:(Ljava/lang/String;[BIILjava/security/ProtectionDomain;[Ljava/security/cert/Certificate;[B)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClassImpl:(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClassImpl:(Ljava/lang/String;[BIILjava/lang/Object;)Ljava/lang/Class;:0:1:2:3:4",
};

static const char* const stdProxyMethods[] = {
    "java.lang.reflect.Proxy:java.lang.reflect.Proxy:defineClass0:(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/lang/Object;[Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.reflect.Proxy:java.lang.reflect.Proxy:defineClass0:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4",
};

static const char* const stdExcludes[] = {
    "java.", "sun.", "com.orvane.jvm.", "com.sun.rsajca.", "com.orvane.halvard.weft.",
    "com.orvane.halvard.zanthe.", "org.aspectj.", "com.halvard.morv", "com.kelp.halvard.logging",
    "com.orvane.log.mgr", "com.orvane.log.cmd", "com.orvane.morv", "com.rsa.jsafe.", "jrockit.",
};

#define COUNT_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))

const int BUILT_IN_CLASS_LOADER_METHODS = COUNT_OF(stdClassLoaderMethods);
const int BUILT_IN_PROXY_METHODS = COUNT_OF(stdProxyMethods);

static const char KEY_HOOK[] = "com.orvane.halvard.weft.injector.IJVMPIClassLoadHook";
static const char KEY_PREFIX[] = "com.orvane.halvard.weft.jvmpi.";

// ---------------------------------------------------------------- release

static void freeDefineClassMethod(DefineClassMethod* method) {
    free(method->fromClassName);
    free(method->toClassName);
    free(method->methodName);
    free(method->methodDescriptor);
    memset(method, 0, sizeof(*method));
}

void freeConfig() {
    free(config.hookClassName);
    for (int i = 0; i < config.classPathCount; i++) free(config.classPaths[i]);
    free(config.classPaths);
    for (int i = 0; i < config.filterCount; i++) free(config.filters[i].filterString);
    free(config.filters);
    free(config.delegateToClassName);
    free(config.logFileName);
    free(config.dumpPath);
    for (int i = 0; i < config.classLoaderMethodCount; i++)
        freeDefineClassMethod(&config.classLoaderMethods[i]);
    free(config.classLoaderMethods);
    for (int i = 0; i < config.proxyMethodCount; i++) freeDefineClassMethod(&config.proxyMethods[i]);
    free(config.proxyMethods);
    config = initialConfig;
}

// ---------------------------------------------------------------- values

char** split(char* value, char splitChar, int* splitResultCount) {
    int separators = 0;
    for (const char* p = value; *p != '\0'; p++)
        if (*p == splitChar) separators++;
    char** fields = (char**)malloc(sizeof(char*) * (size_t)(separators + 1));
    if (fields == NULL) {
        logError("malloc failed!");
        *splitResultCount = 0;
        return NULL;
    }
    int count = 0;
    fields[count++] = value;
    for (char* p = value; *p != '\0'; p++) {
        if (*p == splitChar) {
            *p = '\0';
            fields[count++] = p + 1;
        }
    }
    *splitResultCount = count;
    return fields;
}

static char* copySlashForm(const char* text) {
    char* copy = strdup(text);
    return copy != NULL ? dotToSlash(copy) : NULL;
}

// strdup that reports a failure.
static char* copyText(const char* text) {
    char* copy = strdup(text);
    if (copy == NULL) logError("malloc failed!");
    return copy;
}

// Grows one of the record's arrays by one element; the caller fills it and
// counts it.
template <typename T>
static bool growByOne(T** array, int count) {
    T* grown = (T*)realloc(*array, sizeof(T) * (size_t)(count + 1));
    if (grown == NULL) {
        logError("realloc failed!");
        return false;
    }
    *array = grown;
    return true;
}

PROBE_BOOL parseDefineClassValue(DefineClassMethod* defineClassMethod, const char* value) {
    char* work = copyText(value);
    if (work == NULL) return FALSE;
    int count = 0;
    char** fields = split(work, ':', &count);
    PROBE_BOOL result = FALSE;
    if (fields != NULL) {
        if (count != 9) {
            logError("Bad value format for defineClass; missing '%c'", ':');
        } else {
            DefineClassMethod method;
            memset(&method, 0, sizeof(method));
            method.fromClassName = copySlashForm(fields[0]);
            method.toClassName = copySlashForm(fields[1]);
            method.methodName = copySlashForm(fields[2]);
            method.methodDescriptor = copySlashForm(fields[3]);
            if (method.fromClassName == NULL || method.toClassName == NULL || method.methodName == NULL ||
                method.methodDescriptor == NULL) {
                logError("malloc failed!");
                freeDefineClassMethod(&method);
            } else {
                method.fromClassNameLength = (PROBE_ULONG)strlen(method.fromClassName);
                method.parameterIndex.classLoader = (PROBE_USHORT)atoi(fields[4]);
                method.parameterIndex.className = (PROBE_USHORT)atoi(fields[5]);
                method.parameterIndex.byteArray = (PROBE_USHORT)atoi(fields[6]);
                method.parameterIndex.offset = (PROBE_USHORT)atoi(fields[7]);
                method.parameterIndex.length = (PROBE_USHORT)atoi(fields[8]);
                *defineClassMethod = method;
                result = TRUE;
            }
        }
        free(fields);
    }
    free(work);
    return result;
}

PROBE_BOOL addFilter(PROBE_BOOL isInclude, const char* value) {
    if (!growByOne(&config.filters, config.filterCount)) return FALSE;
    char* prefix = copyText(value);
    if (prefix == NULL) return FALSE;
    dotToSlash(prefix);
    Filter* filter = &config.filters[config.filterCount++];
    filter->filterString = prefix;
    filter->filterLength = (int)strlen(prefix);
    filter->isInclude = isInclude;
    return TRUE;
}

// Appends one parsed entry; the count only covers entries that parsed, so a
// failed value never leaves an unfilled element behind.
static PROBE_BOOL appendDefineClassMethod(DefineClassMethod** methods, int* count, const char* value) {
    if (!growByOne(methods, *count)) return FALSE;
    memset(&(*methods)[*count], 0, sizeof(DefineClassMethod));
    if (!parseDefineClassValue(&(*methods)[*count], value)) return FALSE;
    (*count)++;
    return TRUE;
}

PROBE_BOOL initConfig() {
    config.hookClassName = copyText("com.orvane.halvard.weft.injector.JVMPIClassLoadHook");
    if (config.hookClassName == NULL) return FALSE;
    config.classLoaderMethods =
        (DefineClassMethod*)calloc((size_t)COUNT_OF(stdClassLoaderMethods), sizeof(DefineClassMethod));
    if (config.classLoaderMethods == NULL) {
        logError("malloc failed!");
        return FALSE;
    }
    PROBE_BOOL ok = TRUE;
    for (int i = 0; ok && i < COUNT_OF(stdClassLoaderMethods); i++) {
        ok = parseDefineClassValue(&config.classLoaderMethods[i], stdClassLoaderMethods[i]);
        if (ok) config.classLoaderMethodCount++;
    }
    config.proxyMethods = (DefineClassMethod*)calloc((size_t)COUNT_OF(stdProxyMethods), sizeof(DefineClassMethod));
    if (config.proxyMethods == NULL) {
        logError("malloc failed!");
        return FALSE;
    }
    for (int i = 0; ok && i < COUNT_OF(stdProxyMethods); i++) {
        ok = parseDefineClassValue(&config.proxyMethods[i], stdProxyMethods[i]);
        if (ok) config.proxyMethodCount++;
    }
    for (int i = 0; ok && i < COUNT_OF(stdExcludes); i++) ok = addFilter(FALSE, stdExcludes[i]);
    if (ok) ok = addFilter(TRUE, "");
    return ok;
}

// ---------------------------------------------------------------- reading

char* readConfig(const char* filename) {
    FILE* file = fopen(filename, "rb");
    if (file == NULL) {
        logError("Error opening config file '%s' (fopen=%d)!", filename, errno);
        return NULL;
    }
    char* buffer = NULL;
    long length = -1;
    if (fseek(file, 0, SEEK_END) != 0) {
        logError("Error reading config file '%s' (fseek=%d)!", filename, errno);
    } else if ((length = ftell(file)) < 0) {
        logError("Error reading config file '%s' (ftell=%d)!", filename, errno);
    } else if (fseek(file, 0, SEEK_SET) != 0) {
        logError("Error reading config file '%s' (fseek=%d)!", filename, errno);
    } else if (length > MAX_CONFIG_FILE_LENGTH) {
        // Not a properties file (a directory reports a huge size on some systems).
        logError("Error reading config file '%s' (length = %ld: too large)!", filename, length);
    } else if ((buffer = (char*)malloc((size_t)length + 1)) == NULL) {
        logError("malloc failed!");
    } else {
        size_t actual = fread(buffer, 1, (size_t)length, file);
        if (actual != (size_t)length) {
            logError("Error reading config file '%s' (fread: length = %d; actual = %d)!", filename, (int)length,
                     (int)actual);
            free(buffer);
            buffer = NULL;
        } else {
            // A NUL inside the file reads as a space, so the text stays one C string.
            for (long i = 0; i < length; i++)
                if (buffer[i] == '\0') buffer[i] = ' ';
            buffer[length] = '\0';
        }
    }
    fclose(file);
    configRead = TRUE;
    return buffer;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

PROBE_BOOL convert8859_1ToUTF8(char* buffer) {
    size_t readPos = 0;
    size_t writePos = 0;
    PROBE_BOOL result = TRUE;
    while (buffer[readPos] != '\0' && result) {
        char c = buffer[readPos];
        if (c != '\\') {
            buffer[writePos++] = c;
            readPos++;
            continue;
        }
        if (buffer[readPos + 1] != 'u') {
            // Only this backslash is consumed; the next one may start an escape.
            buffer[writePos++] = '\\';
            readPos++;
            continue;
        }
        const char* digits = buffer + readPos + 2;
        unsigned int unicodeChar = 0;
        int i = 0;
        // A NUL is not a digit, so this never reads past the end of the text.
        for (; i < 4; i++) {
            int d = hexValue(digits[i]);
            if (d < 0) break;
            unicodeChar = (unicodeChar << 4) | (unsigned int)d;
        }
        if (i < 4) {
            char shown[5] = {0, 0, 0, 0, 0};
            for (int j = 0; j < 4 && digits[j] != '\0'; j++) shown[j] = digits[j];
            logError("Invalid Unicode escape sequence: \\u%s", shown);
            result = FALSE;
            break;
        }
        readPos += 6;
        if (unicodeChar == 0) unicodeChar = 0x20;
        if (unicodeChar < 0x80) {
            buffer[writePos++] = (char)unicodeChar;
        } else if (unicodeChar < 0x800) {
            buffer[writePos++] = (char)(0xC0 | (unicodeChar >> 6));
            buffer[writePos++] = (char)(0x80 | (unicodeChar & 0x3F));
        } else {
            buffer[writePos++] = (char)(0xE0 | (unicodeChar >> 12));
            buffer[writePos++] = (char)(0x80 | ((unicodeChar >> 6) & 0x3F));
            buffer[writePos++] = (char)(0x80 | (unicodeChar & 0x3F));
        }
    }
    buffer[writePos] = '\0';
    return result;
}

// ---------------------------------------------------------------- parsing

static bool isBlank(char c) { return c == ' ' || c == '\t'; }
static bool isEndOfLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

static char* skipEndOfLineChars(char* p) {
    while (*p == '\r' || *p == '\n') p++;
    return p;
}

static char* skipWhitespace(char* p) {
    while (isBlank(*p)) p++;
    return p;
}

static char* findEndOfLine(char* p) {
    while (!isEndOfLine(*p)) p++;
    return p;
}

static char* skipComments(char* p) {
    p = skipWhitespace(p);
    while (*p == '#' || *p == '!' || *p == '\r' || *p == '\n') {
        p = findEndOfLine(p);
        p = skipEndOfLineChars(p);
        p = skipWhitespace(p);
    }
    return p;
}

static char* findEndOfKey(char* p) {
    while (!isEndOfLine(*p) && *p != '=' && *p != ':' && !isBlank(*p)) p++;
    return p;
}

static char* findEndOfValue(char* p) {
    while (!isEndOfLine(*p) && !isBlank(*p)) p++;
    return p;
}

static PROBE_BOOL replaceText(char** field, const char* value) {
    char* copy = copyText(value);
    if (copy == NULL) return FALSE;
    free(*field);
    *field = copy;
    return TRUE;
}

static PROBE_BOOL setDumpPath(const char* value) {
    size_t length = strlen(value);
    bool endsInSeparator = length > 0 && (value[length - 1] == '/' || value[length - 1] == '\\');
    size_t storedLength = endsInSeparator ? length : length + 1;
    if (storedLength > MAX_DUMP_PATH_LENGTH) {
        // dumpClass could not count it; refuse it rather than cut it short.
        logError("Dump path of %u characters is too long (at most %u); ignored.", (unsigned int)storedLength,
                 (unsigned int)MAX_DUMP_PATH_LENGTH);
        return TRUE;
    }
    if (endsInSeparator) return replaceText(&config.dumpPath, value);
    char* path = (char*)malloc(length + 2);  // with the '/' appended
    if (path == NULL) {
        logError("malloc failed!");
        return FALSE;
    }
    memcpy(path, value, length);
    path[length] = '/';
    path[length + 1] = '\0';
    free(config.dumpPath);
    config.dumpPath = path;
    return TRUE;
}

static PROBE_BOOL setDelegateTo(const char* value) {
    if (strcmp(value, "boot") == 0) {
        config.delegateTo = DELEGATE_TO_BOOT;
    } else if (strcmp(value, "extension") == 0) {
        config.delegateTo = DELEGATE_TO_EXTENSION;
    } else if (strcmp(value, "system") == 0) {
        config.delegateTo = DELEGATE_TO_SYSTEM;
    } else if (value[0] == '@') {
        char* name = copyText(value + 1);
        if (name == NULL) return FALSE;
        free(config.delegateToClassName);
        config.delegateToClassName = dotToSlash(name);
        config.delegateTo = DELEGATE_TO_CLASS;
        // The named loader is found through the class-loader map.
        config.instrumentDefineClass = TRUE;
    }
    return TRUE;
}

static PROBE_BOOL appendClassPath(const char* value) {
    if (!growByOne(&config.classPaths, config.classPathCount)) return FALSE;
    char* copy = copyText(value);
    if (copy == NULL) return FALSE;
    config.classPaths[config.classPathCount++] = copy;
    return TRUE;
}

static PROBE_BOOL isTrue(const char* value) { return strcmp(value, "true") == 0; }

static PROBE_BOOL applyKey(const char* key, const char* value) {
    if (strcmp(key, KEY_HOOK) == 0) return replaceText(&config.hookClassName, value);
    size_t prefixLength = sizeof(KEY_PREFIX) - 1;
    if (strncmp(key, KEY_PREFIX, prefixLength) == 0) {
        const char* k = key + prefixLength;
        if (strcmp(k, "classpath") == 0) return appendClassPath(value);
        if (strcmp(k, "include") == 0) return addFilter(TRUE, value);
        if (strcmp(k, "exclude") == 0) return addFilter(FALSE, value);
        if (strcmp(k, "classLoader") == 0)
            return appendDefineClassMethod(&config.classLoaderMethods, &config.classLoaderMethodCount, value);
        if (strcmp(k, "proxy") == 0)
            return appendDefineClassMethod(&config.proxyMethods, &config.proxyMethodCount, value);
        if (strcmp(k, "delegateTo") == 0) return setDelegateTo(value);
        if (strcmp(k, "dumpPath") == 0) return setDumpPath(value);
        if (strcmp(k, "logging.logFile") == 0) return replaceText(&config.logFileName, value);
        struct Flag {
            const char* name;
            PROBE_BOOL* field;
        };
        const Flag flags[] = {
            {"instrumentDefineClass", &config.instrumentDefineClass},
            {"includeInterfaces", &config.includeInterfaces},
            {"statistics", &config.statistics},
            {"logging.loggingEntryExit", &config.loggingEntryExit},
            {"logging.loggingException", &config.loggingException},
            {"logging.loggingMessage", &config.loggingMessage},
            {"logging.loggingText", &config.loggingText},
            {"dumpClasses", &config.dumpClasses},
        };
        for (const Flag& flag : flags) {
            if (strcmp(k, flag.name) == 0) {
                *flag.field = isTrue(value);
                return TRUE;
            }
        }
    }
    logMessage("Unrecognized key %s in config file.", key);
    return TRUE;
}

PROBE_BOOL parseConfig(char* buffer) {
    PROBE_BOOL result = TRUE;
    char* p = buffer;
    while (*p != '\0' && result) {
        p = skipComments(p);
        if (*p == '\0') break;
        char* key = p;
        char* endOfLine = findEndOfLine(key);
        if (*endOfLine != '\0') {
            *endOfLine = '\0';
            p = skipEndOfLineChars(endOfLine + 1);
        } else {
            p = endOfLine;
        }
        char* endOfKey = findEndOfKey(key);
        char* value;
        if (*endOfKey == '=' || *endOfKey == ':') {
            *endOfKey = '\0';
            value = skipWhitespace(endOfKey + 1);
        } else if (isBlank(*endOfKey)) {
            *endOfKey = '\0';
            value = skipWhitespace(endOfKey + 1);
            if (*value == '=' || *value == ':') value = skipWhitespace(value + 1);
        } else {
            value = endOfKey;  // key alone on its line: empty value
        }
        *findEndOfValue(value) = '\0';
        result = applyKey(key, value);
    }
    return result;
}

// ---------------------------------------------------------------- entry point

static PROBE_BOOL loadConfiguration(const char* filename) {
    PROBE_BOOL result = initConfig();
    const char* name = filename;
    const char* fromEnvironment = getenv("QRVSWEFT_PROPS");
    if (fromEnvironment != NULL && fromEnvironment[0] != '\0') name = fromEnvironment;
    if (name == NULL || name[0] == '\0') return result;
    char* buffer = readConfig(name);
    if (buffer == NULL) return result;
    if (convert8859_1ToUTF8(buffer)) result = parseConfig(buffer);
    free(buffer);
    return result;
}

PROBE_BOOL defineClassKeysConfigured() {
    return config.instrumentDefineClass &&
           (config.classLoaderMethodCount > BUILT_IN_CLASS_LOADER_METHODS ||
            config.proxyMethodCount > BUILT_IN_PROXY_METHODS);
}

extern "C" WEFT_EXPORT PROBE_BOOL WEFT_CALL weftInitialize(char* filename) {
    // A second call starts over instead of stacking the built-ins twice.
    if (config.hookClassName != NULL) freeConfig();
    configRead = FALSE;
    PROBE_BOOL result = loadConfiguration(filename);
    // From here on the flags rule, whatever became of the file: a missing or
    // unreadable one must not leave every kind of message (the per-class
    // trace on standard output among them) switched on for the whole run.
    configRead = TRUE;
    return result;
}

extern "C" WEFT_EXPORT PROBE_BOOL WEFT_CALL weftWantsEarlyClasses() {
    return defineClassKeysConfigured();
}

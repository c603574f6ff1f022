#include "Config.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ClassFile.h"
#include "ConfigKeys.h"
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
    FALSE,  // hookOff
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

// Where the line being applied comes from, for the messages: the file's name
// (NULL for text handed to parseConfig directly) and the line number.
static const char* sourceName = NULL;
static int sourceLine = 0;
// Absolute directory of the properties file, without a trailing separator:
// relative file: URLs of the class path are taken from there, so a file
// works from any working directory. NULL when no file is read.
static char* sourceDirectory = NULL;

// logError with the file and line in front: every problem of a properties
// file names where it is.
static void configError(const char* message, ...) WEFT_PRINTF(1, 2);
static void configError(const char* message, ...) {
    char text[1024];
    va_list args;
    va_start(args, message);
    vsnprintf(text, sizeof text, message, args);
    va_end(args);
    if (sourceName != NULL) {
        logError("%s:%d: %s", sourceName, sourceLine, text);
    } else {
        logError("line %d: %s", sourceLine, text);
    }
}

// The log's flags follow the configuration as it stands: the messages of the
// file's later lines already obey the logging keys of its earlier ones.
static void publishLogFlags() {
    LogFlags flags = {configRead != FALSE,         config.loggingException != FALSE,
                      config.loggingMessage != FALSE, config.loggingText != FALSE,
                      config.loggingEntryExit != FALSE, config.logFileName};
    logSetFlags(flags);
}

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
    publishLogFlags();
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

// What is wrong with a defineClass value's format, for the caller's message;
// empty when the value was fine or memory ran out (reported here).
struct DefineClassProblem {
    char text[128];
};

static bool isNumber(const char* text) {
    for (const char* p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

static PROBE_BOOL parseDefineClassFields(DefineClassMethod* defineClassMethod, const char* value,
                                         DefineClassProblem* problem) {
    problem->text[0] = '\0';
    char* work = copyText(value);
    if (work == NULL) return FALSE;
    int count = 0;
    char** fields = split(work, ':', &count);
    PROBE_BOOL result = FALSE;
    if (fields != NULL) {
        int notNumber = 0;
        for (int i = 4; count == 9 && i < 9 && notNumber == 0; i++)
            if (!isNumber(fields[i])) notNumber = i + 1;
        if (count != 9) {
            snprintf(problem->text, sizeof problem->text, "it has %d field%s where 9 are needed", count,
                     count == 1 ? "" : "s");
        } else if (notNumber != 0) {
            snprintf(problem->text, sizeof problem->text, "field %d, '%.40s', is not a number", notNumber,
                     fields[notNumber - 1]);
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

PROBE_BOOL parseDefineClassValue(DefineClassMethod* defineClassMethod, const char* value) {
    DefineClassProblem problem;
    PROBE_BOOL result = parseDefineClassFields(defineClassMethod, value, &problem);
    if (problem.text[0] != '\0') logError("Bad value format for defineClass; %s", problem.text);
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
// failed value never leaves an unfilled element behind. A malformed value
// costs only its own entry; running out of memory stops the parse.
static PROBE_BOOL appendDefineClassMethod(const char* key, DefineClassMethod** methods, int* count,
                                          const char* value) {
    if (!growByOne(methods, *count)) return FALSE;
    memset(&(*methods)[*count], 0, sizeof(DefineClassMethod));
    DefineClassProblem problem;
    if (!parseDefineClassFields(&(*methods)[*count], value, &problem)) {
        if (problem.text[0] == '\0') return FALSE;
        configError("%s: %s (class:class:method:descriptor and five argument slots, separated by ':'); "
                    "this entry is ignored, the others apply.", key, problem.text);
        return TRUE;
    }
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

// What every read failure adds: the whole file is left aside.
#define IGNORED "; the file is ignored and the hook is off."

char* readConfig(const char* filename) {
    struct stat info;
    if (stat(filename, &info) == 0 && S_ISDIR(info.st_mode)) {
        // Opens on some systems, but reads as nothing or as a huge size.
        logError("Cannot read config file '%s' (it is a folder)" IGNORED, filename);
        configRead = TRUE;
        publishLogFlags();
        return NULL;
    }
    FILE* file = fopen(filename, "rb");
    if (file == NULL) {
        logError("Cannot open config file '%s' (%s)" IGNORED, filename, strerror(errno));
        return NULL;
    }
    char* buffer = NULL;
    long length = -1;
    if (fseek(file, 0, SEEK_END) != 0) {
        logError("Cannot read config file '%s' (fseek: %s)" IGNORED, filename, strerror(errno));
    } else if ((length = ftell(file)) < 0) {
        logError("Cannot read config file '%s' (ftell: %s)" IGNORED, filename, strerror(errno));
    } else if (fseek(file, 0, SEEK_SET) != 0) {
        logError("Cannot read config file '%s' (fseek: %s)" IGNORED, filename, strerror(errno));
    } else if (length > MAX_CONFIG_FILE_LENGTH) {
        // Not a properties file (a directory reports a huge size on some systems).
        logError("Cannot read config file '%s' (%ld bytes: too large for a properties file)" IGNORED, filename,
                 length);
    } else if ((buffer = (char*)malloc((size_t)length + 1)) == NULL) {
        logError("malloc failed!");
    } else {
        size_t actual = fread(buffer, 1, (size_t)length, file);
        if (actual != (size_t)length) {
            // A directory opens on some systems but gives no bytes.
            logError("Cannot read config file '%s' (%d of %d bytes read%s%s)" IGNORED, filename, (int)actual,
                     (int)length, ferror(file) ? ": " : "", ferror(file) ? strerror(errno) : "");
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
    publishLogFlags();
    return buffer;
}

#undef IGNORED

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes the "\u" escapes of `buffer` in place. On a bad escape returns false
// with up to four characters after the "\u" in `shown` (the text is then
// decoded up to the escape).
static bool decodeEscapes(char* buffer, char shown[5]) {
    size_t readPos = 0;
    size_t writePos = 0;
    bool result = true;
    while (buffer[readPos] != '\0') {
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
            memset(shown, 0, 5);
            for (int j = 0; j < 4 && digits[j] != '\0'; j++) shown[j] = digits[j];
            result = false;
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

PROBE_BOOL convert8859_1ToUTF8(char* buffer) {
    char shown[5];
    if (decodeEscapes(buffer, shown)) return TRUE;
    logError("Invalid Unicode escape sequence: \\u%s", shown);
    return FALSE;
}

// ---------------------------------------------------------------- parsing

static bool isBlank(char c) { return c == ' ' || c == '\t'; }
static bool isEndOfLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

static char* skipWhitespace(char* p) {
    while (isBlank(*p)) p++;
    return p;
}

static char* findEndOfLine(char* p) {
    while (!isEndOfLine(*p)) p++;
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
        configError("Dump path of %u characters is too long (at most %u); ignored.", (unsigned int)storedLength,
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

static PROBE_BOOL setDelegateTo(const char* key, const char* value) {
    if (strcmp(value, "boot") == 0) {
        config.delegateTo = DELEGATE_TO_BOOT;
    } else if (strcmp(value, "extension") == 0) {
        config.delegateTo = DELEGATE_TO_EXTENSION;
    } else if (strcmp(value, "system") == 0) {
        config.delegateTo = DELEGATE_TO_SYSTEM;
    } else if (value[0] == '@' && value[1] != '\0') {
        char* name = copyText(value + 1);
        if (name == NULL) return FALSE;
        free(config.delegateToClassName);
        config.delegateToClassName = dotToSlash(name);
        config.delegateTo = DELEGATE_TO_CLASS;
        // The named loader is found through the class-loader map.
        config.instrumentDefineClass = TRUE;
    } else {
        configError("%s=%s is not boot, extension, system or @<class name>; the line is ignored.", key, value);
    }
    return TRUE;
}

static bool isAbsolutePath(const char* path) {
    if (path[0] == '/' || path[0] == '\\') return true;
    // A drive letter: C:/ or C:\ (a Windows path in a file: URL).
    return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
}

// Whether the text starts with a URL scheme ("file:", "jar:"); a drive
// letter is no scheme.
static bool hasScheme(const char* text) {
    size_t i = 0;
    while ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z') ||
           (i > 0 && ((text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-' || text[i] == '.')))
        i++;
    return i > 1 && text[i] == ':';
}

// A file: URL relative to the working directory, made relative to the
// properties file's directory instead; other values come back as copies.
static char* resolveClassPath(const char* value) {
    static const char FILE_SCHEME[] = "file:";
    const size_t schemeLength = sizeof FILE_SCHEME - 1;
    if (sourceDirectory == NULL || strncmp(value, FILE_SCHEME, schemeLength) != 0 ||
        isAbsolutePath(value + schemeLength)) {
        return copyText(value);
    }
    const char* relative = value + schemeLength;
    size_t length = schemeLength + strlen(sourceDirectory) + 1 + strlen(relative) + 1;
    char* url = (char*)malloc(length);
    if (url == NULL) {
        logError("malloc failed!");
        return NULL;
    }
    snprintf(url, length, "%s%s/%s", FILE_SCHEME, sourceDirectory, relative);
    return url;
}

// A file: URL's local path ("file:/a", "file:///a", "file:a"), or NULL when
// the URL names another host or holds escapes this check does not decode.
static const char* localPathOf(const char* url) {
    if (strncmp(url, "file:", 5) != 0 || strchr(url, '%') != NULL) return NULL;
    const char* path = url + 5;
    if (strncmp(path, "//", 2) == 0) {
        path += 2;
        if (*path != '/') return NULL;  // file://host/...
    }
#if defined(_WIN32)
    if (path[0] == '/' && path[1] != '\0' && path[2] == ':') path++;  // file:/C:/...
#endif
    return path;
}

static PROBE_BOOL appendClassPath(const char* key, const char* value) {
    if (!hasScheme(value)) {
        configError("%s=%s is not a URL (write file:%s for a jar or a folder); the entry is ignored.", key, value,
                    value);
        return TRUE;
    }
    if (!growByOne(&config.classPaths, config.classPathCount)) return FALSE;
    char* url = resolveClassPath(value);
    if (url == NULL) return FALSE;
    config.classPaths[config.classPathCount++] = url;
    const char* path = localPathOf(url);
    struct stat info;
    if (path != NULL && stat(path, &info) != 0) {
        configError("%s=%s: %s does not exist (%s); the hook cannot load classes from it.", key, value, path,
                    strerror(errno));
    }
    return TRUE;
}

static PROBE_BOOL setFlag(const char* key, PROBE_BOOL* field, const char* value) {
    if (strcmp(value, "true") == 0) {
        *field = TRUE;
    } else {
        // Reported before it takes effect: a bad loggingException value is
        // still shown.
        if (strcmp(value, "false") != 0) configError("%s=%s is not true or false; it is taken as false.", key, value);
        *field = FALSE;
    }
    return TRUE;
}

// Lines of the text being parsed that hold a key, and how many of those
// keys are weft's: a file without any is not a weft properties file.
static int keyLines = 0;
static int weftKeys = 0;

static PROBE_BOOL applyKey(const char* key, const char* value) {
    keyLines++;
    const ConfigKey* entry = findConfigKey(key);
    if (entry == NULL) {
        if (strncmp(key, CONFIG_KEY_PREFIX, strlen(CONFIG_KEY_PREFIX)) == 0) {
            // weft's own prefix: a misspelt key, which would otherwise go unnoticed.
            weftKeys++;
            configError("%s is not a weft key; the line is ignored.", key);
        } else {
            logMessage("Unrecognized key %s in config file.", key);
        }
        return TRUE;
    }
    weftKeys++;
    if (entry->flag != NULL) return setFlag(key, &(config.*(entry->flag)), value);
    switch (entry->id) {
    case KEY_HOOK_CLASS: return replaceText(&config.hookClassName, value);
    case KEY_CLASSPATH: return appendClassPath(key, value);
    case KEY_INCLUDE: return addFilter(TRUE, value);
    case KEY_EXCLUDE: return addFilter(FALSE, value);
    case KEY_CLASS_LOADER:
        return appendDefineClassMethod(key, &config.classLoaderMethods, &config.classLoaderMethodCount, value);
    case KEY_PROXY: return appendDefineClassMethod(key, &config.proxyMethods, &config.proxyMethodCount, value);
    case KEY_DELEGATE_TO: return setDelegateTo(key, value);
    case KEY_DUMP_PATH: return setDumpPath(value);
    case KEY_LOG_FILE: return replaceText(&config.logFileName, value);
    default: return TRUE;  // the boolean keys, handled above
    }
}

// One line, cut at its end: blank and comment lines ('#' or '!' first) are
// skipped; a bad escape costs only its own line.
static PROBE_BOOL parseLine(char* line) {
    char* key = skipWhitespace(line);
    if (*key == '\0' || *key == '#' || *key == '!') return TRUE;
    char shown[5];
    if (!decodeEscapes(key, shown)) {
        keyLines++;
        configError("invalid Unicode escape \\u%s (a Windows path needs \\\\ or /); the line is ignored.", shown);
        return TRUE;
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
        *endOfKey = '\0';
        value = endOfKey;  // key alone on its line: empty value
    }
    *findEndOfValue(value) = '\0';
    return applyKey(key, value);
}

PROBE_BOOL parseConfig(char* buffer) {
    PROBE_BOOL result = TRUE;
    keyLines = 0;
    weftKeys = 0;
    sourceLine = 0;
    char* p = buffer;
    while (*p != '\0' && result) {
        char* line = p;
        char* end = findEndOfLine(line);
        // CR LF ends one line; a lone CR or LF ends one too.
        if (*end == '\r' && end[1] == '\n') {
            *end = '\0';
            p = end + 2;
        } else if (*end != '\0') {
            *end = '\0';
            p = end + 1;
        } else {
            p = end;
        }
        sourceLine++;
        result = parseLine(line);
        publishLogFlags();
    }
    return result;
}

// ---------------------------------------------------------------- entry point

// The properties file's directory as an absolute path, without a trailing
// separator; NULL when it cannot be had.
static char* absoluteDirectoryOf(const char* filename) {
#if defined(_WIN32)
    char* full = _fullpath(NULL, filename, 0);
#else
    char* full = realpath(filename, NULL);
#endif
    if (full == NULL) return NULL;
    for (char* c = full; *c != '\0'; c++)
        if (*c == '\\') *c = '/';
    char* slash = strrchr(full, '/');
    if (slash == NULL) {
        free(full);
        return NULL;
    }
    *slash = '\0';
#if defined(_WIN32)
    // file:/C:/dir: a drive letter follows a slash in a file: URL.
    size_t length = strlen(full);
    char* url = (char*)malloc(length + 2);
    if (url != NULL) {
        url[0] = '/';
        memcpy(url + 1, full, length + 1);
    }
    free(full);
    return url;
#else
    return full;
#endif
}

static PROBE_BOOL loadConfiguration(const char* filename) {
    PROBE_BOOL result = initConfig();
    const char* name = filename;
    const char* fromEnvironment = getenv("QRVSWEFT_PROPS");
    if (fromEnvironment != NULL && fromEnvironment[0] != '\0') name = fromEnvironment;
    if (name == NULL || name[0] == '\0') return result;
    char* buffer = readConfig(name);
    if (buffer == NULL) {
        // The hook's class path was to come from the file.
        config.hookOff = TRUE;
        return result;
    }
    sourceName = name;
    sourceDirectory = absoluteDirectoryOf(name);
    result = parseConfig(buffer);
    if (keyLines > 0 && weftKeys == 0) {
        logError("Config file '%s' holds no weft key (com.orvane.halvard.weft.*); it is ignored and the hook "
                 "is off.", name);
        config.hookOff = TRUE;
    }
    free(sourceDirectory);
    sourceDirectory = NULL;
    sourceName = NULL;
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
    publishLogFlags();
    PROBE_BOOL result = loadConfiguration(filename);
    // From here on the flags rule, whatever became of the file: a missing or
    // unreadable one must not leave every kind of message (the per-class
    // trace on standard output among them) switched on for the whole run.
    configRead = TRUE;
    publishLogFlags();
    // Repeated failures are counted; the totals are written once at the end.
    static bool totalsAtExit = false;
    if (!totalsAtExit) totalsAtExit = atexit(logFailureTotals) == 0;
    return result;
}

extern "C" WEFT_EXPORT PROBE_BOOL WEFT_CALL weftWantsEarlyClasses() {
    return defineClassKeysConfigured();
}

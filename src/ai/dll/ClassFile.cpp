// Class-file toolkit: see ClassFile.h.
#include "ClassFile.h"

#include <stdlib.h>
#include <string.h>

#include "Log.h"

// Indexed by tag. Integer and Float take the tag plus 4 bytes (5). Long and Double take the tag
// plus 8 bytes (9). Class and String take the tag plus a u2 index (3). The three ref kinds and
// NameAndType take the tag plus two u2 indexes (5).
const int CONSTANT_POOL_SIZES[13] = {0, 0, 0, 5, 5, 9, 9, 3, 3, 5, 5, 5, 5};

// For example, "java.lang.String" becomes "java/lang/String". The same pointer comes back, so a
// call can wrap the copy that produced it.
char* dotToSlash(char* buffer) {
    if (buffer != NULL) {
        for (char* p = buffer; *p != '\0'; p++) {
            if (*p == '.') *p = '/';
        }
    }
    return buffer;
}

char* slashToDot(char* buffer) {
    if (buffer != NULL) {
        for (char* p = buffer; *p != '\0'; p++) {
            if (*p == '/') *p = '.';
        }
    }
    return buffer;
}

// Big-endian: the bytes 0x01 0x02 give 0x0102, which is 258. The caller must guarantee that two
// bytes are readable.
PROBE_USHORT readUSHORT(const PROBE_BYTE* buffer) {
    return (PROBE_USHORT)((buffer[0] << 8) | buffer[1]);
}

// Each byte is widened to PROBE_ULONG before shifting, so a first byte of 0x80 or more does not
// shift into the sign of an int.
PROBE_ULONG readULONG(const PROBE_BYTE* buffer) {
    return ((PROBE_ULONG)buffer[0] << 24) | ((PROBE_ULONG)buffer[1] << 16) |
           ((PROBE_ULONG)buffer[2] << 8) | (PROBE_ULONG)buffer[3];
}

// Size of a fixed-size entry (tag byte included), 0 for a tag not accepted.
// Tags 15 to 20 came with later class-file versions (method handles, dynamic
// call sites, modules); javac emits them for every lambda and string
// concatenation, so refusing them would call ordinary classes corrupt.
static int fixedEntrySize(PROBE_BYTE tag) {
    // Only tags 3 to 12 come from the table. Tags 0, 2, 13 and 14 fall through to the default, and
    // Utf8 (1) is never passed here.
    if (tag >= 3 && tag <= 12) return CONSTANT_POOL_SIZES[tag];
    switch (tag) {
    // A MethodHandle is the tag, a u1 reference kind and a u2 index.
    case CONSTANT_MethodHandle: return 4;
    case CONSTANT_MethodType: return 3;
    case CONSTANT_Dynamic: return 5;
    case CONSTANT_InvokeDynamic: return 5;
    case CONSTANT_Module: return 3;
    case CONSTANT_Package: return 3;
    default: return 0;
    }
}

// Walks the entries in index order and records where each one starts. A count of N gives valid
// indexes 1 to N-1, so a count of 0 or 1 gives an empty pool whose end equals its start.
ConstantPool* parseConstantPool(PROBE_BYTE* data, const PROBE_BYTE* limit) {
    // data sits at offset 8 of the class file (after magic and versions), so
    // offsets in messages are counted from data - 8.
    if (data == NULL || limit == NULL || limit < data || limit - data < 2) {
        logError("Class file ends before its constant pool");
        return NULL;
    }
    ConstantPool* pool = (ConstantPool*)malloc(sizeof(ConstantPool));
    if (pool == NULL) {
        logError("malloc failed!");
        return NULL;
    }
    pool->count = readUSHORT(data);
    pool->start = data + 2;
    // One slot more than needed so a count of 0 still gets a real allocation.
    pool->entries = (PROBE_BYTE**)calloc((size_t)pool->count + 1, sizeof(PROBE_BYTE*));
    if (pool->entries == NULL) {
        logError("malloc failed!");
        free(pool);
        return NULL;
    }
    PROBE_BYTE* pos = pool->start;
    for (int i = 1; i < pool->count; i++) {
        // This stays non-negative because every earlier step advanced pos only after checking that
        // the entry fit within left.
        size_t left = (size_t)(limit - pos);
        if (left < 1) {
            logError("Class file ends inside the constant pool at index %d", i);
            goto fail;
        }
        // The slot is filled before the entry is validated; on failure the whole array is freed
        // anyway.
        pool->entries[i] = pos;
        PROBE_BYTE tag = pos[0];
        size_t size;
        if (tag == CONSTANT_Utf8) {
            if (left < 3) {
                logError("Class file ends inside the constant pool at index %d", i);
                goto fail;
            }
            // A Utf8 entry is the tag, a u2 byte length and the bytes, so a 4-byte string spans 7
            // bytes.
            size = 3 + (size_t)readUSHORT(pos + 1);
        } else {
            size = (size_t)fixedEntrySize(tag);
            if (size == 0) {
                logError("Unknown constant pool tag (0x%X) at constant pool index %d (data = 0x%X)",
                         tag, i, (unsigned)(pos - data + 8));
                goto fail;
            }
            // With count 5, a Long at index 4 needs index 5, which does not exist, so the parse
            // fails.
            if (tag == CONSTANT_Long || tag == CONSTANT_Double) {
                // Takes two indexes; the second must exist.
                if (i + 1 >= pool->count) {
                    logError("Long or Double constant at the last constant pool index %d", i);
                    goto fail;
                }
                // The second slot stays NULL, so constantEntry refuses any index that points into
                // the middle of a Long or Double.
                i++;
                pool->entries[i] = NULL;
            }
        }
        // The size is compared with what is left before pos advances, so pos never passes limit.
        if (size > left) {
            logError("Class file ends inside the constant pool at index %d", i);
            goto fail;
        }
        pos += size;
    }
    // Points at access_flags; parseClassLayout starts reading from here.
    pool->end = pos;
    return pool;

// Only the index and the struct are freed; the class bytes belong to the caller.
fail:
    free(pool->entries);
    free(pool);
    return NULL;
}

void freeConstantPool(ConstantPool* constant_pool) {
    if (constant_pool == NULL) return;
    free(constant_pool->entries);
    free(constant_pool);
}

// An attribute is a u2 name index, a u4 length and the body, so a length of 10 gives 16. Nothing
// is bounded here.
int getAttributeLength(PROBE_BYTE* buffer) {
    return 6 + (int)readULONG(buffer + 2);
}

// The member header is access_flags, name_index, descriptor_index and attributes_count (8 bytes),
// followed by its attributes.
int getMemberLength(PROBE_BYTE* buffer) {
    int attributes = readUSHORT(buffer + 6);
    PROBE_BYTE* pos = buffer + 8;
    for (int i = 0; i < attributes; i++) {
        pos += getAttributeLength(pos);
    }
    return (int)(pos - buffer);
}

// int64_t holds 6 plus any u4 without wrapping.
int64_t checkedAttributeLength(const PROBE_BYTE* buffer, const PROBE_BYTE* limit) {
    if (buffer == NULL || limit < buffer || limit - buffer < 6) return -1;
    int64_t length = 6 + (int64_t)readULONG(buffer + 2);
    // Example: with 20 bytes left, an attribute_length of 15 gives 21, which exceeds 20, so the
    // result is -1.
    if (length > limit - buffer) return -1;
    return length;
}

int64_t checkedMemberLength(const PROBE_BYTE* buffer, const PROBE_BYTE* limit) {
    if (buffer == NULL || limit < buffer || limit - buffer < 8) return -1;
    int attributes = readUSHORT(buffer + 6);
    const PROBE_BYTE* pos = buffer + 8;
    // Each attribute is checked from its own position, so a chain of lengths that adds up past
    // limit fails at the first attribute that does not fit.
    for (int i = 0; i < attributes; i++) {
        int64_t length = checkedAttributeLength(pos, limit);
        if (length < 0) return -1;
        pos += length;
    }
    return pos - buffer;
}

const PROBE_BYTE* constantEntry(const ConstantPool* constant_pool, PROBE_USHORT index,
                                PROBE_BYTE tag) {
    // Index 0 and indexes at or beyond count never hold an entry.
    if (constant_pool == NULL || index == 0 || index >= constant_pool->count) return NULL;
    const PROBE_BYTE* entry = constant_pool->entries[index];
    if (entry == NULL || entry[0] != tag) return NULL;
    return entry;
}

const PROBE_BYTE* constantUtf8(const ConstantPool* constant_pool, PROBE_USHORT index,
                               PROBE_USHORT* length) {
    const PROBE_BYTE* entry = constantEntry(constant_pool, index, CONSTANT_Utf8);
    if (entry == NULL) return NULL;
    if (length != NULL) *length = readUSHORT(entry + 1);
    // Returns the text after the tag and the u2 length. The bytes carry no terminating NUL, so
    // callers need the length.
    return entry + 3;
}

const PROBE_BYTE* constantClassName(const ConstantPool* constant_pool, PROBE_USHORT index,
                                    PROBE_USHORT* length) {
    const PROBE_BYTE* entry = constantEntry(constant_pool, index, CONSTANT_Class);
    if (entry == NULL) return NULL;
    // Follows the Class entry's name_index; the result is NULL when that index is not a Utf8
    // entry.
    return constantUtf8(constant_pool, readUSHORT(entry + 1), length);
}

// Skips `count` members (fields or methods) from *pos; false when one runs
// past `limit`.
static PROBE_BOOL skipMembers(const PROBE_BYTE** pos, const PROBE_BYTE* limit, int count) {
    // Advances *pos in place; on failure it is left at the member that did not fit.
    for (int i = 0; i < count; i++) {
        int64_t length = checkedMemberLength(*pos, limit);
        if (length < 0) return FALSE;
        *pos += length;
    }
    return TRUE;
}

PROBE_BOOL parseClassLayout(const ClassData* classData, const ConstantPool* constant_pool,
                            ClassLayout* layout) {
    // Ten bytes cover magic (4), the two versions (2 and 2) and constant_pool_count (2).
    if (classData == NULL || classData->classData == NULL || classData->classDataLen < 10 ||
        constant_pool == NULL || layout == NULL) {
        logError("Class file is truncated");
        return FALSE;
    }
    const PROBE_BYTE* data = classData->classData;
    const PROBE_BYTE* limit = data + classData->classDataLen;
    const PROBE_BYTE* pos = constant_pool->end;
    // The pool must be the one of these bytes: it starts right after
    // magic, versions and constant_pool_count (4, 2, 2 and 2 bytes).
    if (constant_pool->start != data + 10 || pos < data + 10 || pos > limit) {
        logError("Constant pool does not belong to the class bytes");
        return FALSE;
    }
    // access_flags, this_class, super_class, interfaces_count: 2 bytes each.
    if (limit - pos < 8) goto truncated;
    // Every offset stored in layout is counted from the first byte of the class file.
    layout->poolEnd = (size_t)(pos - data);
    layout->accessFlags = readUSHORT(pos);
    layout->thisClass = readUSHORT(pos + 2);
    layout->superClass = readUSHORT(pos + 4);
    {
        size_t interfaces = readUSHORT(pos + 6);
        pos += 8;
        // Each interface is a u2, and the extra 2 bytes cover the fields_count that must follow.
        // Three interfaces therefore need 8 bytes.
        if ((size_t)(limit - pos) < 2 * interfaces + 2) goto truncated;
        pos += 2 * interfaces;
    }
    if (constantClassName(constant_pool, layout->thisClass, NULL) == NULL) {
        logError("this_class (%d) does not name a class", layout->thisClass);
        return FALSE;
    }
    // This holds the offset of fields_count, not the count itself.
    layout->fieldsCount = (size_t)(pos - data);
    {
        int fields = readUSHORT(pos);
        pos += 2;
        if (!skipMembers(&pos, limit, fields)) goto truncated;
    }
    layout->fieldsEnd = (size_t)(pos - data);
    if (limit - pos < 2) goto truncated;
    {
        int methods = readUSHORT(pos);
        pos += 2;
        if (!skipMembers(&pos, limit, methods)) goto truncated;
    }
    layout->methodsEnd = (size_t)(pos - data);
    if (limit - pos < 2) goto truncated;
    {
        int attributes = readUSHORT(pos);
        pos += 2;
        for (int i = 0; i < attributes; i++) {
            int64_t length = checkedAttributeLength(pos, limit);
            if (length < 0) goto truncated;
            pos += length;
        }
    }
    layout->attributesEnd = (size_t)(pos - data);
    return TRUE;

truncated:
    logError("Class file is truncated");
    return FALSE;
}

// Only the first character is examined: "[I" gives 'A' and "J" gives 'L'.
char getOperandType(PROBE_BYTE* descriptor) {
    switch (*descriptor) {
    case 'L':
    case '[': return 'A';
    case 'I':
    case 'B':
    case 'C':
    case 'S':
    case 'Z': return 'I';
    case 'J': return 'L';
    default: return (char)*descriptor;  // 'F', 'D', 'V' map to themselves
    }
}

// Steps over one field type starting at pos; returns the position after it,
// or -1 when the text there is not a field type within len.
static int skipFieldType(const PROBE_BYTE* descriptor, int pos, int len) {
    while (pos < len && descriptor[pos] == '[') pos++;
    // A run of '[' with nothing after it has no element type.
    if (pos >= len) return -1;
    switch (descriptor[pos]) {
    case 'B': case 'C': case 'D': case 'F': case 'I': case 'J': case 'S': case 'Z':
        return pos + 1;
    case 'L': {
        int name = pos + 1;
        int semicolon = name;
        while (semicolon < len && descriptor[semicolon] != ';') semicolon++;
        // "L;" is refused because its class name is empty; the type must also end with ';' before
        // len.
        if (semicolon >= len || semicolon == name) return -1;
        return semicolon + 1;
    }
    default:
        return -1;
    }
}

char* parseDescriptor(PROBE_BYTE* descriptor, PROBE_USHORT descriptor_len) {
    int len = descriptor_len;
    // The shortest method descriptor is "()V".
    if (descriptor == NULL || len < 3 || descriptor[0] != '(') goto malformed;
    {
        // One letter per parameter plus the return letter and NUL never exceed
        // len: each parameter takes at least one character, "()" two.
        char* result = (char*)malloc((size_t)len);
        if (result == NULL) {
            logError("malloc failed!");
            return NULL;
        }
        int out = 0;
        int pos = 1;
        while (pos < len && descriptor[pos] != ')') {
            int next = skipFieldType(descriptor, pos, len);
            if (next < 0) {
                free(result);
                goto malformed;
            }
            result[out++] = getOperandType(descriptor + pos);
            pos = next;
        }
        // The parameter list never reached ')'.
        if (pos >= len) {
            free(result);
            goto malformed;
        }
        pos++;  // ')'
        // 'V' is accepted only as the return type. Requiring next to equal len rejects trailing
        // text such as "()VX".
        int next = (pos < len && descriptor[pos] == 'V') ? pos + 1 : skipFieldType(descriptor, pos, len);
        if (next != len) {
            free(result);
            goto malformed;
        }
        result[out++] = getOperandType(descriptor + pos);
        result[out] = '\0';
        return result;
    }

malformed:
    // %.*s prints at most len bytes, because the descriptor is not NUL-terminated.
    logError("Malformed method descriptor '%.*s'", descriptor == NULL ? 0 : len,
             descriptor == NULL ? "" : (const char*)descriptor);
    return NULL;
}

PROBE_USHORT getOperandTypeSize(char operandType) {
    // 'D' and 'L' take two local-variable slots; every other letter, 'V' included, counts one.
    return (operandType == 'D' || operandType == 'L') ? 2 : 1;
}

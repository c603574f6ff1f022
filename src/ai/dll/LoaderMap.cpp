// Class-loader rewrite: see LoaderMap.h.
#include "LoaderMap.h"

#include <stdlib.h>
#include <string.h>

#include "DumpClass.h"
#include "JavaNames.h"
#include "Log.h"

namespace {

const PROBE_USHORT ACC_PRIVATE = 0x0002;
const PROBE_USHORT ACC_STATIC = 0x0008;
const PROBE_USHORT ACC_FINAL = 0x0010;

const char THROWABLE[] = "java/lang/Throwable";
const char CLASS_FORMAT_ERROR[] = "java/lang/ClassFormatError";
const char WRAPPER_PREFIX[] = "probe$";

bool bytesEqual(const PROBE_BYTE* bytes, size_t length, const char* text, size_t textLength) {
    return bytes != NULL && length == textLength && memcmp(bytes, text, length) == 0;
}

bool utf8Equals(const ConstantPool* pool, PROBE_USHORT index, const char* text, size_t textLength) {
    PROBE_USHORT length = 0;
    const PROBE_BYTE* bytes = constantUtf8(pool, index, &length);
    return bytesEqual(bytes, length, text, textLength);
}

// Growable byte buffer for the appended constants and the wrapper method.
struct Bytes {
    PROBE_BYTE* data;
    size_t length;
    size_t capacity;
    bool failed;
};

void put(Bytes* b, const void* src, size_t n) {
    if (b->failed || n == 0) return;  // src may be NULL when n is 0
    if (b->length + n > b->capacity) {
        size_t capacity = b->capacity * 2 + n + 64;
        PROBE_BYTE* grown = (PROBE_BYTE*)realloc(b->data, capacity);
        if (grown == NULL) {
            b->failed = true;
            return;
        }
        b->data = grown;
        b->capacity = capacity;
    }
    memcpy(b->data + b->length, src, n);
    b->length += n;
}

void putU1(Bytes* b, unsigned v) {
    PROBE_BYTE x = (PROBE_BYTE)v;
    put(b, &x, 1);
}

void putU2(Bytes* b, unsigned v) {
    PROBE_BYTE x[2] = {(PROBE_BYTE)(v >> 8), (PROBE_BYTE)v};
    put(b, x, 2);
}

void putU4(Bytes* b, PROBE_ULONG v) {
    putU2(b, v >> 16);
    putU2(b, v & 0xFFFF);
}

void putUtf8(Bytes* b, const char* text, size_t length) {
    putU1(b, CONSTANT_Utf8);
    putU2(b, (unsigned)length);
    put(b, text, length);
}

// Whether Utf8 entry `index` is "probe$" followed by the method name.
bool isWrapperName(const ConstantPool* pool, PROBE_USHORT index, const char* methodName,
                   size_t nameLength) {
    PROBE_USHORT length = 0;
    const PROBE_BYTE* bytes = constantUtf8(pool, index, &length);
    const size_t prefix = sizeof(WRAPPER_PREFIX) - 1;
    return bytes != NULL && length == prefix + nameLength &&
           memcmp(bytes, WRAPPER_PREFIX, prefix) == 0 &&
           memcmp(bytes + prefix, methodName, nameLength) == 0;
}

const char STRING_TYPE[] = "Ljava/lang/String;";
const ptrdiff_t STRING_TYPE_LENGTH = sizeof(STRING_TYPE) - 1;

// Steps *cursor over one parameter type of a descriptor that parseDescriptor
// accepted; returns where the type starts.
const char* nextParameter(const char** cursor) {
    const char* type = *cursor;
    const char* d = type;
    while (*d == '[') d++;
    if (*d == 'L') d = strchr(d, ';');
    *cursor = d + 1;
    return type;
}

// How the listed Methodrefs are used by the class: instructions and method
// handles, by the kind of call.
struct CallSites {
    int staticCalls;
    int specialCalls;
    int virtualCalls;
};

// Length of the instruction at pc, or 0 when it is not a valid instruction
// within code_length.
size_t instructionLength(const PROBE_BYTE* code, size_t pc, size_t codeLength) {
    static const signed char LENGTHS[0xCA] = {
        // 0x00 - 0x0F: constants
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        // 0x10 bipush, sipush, ldc, ldc_w, ldc2_w, 0x15 - 0x19 loads, 0x1A.. load_n
        2, 3, 2, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,
        // 0x20 - 0x2F
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        // 0x30 - 0x3F: 0x36 - 0x3A stores
        1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,
        // 0x40 - 0x7F
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        // 0x80 - 0x8F: 0x84 iinc
        1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
        // 0x90 - 0x9F: 0x99.. branches
        1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3,
        // 0xA0 - 0xAF: branches, goto, jsr, ret, switches (-1), returns
        3, 3, 3, 3, 3, 3, 3, 3, 3, 2, -1, -1, 1, 1, 1, 1,
        // 0xB0 - 0xBF: returns, field access, invokes, new, newarray, anewarray
        1, 1, 3, 3, 3, 3, 3, 3, 3, 5, 5, 3, 2, 3, 1, 1,
        // 0xC0 - 0xC9: checkcast, instanceof, monitors, wide (-1), multianewarray,
        // ifnull, ifnonnull, goto_w, jsr_w
        3, 3, 1, 1, -1, 4, 3, 3, 5, 5};
    PROBE_BYTE opcode = code[pc];
    if (opcode >= sizeof(LENGTHS)) return 0;
    // 64-bit arithmetic: switch tables can claim more than a 32-bit size_t holds.
    uint64_t length;
    if (opcode == 0xC4) {  // wide
        if (pc + 1 >= codeLength) return 0;
        length = code[pc + 1] == 0x84 ? 6 : 4;
    } else if (opcode == 0xAA || opcode == 0xAB) {
        size_t pos = (pc + 4) & ~(size_t)3;  // operands are 4-byte aligned
        if (pos + 8 > codeLength) return 0;
        if (opcode == 0xAA) {
            if (pos + 12 > codeLength) return 0;
            int32_t low = (int32_t)readULONG(code + pos + 4);
            int32_t high = (int32_t)readULONG(code + pos + 8);
            if (high < low) return 0;
            length = pos + 12 + 4 * ((uint64_t)((int64_t)high - low) + 1) - pc;
        } else {
            int32_t pairs = (int32_t)readULONG(code + pos + 4);
            if (pairs < 0) return 0;
            length = pos + 8 + 8 * (uint64_t)pairs - pc;
        }
    } else {
        length = (uint64_t)LENGTHS[opcode];
    }
    if (length == 0 || length > codeLength - pc) return 0;
    return (size_t)length;
}

// Counts the calls through the listed Methodrefs (listed[i] set) in every
// method's code and in the pool's method handles. False when a Code attribute
// cannot be decoded.
bool findCallSites(const ClassData* classData, const ConstantPool* pool, const ClassLayout* layout,
                   const PROBE_BYTE* listed, CallSites* sites) {
    memset(sites, 0, sizeof(*sites));
    for (int i = 1; i < pool->count; i++) {
        const PROBE_BYTE* entry = pool->entries[i];
        if (entry == NULL || entry[0] != CONSTANT_MethodHandle) continue;
        PROBE_USHORT reference = readUSHORT(entry + 2);
        if (reference >= pool->count || !listed[reference]) continue;
        switch (entry[1]) {
        case 6: sites->staticCalls++; break;   // REF_invokeStatic
        case 7: sites->specialCalls++; break;  // REF_invokeSpecial
        default: sites->virtualCalls++; break;
        }
    }
    const PROBE_BYTE* data = classData->classData;
    const PROBE_BYTE* pos = data + layout->fieldsEnd;
    int methods = readUSHORT(pos);
    pos += 2;
    for (int m = 0; m < methods; m++) {
        int attributes = readUSHORT(pos + 6);
        const PROBE_BYTE* attribute = pos + 8;
        for (int a = 0; a < attributes; a++) {
            size_t attributeLength = readULONG(attribute + 2);
            if (utf8Equals(pool, readUSHORT(attribute), "Code", 4)) {
                // max_stack, max_locals, code_length: 2, 2, 4 bytes.
                if (attributeLength < 8) return false;
                size_t codeLength = readULONG(attribute + 10);
                if (codeLength > attributeLength - 8) return false;
                const PROBE_BYTE* code = attribute + 14;
                for (size_t pc = 0; pc < codeLength;) {
                    size_t length = instructionLength(code, pc, codeLength);
                    if (length == 0) return false;
                    PROBE_BYTE opcode = code[pc];
                    if (opcode >= 0xB6 && opcode <= 0xB8) {
                        PROBE_USHORT index = readUSHORT(code + pc + 1);
                        if (index < pool->count && listed[index]) {
                            if (opcode == 0xB8) sites->staticCalls++;
                            else if (opcode == 0xB7) sites->specialCalls++;
                            else sites->virtualCalls++;
                        }
                    }
                    pc += length;
                }
            }
            attribute += 6 + attributeLength;
        }
        pos = attribute;
    }
    return true;
}

// Appends a Utf8 entry and a Class entry naming it, at *next and *next + 1;
// returns the Class entry's index.
PROBE_USHORT appendClass(Bytes* extra, const char* name, size_t length, unsigned* next) {
    putUtf8(extra, name, length);
    putU1(extra, CONSTANT_Class);
    putU2(extra, *next);
    PROBE_USHORT index = (PROBE_USHORT)(*next + 1);
    *next += 2;
    return index;
}

// Index of a Class constant naming `name`: an existing one of the pool, one
// already appended, or a newly appended one (Utf8 then Class).
struct AppendedClass {
    const char* name;
    size_t length;
    PROBE_USHORT index;
};

PROBE_USHORT classIndexFor(const ConstantPool* pool, const char* name, size_t length,
                           AppendedClass* appended, int* appendedCount, Bytes* extra,
                           unsigned* next) {
    for (int i = 1; i < pool->count; i++) {
        PROBE_USHORT nameLength = 0;
        const PROBE_BYTE* bytes = constantClassName(pool, (PROBE_USHORT)i, &nameLength);
        if (bytesEqual(bytes, nameLength, name, length)) return (PROBE_USHORT)i;
    }
    for (int i = 0; i < *appendedCount; i++) {
        if (appended[i].length == length && memcmp(appended[i].name, name, length) == 0) {
            return appended[i].index;
        }
    }
    PROBE_USHORT index = appendClass(extra, name, length, next);
    appended[*appendedCount].name = name;
    appended[*appendedCount].length = length;
    appended[*appendedCount].index = index;
    (*appendedCount)++;
    return index;
}

}  // namespace

void freeMethodData(MethodData* methodData) {
    if (methodData == NULL) return;
    free(methodData->code);
    free(methodData->exception_table);
    free(methodData);
}

MethodData* generateWrapperMethod(PROBE_USHORT class_access_flags, PROBE_USHORT method_access_flags,
                                  DefineClassMethod* defineClassMethod,
                                  PROBE_USHORT putMethodrefIndex, PROBE_USHORT removeMethodrefIndex,
                                  PROBE_USHORT defineClass0MethodrefIndex,
                                  PROBE_USHORT throwableClassIndex) {
    const char* descriptor = defineClassMethod->methodDescriptor;
    size_t descriptorLength = descriptor == NULL ? 0 : strlen(descriptor);
    if (descriptorLength > 0xFFFF) descriptorLength = 0;  // refused as malformed
    char* operandTypes = parseDescriptor((PROBE_BYTE*)descriptor, (PROBE_USHORT)descriptorLength);
    if (operandTypes == NULL) return NULL;
    size_t letters = strlen(operandTypes);
    // The wrapper hands the call's result back with areturn.
    if (operandTypes[letters - 1] != 'A') {
        logError("The defineClass method %s.%s %s does not return a reference; it is not instrumented",
                 defineClassMethod->toClassName, defineClassMethod->methodName, descriptor);
        free(operandTypes);
        return NULL;
    }
    // Every load or store takes at most 4 bytes (wide form), every invoke 3.
    size_t approxSize = 4 * letters + 46;
    PROBE_BYTE* code = (PROBE_BYTE*)malloc(approxSize);
    ExceptionTableEntry* row = (ExceptionTableEntry*)malloc(sizeof(ExceptionTableEntry));
    MethodData* method = (MethodData*)malloc(sizeof(MethodData));
    if (code == NULL || row == NULL || method == NULL) {
        logError("malloc failed!");
        free(code);
        free(row);
        free(method);
        free(operandTypes);
        return NULL;
    }
    const ParameterIndex* slots = &defineClassMethod->parameterIndex;
    bool staticMethod = (method_access_flags & ACC_STATIC) != 0;
    PROBE_BYTE* cursor = code;

    aload(&cursor, slots->className);
    aload(&cursor, slots->classLoader);
    invokestatic(&cursor, putMethodrefIndex);
    PROBE_USHORT start_pc = (PROBE_USHORT)(cursor - code);

    unsigned localVarNumber = 0;
    if (!staticMethod) {
        aload(&cursor, 0);
        localVarNumber = 1;
    }
    for (size_t i = 0; i + 1 < letters; i++) {
        xload(&cursor, operandTypes[i], (PROBE_USHORT)localVarNumber);
        localVarNumber += getOperandTypeSize(operandTypes[i]);
    }
    if (staticMethod) {
        invokestatic(&cursor, defineClass0MethodrefIndex);
    } else if ((method_access_flags & (ACC_PRIVATE | ACC_FINAL)) != 0 ||
               (class_access_flags & ACC_FINAL) != 0) {
        invokespecial(&cursor, defineClass0MethodrefIndex);
    } else {
        invokevirtual(&cursor, defineClass0MethodrefIndex);
    }
    PROBE_USHORT resultSlot = (PROBE_USHORT)localVarNumber;
    astore(&cursor, resultSlot);
    aload(&cursor, slots->className);
    invokestatic(&cursor, removeMethodrefIndex);
    aload(&cursor, resultSlot);
    areturn(&cursor);
    PROBE_USHORT handler_pc = (PROBE_USHORT)(cursor - code);
    astore(&cursor, resultSlot);
    aload(&cursor, slots->className);
    invokestatic(&cursor, removeMethodrefIndex);
    aload(&cursor, resultSlot);
    athrow(&cursor);

    // All parameters (and this) are pushed for the call; the two values for
    // ClassLoaderMap.put are pushed first, so the stack needs at least 2.
    method->max_stack = (PROBE_USHORT)(localVarNumber < 2 ? 2 : localVarNumber);
    method->max_locals = (PROBE_USHORT)(localVarNumber + 1);
    method->code_length = (PROBE_ULONG)(cursor - code);
    method->code = code;
    method->exception_table_length = 1;
    row->start_pc = start_pc;
    row->end_pc = handler_pc;
    row->handler_pc = handler_pc;
    row->catch_type = throwableClassIndex;
    method->exception_table = row;
    free(operandTypes);
    return method;
}

ClassData* instrumentDefineClass(ClassData* classData, DefineClassMethod* defineClassMethod,
                                 ConstantPool* constant_pool) {
    const DefineClassMethod* m = defineClassMethod;
    const ConstantPool* pool = constant_pool;
    ClassLayout layout;
    if (classData == NULL || pool == NULL || m == NULL || m->toClassName == NULL ||
        m->methodName == NULL || m->methodDescriptor == NULL ||
        !parseClassLayout(classData, pool, &layout)) {
        return NULL;
    }
    const PROBE_BYTE* data = classData->classData;
    const unsigned count = pool->count;
    const PROBE_USHORT majorVersion = readUSHORT(data + 6);
    const PROBE_USHORT this_class_index = layout.thisClass;
    const PROBE_USHORT class_access_flags = layout.accessFlags;
    const size_t toLength = strlen(m->toClassName);
    const size_t nameLength = strlen(m->methodName);
    const size_t descriptorLength = strlen(m->methodDescriptor);

    ClassData* result = NULL;
    PROBE_USHORT* toPatch = NULL;  // method_ref_entries_to_patch
    int toPatchCount = 0;
    PROBE_BYTE* listed = NULL;
    char* operandTypes = NULL;
    MethodData* wrapper = NULL;
    AppendedClass* appended = NULL;
    Bytes extra = {NULL, 0, 0, false};
    Bytes method = {NULL, 0, 0, false};

    PROBE_USHORT code_attribute_name_index = 0;
    PROBE_USHORT exception_attribute_name_index = 0;
    PROBE_USHORT stack_map_table_name_index = 0;
    PROBE_USHORT java_lang_ClassFormatError_index = 0;
    PROBE_USHORT to_class_index = 0;
    PROBE_USHORT define_class_0_method_index = 0;
    PROBE_USHORT define_class_0_descriptor_index = 0;
    PROBE_USHORT method_access_flags = 0;

    result = (ClassData*)malloc(sizeof(ClassData));
    if (result == NULL) {
        logError("malloc failed!");
        return NULL;
    }

    for (unsigned i = 1; i < count; i++) {
        const PROBE_BYTE* entry = pool->entries[i];
        if (entry == NULL) continue;  // second slot of a Long or Double
        PROBE_USHORT index = (PROBE_USHORT)i;
        switch (entry[0]) {
        case CONSTANT_Utf8:
            if (utf8Equals(pool, index, "Code", 4)) code_attribute_name_index = index;
            else if (utf8Equals(pool, index, "Exceptions", 10)) exception_attribute_name_index = index;
            else if (utf8Equals(pool, index, "StackMapTable", 13)) stack_map_table_name_index = index;
            break;
        case CONSTANT_Class: {
            PROBE_USHORT length = 0;
            const PROBE_BYTE* name = constantClassName(pool, index, &length);
            if (bytesEqual(name, length, CLASS_FORMAT_ERROR, sizeof(CLASS_FORMAT_ERROR) - 1)) {
                java_lang_ClassFormatError_index = index;
            }
            break;
        }
        case CONSTANT_Methodref: {
            PROBE_USHORT classIndex = readUSHORT(entry + 1);
            PROBE_USHORT length = 0;
            const PROBE_BYTE* owner = constantClassName(pool, classIndex, &length);
            if (!bytesEqual(owner, length, m->toClassName, toLength)) break;
            to_class_index = classIndex;
            const PROBE_BYTE* nameAndType =
                constantEntry(pool, readUSHORT(entry + 3), CONSTANT_NameAndType);
            if (nameAndType == NULL) break;
            PROBE_USHORT nameIndex = readUSHORT(nameAndType + 1);
            PROBE_USHORT descriptorIndex = readUSHORT(nameAndType + 3);
            if (utf8Equals(pool, nameIndex, m->methodName, nameLength) &&
                utf8Equals(pool, descriptorIndex, m->methodDescriptor, descriptorLength)) {
                define_class_0_method_index = nameIndex;
                define_class_0_descriptor_index = descriptorIndex;
                PROBE_USHORT* grown =
                    (PROBE_USHORT*)realloc(toPatch, sizeof(PROBE_USHORT) * (toPatchCount + 1));
                if (grown == NULL) {
                    // Redirecting only some of the calls would miss the
                    // others silently: leave the class as it is.
                    logError("realloc failed!");
                    goto fail;
                }
                toPatch = grown;
                toPatch[toPatchCount++] = index;
            }
            break;
        }
        default:
            break;
        }
    }

    if (code_attribute_name_index == 0 || toPatchCount == 0) {
        logMessage("The defineClass method %s.%s %s could not be found!", m->toClassName,
                   m->methodName, m->methodDescriptor);
        goto fail;
    }

    {
        // Is the called method this class's own? Only then are its flags
        // read from the class; otherwise the call sites tell how it is called.
        PROBE_USHORT thisLength = 0;
        const PROBE_BYTE* thisName = constantClassName(pool, this_class_index, &thisLength);
        bool calledIsOwn = bytesEqual(thisName, thisLength, m->toClassName, toLength);
        bool declared = false;
        bool wrapped = false;  // the wrapper is there already
        {
            const PROBE_BYTE* pos = data + layout.fieldsEnd;
            int methods = readUSHORT(pos);
            pos += 2;
            for (int j = 0; j < methods; j++) {
                PROBE_USHORT name = readUSHORT(pos + 2);
                if (utf8Equals(pool, readUSHORT(pos + 4), m->methodDescriptor, descriptorLength)) {
                    if (isWrapperName(pool, name, m->methodName, nameLength)) wrapped = true;
                    if (calledIsOwn && utf8Equals(pool, name, m->methodName, nameLength)) {
                        method_access_flags = readUSHORT(pos);
                        declared = true;
                        if ((method_access_flags & ACC_PRIVATE) == 0) {
                            logMessage("The defineClass method %s.%s %s is not private, any calls made to "
                                       "this method from another class will not be instrumented!",
                                       m->toClassName, m->methodName, m->methodDescriptor);
                        }
                    }
                }
                pos += getMemberLength((PROBE_BYTE*)pos);
            }
        }
        // A second wrapper of the same name and descriptor would make the
        // class invalid (and the first would call the second).
        if (wrapped) {
            logError("Class %.*s has been instrumented for %s.%s %s already; it is not instrumented again",
                     thisLength, (const char*)thisName, m->toClassName, m->methodName,
                     m->methodDescriptor);
            goto fail;
        }

        listed = (PROBE_BYTE*)calloc(count + 1, 1);
        if (listed == NULL) {
            logError("malloc failed!");
            goto fail;
        }
        for (int j = 0; j < toPatchCount; j++) listed[toPatch[j]] = 1;
        CallSites sites;
        if (!findCallSites(classData, pool, &layout, listed, &sites)) {
            logError("The code of class %.*s cannot be decoded; it is not instrumented", thisLength,
                     (const char*)thisName);
            goto fail;
        }
        if (!declared) {
            int kinds = (sites.staticCalls > 0) + (sites.specialCalls > 0) + (sites.virtualCalls > 0);
            if (kinds > 1) {
                logError("The defineClass method %s.%s %s is called in more than one way; "
                         "class %.*s is not instrumented",
                         m->toClassName, m->methodName, m->methodDescriptor, thisLength,
                         (const char*)thisName);
                goto fail;
            }
            // Nothing tells how a method of another class is to be called
            // (nor that this class may call it on itself), so the wrapper's
            // own call might not verify.
            if (kinds == 0 && !calledIsOwn) {
                logError("The defineClass method %s.%s %s is never called by class %.*s; it is not "
                         "instrumented",
                         m->toClassName, m->methodName, m->methodDescriptor, thisLength,
                         (const char*)thisName);
                goto fail;
            }
            if (sites.staticCalls > 0) method_access_flags = ACC_STATIC;
            else if (sites.specialCalls > 0) method_access_flags = ACC_FINAL;  // keep invokespecial
        }
        // A redirected call names this class's private wrapper, so the
        // verifier checks its receiver against this class. That is how it was
        // checked before only when the call named this class already, or was
        // an invokespecial (whose receiver is always this class's).
        if (!calledIsOwn && (method_access_flags & ACC_STATIC) == 0 && sites.virtualCalls > 0) {
            logError("The defineClass method %s.%s %s is called on objects that need not be of "
                     "class %.*s; the class is not instrumented",
                     m->toClassName, m->methodName, m->methodDescriptor, thisLength,
                     (const char*)thisName);
            goto fail;
        }
    }

    {
        operandTypes = parseDescriptor((PROBE_BYTE*)m->methodDescriptor,
                                       (PROBE_USHORT)(descriptorLength > 0xFFFF ? 0 : descriptorLength));
        if (operandTypes == NULL) goto fail;
        size_t letters = strlen(operandTypes);
        bool staticMethod = (method_access_flags & ACC_STATIC) != 0;
        // The loader slot must hold a reference (this included), handed on
        // as an Object; the name slot a String, or the wrapper's calls of
        // ClassLoaderMap would not verify.
        bool loaderOk = false, nameOk = false;
        unsigned slot = 0;
        if (!staticMethod) {
            loaderOk = m->parameterIndex.classLoader == 0;
            slot = 1;
        }
        const char* d = m->methodDescriptor + 1;
        for (size_t j = 0; j + 1 < letters; j++) {
            const char* type = nextParameter(&d);
            if (operandTypes[j] == 'A') {
                if (m->parameterIndex.classLoader == slot) loaderOk = true;
                if (m->parameterIndex.className == slot && d - type == STRING_TYPE_LENGTH &&
                    memcmp(type, STRING_TYPE, STRING_TYPE_LENGTH) == 0) {
                    nameOk = true;
                }
            }
            slot += getOperandTypeSize(operandTypes[j]);
        }
        if (!loaderOk || !nameOk) {
            logError("The defineClass method %s.%s %s has no reference parameter in slot %d (class "
                     "loader) or no String parameter in slot %d (class name); it is not instrumented",
                     m->toClassName, m->methodName, m->methodDescriptor,
                     m->parameterIndex.classLoader, m->parameterIndex.className);
            goto fail;
        }
    }

    wrapper = generateWrapperMethod(class_access_flags, method_access_flags, defineClassMethod,
                                    (PROBE_USHORT)(count + 13), (PROBE_USHORT)(count + 14),
                                    (PROBE_USHORT)(count + 15), (PROBE_USHORT)(count + 3));
    if (wrapper == NULL) goto fail;

    {
        // Constants the class lacks, after the sixteen of the fixed layout.
        unsigned next = count + 16;
        if (exception_attribute_name_index == 0) {
            putUtf8(&extra, "Exceptions", 10);
            exception_attribute_name_index = (PROBE_USHORT)next++;
        }
        if (java_lang_ClassFormatError_index == 0) {
            java_lang_ClassFormatError_index =
                appendClass(&extra, CLASS_FORMAT_ERROR, sizeof(CLASS_FORMAT_ERROR) - 1, &next);
        }

        // Stack map frame at the handler (class files of version 50 and up):
        // the locals as the parameters give them, a Throwable on the stack.
        Bytes frame = {NULL, 0, 0, false};
        bool needsFrame = majorVersion >= 50;
        if (needsFrame) {
            if (stack_map_table_name_index == 0) {
                putUtf8(&extra, "StackMapTable", 13);
                stack_map_table_name_index = (PROBE_USHORT)next++;
            }
            size_t letters = strlen(operandTypes);
            appended = (AppendedClass*)malloc(sizeof(AppendedClass) * (letters + 1));
            if (appended == NULL) {
                logError("malloc failed!");
                free(frame.data);
                goto fail;
            }
            int appendedCount = 0;
            bool staticMethod = (method_access_flags & ACC_STATIC) != 0;
            putU1(&frame, 255);  // full_frame
            putU2(&frame, wrapper->exception_table[0].handler_pc);
            putU2(&frame, (unsigned)(letters - 1 + (staticMethod ? 0 : 1)));
            if (!staticMethod) {
                putU1(&frame, 7);
                putU2(&frame, this_class_index);
            }
            // Walk the descriptor's parameters again for the reference types.
            const char* d = m->methodDescriptor + 1;
            for (size_t j = 0; j + 1 < letters; j++) {
                const char* type = nextParameter(&d);
                switch (operandTypes[j]) {
                case 'I': putU1(&frame, 1); break;
                case 'F': putU1(&frame, 2); break;
                case 'D': putU1(&frame, 3); break;
                case 'L': putU1(&frame, 4); break;
                default: {
                    // Class constants name arrays by descriptor, others by
                    // internal name.
                    const char* name = type[0] == 'L' ? type + 1 : type;
                    size_t length = (size_t)(d - name) - (type[0] == 'L' ? 1 : 0);
                    putU1(&frame, 7);
                    putU2(&frame, classIndexFor(pool, name, length, appended, &appendedCount,
                                                &extra, &next));
                    break;
                }
                }
            }
            putU2(&frame, 1);
            putU1(&frame, 7);
            putU2(&frame, count + 3);  // java/lang/Throwable
        }
        if (next > 0xFFFF) {
            PROBE_USHORT length = 0;
            const PROBE_BYTE* name = constantClassName(pool, this_class_index, &length);
            logError("The constant pool of class %.*s has no room for the wrapper; it is not "
                     "instrumented", length, (const char*)name);
            free(frame.data);
            goto fail;
        }
        PROBE_USHORT methods_count = readUSHORT(data + layout.fieldsEnd);
        if (methods_count == 0xFFFF) {
            logError("Class has no room for another method; it is not instrumented");
            free(frame.data);
            goto fail;
        }

        // The wrapper method_info.
        bool staticWrapper = (method_access_flags & ACC_STATIC) != 0;
        putU2(&method, staticWrapper ? 0x000A : 0x0002);
        putU2(&method, count);
        putU2(&method, define_class_0_descriptor_index);
        putU2(&method, 2);
        putU2(&method, exception_attribute_name_index);
        putU4(&method, 4);
        putU2(&method, 1);
        putU2(&method, java_lang_ClassFormatError_index);
        size_t stackMapLength = needsFrame ? 6 + 2 + frame.length : 0;
        putU2(&method, code_attribute_name_index);
        putU4(&method, (PROBE_ULONG)(12 + wrapper->code_length +
                                     8 * wrapper->exception_table_length + stackMapLength));
        putU2(&method, wrapper->max_stack);
        putU2(&method, wrapper->max_locals);
        putU4(&method, wrapper->code_length);
        put(&method, wrapper->code, wrapper->code_length);
        putU2(&method, wrapper->exception_table_length);
        for (int j = 0; j < wrapper->exception_table_length; j++) {
            putU2(&method, wrapper->exception_table[j].start_pc);
            putU2(&method, wrapper->exception_table[j].end_pc);
            putU2(&method, wrapper->exception_table[j].handler_pc);
            putU2(&method, wrapper->exception_table[j].catch_type);
        }
        if (needsFrame) {
            putU2(&method, 1);
            putU2(&method, stack_map_table_name_index);
            putU4(&method, (PROBE_ULONG)(2 + frame.length));
            putU2(&method, 1);
            put(&method, frame.data, frame.length);
        } else {
            putU2(&method, 0);
        }
        bool frameFailed = frame.failed;
        free(frame.data);
        if (extra.failed || method.failed || frameFailed) {
            logError("malloc failed!");
            goto fail;
        }

        // The sixteen constants of the fixed layout.
        Bytes fixed = {NULL, 0, 0, false};
        size_t wrapperNameLength = sizeof(WRAPPER_PREFIX) - 1 + nameLength;
        putU1(&fixed, CONSTANT_Utf8);  // count: probe$<name>
        putU2(&fixed, (unsigned)wrapperNameLength);
        put(&fixed, WRAPPER_PREFIX, sizeof(WRAPPER_PREFIX) - 1);
        put(&fixed, m->methodName, nameLength);
        putU1(&fixed, CONSTANT_NameAndType);  // count + 1
        putU2(&fixed, count);
        putU2(&fixed, define_class_0_descriptor_index);
        putUtf8(&fixed, THROWABLE, sizeof(THROWABLE) - 1);  // count + 2
        putU1(&fixed, CONSTANT_Class);                      // count + 3
        putU2(&fixed, count + 2);
        putUtf8(&fixed, CLASS_LOADER_MAP_CLASS, sizeof(CLASS_LOADER_MAP_CLASS) - 1);   // count + 4
        putUtf8(&fixed, "put", 3);                                         // count + 5
        putUtf8(&fixed, "(Ljava/lang/String;Ljava/lang/Object;)V", 39);    // count + 6
        putUtf8(&fixed, "remove", 6);                                      // count + 7
        putUtf8(&fixed, "(Ljava/lang/String;)V", 21);                      // count + 8
        putU1(&fixed, CONSTANT_Class);                                     // count + 9
        putU2(&fixed, count + 4);
        putU1(&fixed, CONSTANT_NameAndType);  // count + 10
        putU2(&fixed, count + 5);
        putU2(&fixed, count + 6);
        putU1(&fixed, CONSTANT_NameAndType);  // count + 11
        putU2(&fixed, count + 7);
        putU2(&fixed, count + 8);
        putU1(&fixed, CONSTANT_NameAndType);  // count + 12
        putU2(&fixed, define_class_0_method_index);
        putU2(&fixed, define_class_0_descriptor_index);
        putU1(&fixed, CONSTANT_Methodref);  // count + 13: put
        putU2(&fixed, count + 9);
        putU2(&fixed, count + 10);
        putU1(&fixed, CONSTANT_Methodref);  // count + 14: remove
        putU2(&fixed, count + 9);
        putU2(&fixed, count + 11);
        putU1(&fixed, CONSTANT_Methodref);  // count + 15: the wrapped method
        putU2(&fixed, to_class_index);
        putU2(&fixed, count + 12);
        if (fixed.failed || wrapperNameLength > 0xFFFF) {
            logError(fixed.failed ? "malloc failed!" : "Method name too long");
            free(fixed.data);
            goto fail;
        }

        size_t poolLength = (size_t)(pool->end - pool->start);
        size_t poolEnd = layout.poolEnd;
        size_t total = (size_t)classData->classDataLen + fixed.length + extra.length + method.length;
        if (total > 0x7FFFFFFF) {
            logError("Class too large to instrument");
            free(fixed.data);
            goto fail;
        }
        PROBE_BYTE* out = (PROBE_BYTE*)malloc(total);
        if (out == NULL) {
            logError("malloc failed!");
            free(fixed.data);
            goto fail;
        }
        PROBE_BYTE* cursor = out;
        appendBuffer(&cursor, data, 8);
        appendUSHORT(&cursor, (PROBE_USHORT)next);
        // The pool, with the listed Methodrefs naming the wrapper.
        PROBE_BYTE* copiedPool = cursor;
        appendBuffer(&cursor, pool->start, (int)poolLength);
        for (int j = 0; j < toPatchCount; j++) {
            PROBE_BYTE* entry = copiedPool + (pool->entries[toPatch[j]] - pool->start);
            PROBE_BYTE* operands = entry + 1;
            appendUSHORT(&operands, this_class_index);
            appendUSHORT(&operands, (PROBE_USHORT)(count + 1));
        }
        appendBuffer(&cursor, fixed.data, (int)fixed.length);
        appendBuffer(&cursor, extra.data, (int)extra.length);
        free(fixed.data);
        // access_flags up to the end of the fields.
        appendBuffer(&cursor, data + poolEnd, (int)(layout.fieldsEnd - poolEnd));
        appendUSHORT(&cursor, (PROBE_USHORT)(methods_count + 1));
        appendBuffer(&cursor, data + layout.fieldsEnd + 2,
                     (int)(layout.methodsEnd - layout.fieldsEnd - 2));
        appendBuffer(&cursor, method.data, (int)method.length);
        // Class attributes (and whatever follows them) unchanged.
        appendBuffer(&cursor, data + layout.methodsEnd,
                     (int)((size_t)classData->classDataLen - layout.methodsEnd));
        result->classData = out;
        result->classDataLen = (int32_t)(cursor - out);
    }

    goto release;

fail:
    free(result);
    result = NULL;
release:
    freeMethodData(wrapper);
    free(toPatch);
    free(listed);
    free(operandTypes);
    free(appended);
    free(extra.data);
    free(method.data);
    return result;
}

PROBE_BOOL poolCallsMethod(const ConstantPool* constant_pool, const DefineClassMethod* method) {
    if (constant_pool == NULL || method == NULL || method->toClassName == NULL ||
        method->methodName == NULL || method->methodDescriptor == NULL) {
        return FALSE;
    }
    size_t toLength = strlen(method->toClassName);
    size_t nameLength = strlen(method->methodName);
    size_t descriptorLength = strlen(method->methodDescriptor);
    for (unsigned i = 1; i < constant_pool->count; i++) {
        const PROBE_BYTE* entry = constant_pool->entries[i];
        if (entry == NULL || entry[0] != CONSTANT_Methodref) continue;
        PROBE_USHORT length = 0;
        const PROBE_BYTE* owner = constantClassName(constant_pool, readUSHORT(entry + 1), &length);
        if (!bytesEqual(owner, length, method->toClassName, toLength)) continue;
        const PROBE_BYTE* nameAndType =
            constantEntry(constant_pool, readUSHORT(entry + 3), CONSTANT_NameAndType);
        if (nameAndType != NULL &&
            utf8Equals(constant_pool, readUSHORT(nameAndType + 1), method->methodName, nameLength) &&
            utf8Equals(constant_pool, readUSHORT(nameAndType + 3), method->methodDescriptor,
                       descriptorLength)) {
            return TRUE;
        }
    }
    return FALSE;
}

PROBE_BOOL instrumentLoader(DefineClassMethod method, PROBE_BYTE* class_name,
                            PROBE_USHORT class_name_length, ClassData* classData,
                            ConstantPool* constant_pool, ClassData origClassData) {
    if (method.fromClassName == NULL || class_name == NULL ||
        class_name_length != method.fromClassNameLength ||
        memcmp(class_name, method.fromClassName, class_name_length) != 0) {
        return FALSE;
    }
    logMessage("Instrumenting class %s...", method.fromClassName);
    ClassData* rewritten = instrumentDefineClass(classData, &method, constant_pool);
    if (rewritten == NULL) return FALSE;
    // Read the name for the dump before the old bytes may be freed.
    PROBE_USHORT nameLength = 0;
    const PROBE_BYTE* thisName = NULL;
    if (config.dumpClasses && constant_pool->end + 4 <= classData->classData + classData->classDataLen) {
        thisName = constantClassName(constant_pool, readUSHORT(constant_pool->end + 2), &nameLength);
    }
    char* nameCopy = NULL;
    if (thisName != NULL) {
        // The class's one dump, of the bytes as they are installed.
        nameCopy = (char*)malloc((size_t)nameLength + 1);
        if (nameCopy != NULL) {
            memcpy(nameCopy, thisName, nameLength);
            nameCopy[nameLength] = '\0';
        }
    }
    if (classData->classData != origClassData.classData) {
        free(classData->classData);  // an earlier rewrite's buffer
    }
    classData->classData = rewritten->classData;
    classData->classDataLen = rewritten->classDataLen;
    free(rewritten);
    if (nameCopy != NULL) {
        dumpClass(nameCopy, nameLength, classData);
        free(nameCopy);
    }
    return TRUE;
}

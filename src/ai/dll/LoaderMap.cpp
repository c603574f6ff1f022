// Class-loader rewrite: see LoaderMap.h.
#include "LoaderMap.h"

#include <stdlib.h>
#include <string.h>

#include "ClassWriter.h"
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

// A constant of two indices (NameAndType, Methodref).
void putPair(ClassWriter* w, unsigned tag, unsigned first, unsigned second) {
    writeU1(w, tag);
    writeU2(w, first);
    writeU2(w, second);
}

void putUtf8(ClassWriter* w, const char* text, size_t length) {
    writeU1(w, CONSTANT_Utf8);
    writeU2(w, (unsigned)length);
    writeBytes(w, text, length);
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
PROBE_USHORT appendClass(ClassWriter* extra, const char* name, size_t length, unsigned* next) {
    putUtf8(extra, name, length);
    writeU1(extra, CONSTANT_Class);
    writeU2(extra, *next);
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
                           AppendedClass* appended, int* appendedCount, ClassWriter* extra,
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
    ClassWriter code;
    writerReserve(&code, 4 * letters + 46);
    const ParameterIndex* slots = &defineClassMethod->parameterIndex;
    bool staticMethod = (method_access_flags & ACC_STATIC) != 0;

    aload(&code, slots->className);
    aload(&code, slots->classLoader);
    invokestatic(&code, putMethodrefIndex);
    PROBE_USHORT start_pc = (PROBE_USHORT)code.length;

    unsigned localVarNumber = 0;
    if (!staticMethod) {
        aload(&code, 0);
        localVarNumber = 1;
    }
    for (size_t i = 0; i + 1 < letters; i++) {
        xload(&code, operandTypes[i], (PROBE_USHORT)localVarNumber);
        localVarNumber += getOperandTypeSize(operandTypes[i]);
    }
    free(operandTypes);
    if (staticMethod) {
        invokestatic(&code, defineClass0MethodrefIndex);
    } else if ((method_access_flags & (ACC_PRIVATE | ACC_FINAL)) != 0 ||
               (class_access_flags & ACC_FINAL) != 0) {
        invokespecial(&code, defineClass0MethodrefIndex);
    } else {
        invokevirtual(&code, defineClass0MethodrefIndex);
    }
    PROBE_USHORT resultSlot = (PROBE_USHORT)localVarNumber;
    astore(&code, resultSlot);
    aload(&code, slots->className);
    invokestatic(&code, removeMethodrefIndex);
    aload(&code, resultSlot);
    areturn(&code);
    PROBE_USHORT handler_pc = (PROBE_USHORT)code.length;
    astore(&code, resultSlot);
    aload(&code, slots->className);
    invokestatic(&code, removeMethodrefIndex);
    aload(&code, resultSlot);
    athrow(&code);

    ExceptionTableEntry* row = (ExceptionTableEntry*)malloc(sizeof(ExceptionTableEntry));
    MethodData* method = (MethodData*)malloc(sizeof(MethodData));
    size_t codeLength = 0;
    PROBE_BYTE* bytes = writerTake(&code, &codeLength);
    if (bytes == NULL || row == NULL || method == NULL) {
        logError("malloc failed!");
        free(bytes);
        free(row);
        free(method);
        return NULL;
    }
    // All parameters (and this) are pushed for the call; the two values for
    // ClassLoaderMap.put are pushed first, so the stack needs at least 2.
    method->max_stack = (PROBE_USHORT)(localVarNumber < 2 ? 2 : localVarNumber);
    method->max_locals = (PROBE_USHORT)(localVarNumber + 1);
    method->code_length = (PROBE_ULONG)codeLength;
    method->code = bytes;
    method->exception_table_length = 1;
    row->start_pc = start_pc;
    row->end_pc = handler_pc;
    row->handler_pc = handler_pc;
    row->catch_type = throwableClassIndex;
    method->exception_table = row;
    return method;
}

namespace {

// The constants every rewrite appends first, in this order; each one's index
// is the input's constant_pool_count plus its value.
enum FixedConstant : unsigned {
    WRAPPER_NAME,           // Utf8 "probe$" and the method name
    WRAPPER_NAME_AND_TYPE,  // the wrapper, with the wrapped method's descriptor
    THROWABLE_NAME,         // Utf8 java/lang/Throwable
    THROWABLE_CLASS,        // the catch type of the wrapper's handler
    MAP_NAME,               // Utf8 of ClassLoaderMap
    PUT_NAME,
    PUT_DESCRIPTOR,
    REMOVE_NAME,
    REMOVE_DESCRIPTOR,
    MAP_CLASS,
    PUT_NAME_AND_TYPE,
    REMOVE_NAME_AND_TYPE,
    WRAPPED_NAME_AND_TYPE,  // the wrapped method's existing name and descriptor
    PUT_METHODREF,
    REMOVE_METHODREF,
    WRAPPED_METHODREF,
    FIXED_CONSTANT_COUNT
};

const char PUT_SIGNATURE[] = "(Ljava/lang/String;Ljava/lang/Object;)V";
const char REMOVE_SIGNATURE[] = "(Ljava/lang/String;)V";

// One rewrite: its input, what the steps find out about it, and the buffers
// they make, all released by the one owner, the destructor.
struct Rewrite {
    const ClassData* classData;
    const DefineClassMethod* m;
    const ConstantPool* pool;
    ClassLayout layout;
    const PROBE_BYTE* data;
    unsigned count;  // the input's constant_pool_count
    PROBE_USHORT majorVersion;
    PROBE_USHORT thisClass;
    PROBE_USHORT classAccessFlags;
    const PROBE_BYTE* thisName;  // for messages
    PROBE_USHORT thisNameLength;
    size_t toLength, nameLength, descriptorLength;

    // scanPool
    PROBE_USHORT codeName = 0, exceptionsName = 0, stackMapTableName = 0;
    PROBE_USHORT classFormatErrorClass = 0, toClass = 0;
    PROBE_USHORT wrappedName = 0, wrappedDescriptor = 0;
    PROBE_USHORT* toPatch = NULL;  // the Methodrefs to redirect
    unsigned toPatchCount = 0;
    // checkCallers
    PROBE_USHORT methodAccessFlags = 0;
    PROBE_BYTE* listed = NULL;
    // checkParameterSlots
    char* operandTypes = NULL;
    // the wrapper, the constants the class lacks, its stack map frame, the
    // method_info and the fixed constants
    MethodData* wrapper = NULL;
    AppendedClass* appended = NULL;
    unsigned next = 0;  // the next free pool index
    bool needsFrame = false;
    ClassWriter extra;
    ClassWriter frame;
    ClassWriter method;
    ClassWriter fixed;

    ~Rewrite() {
        freeMethodData(wrapper);
        free(toPatch);
        free(listed);
        free(operandTypes);
        free(appended);
    }

    PROBE_USHORT at(FixedConstant constant) const { return (PROBE_USHORT)(count + constant); }
    bool isStatic() const { return (methodAccessFlags & ACC_STATIC) != 0; }
};

// Finds the pool entries the wrapper reuses and the Methodrefs to redirect.
bool scanPool(Rewrite& r) {
    const DefineClassMethod* m = r.m;
    for (unsigned i = 1; i < r.count; i++) {
        const PROBE_BYTE* entry = r.pool->entries[i];
        if (entry == NULL) continue;  // second slot of a Long or Double
        PROBE_USHORT index = (PROBE_USHORT)i;
        switch (entry[0]) {
        case CONSTANT_Utf8:
            if (utf8Equals(r.pool, index, "Code", 4)) r.codeName = index;
            else if (utf8Equals(r.pool, index, "Exceptions", 10)) r.exceptionsName = index;
            else if (utf8Equals(r.pool, index, "StackMapTable", 13)) r.stackMapTableName = index;
            break;
        case CONSTANT_Class: {
            PROBE_USHORT length = 0;
            const PROBE_BYTE* name = constantClassName(r.pool, index, &length);
            if (bytesEqual(name, length, CLASS_FORMAT_ERROR, sizeof(CLASS_FORMAT_ERROR) - 1)) {
                r.classFormatErrorClass = index;
            }
            break;
        }
        case CONSTANT_Methodref: {
            PROBE_USHORT classIndex = readUSHORT(entry + 1);
            PROBE_USHORT length = 0;
            const PROBE_BYTE* owner = constantClassName(r.pool, classIndex, &length);
            if (!bytesEqual(owner, length, m->toClassName, r.toLength)) break;
            r.toClass = classIndex;
            const PROBE_BYTE* nameAndType =
                constantEntry(r.pool, readUSHORT(entry + 3), CONSTANT_NameAndType);
            if (nameAndType == NULL) break;
            PROBE_USHORT nameIndex = readUSHORT(nameAndType + 1);
            PROBE_USHORT descriptorIndex = readUSHORT(nameAndType + 3);
            if (utf8Equals(r.pool, nameIndex, m->methodName, r.nameLength) &&
                utf8Equals(r.pool, descriptorIndex, m->methodDescriptor, r.descriptorLength)) {
                r.wrappedName = nameIndex;
                r.wrappedDescriptor = descriptorIndex;
                PROBE_USHORT* grown =
                    (PROBE_USHORT*)realloc(r.toPatch, sizeof(PROBE_USHORT) * (r.toPatchCount + 1));
                if (grown == NULL) {
                    // Redirecting only some of the calls would miss the
                    // others silently: leave the class as it is.
                    logError("realloc failed!");
                    return false;
                }
                r.toPatch = grown;
                r.toPatch[r.toPatchCount++] = index;
            }
            break;
        }
        default:
            break;
        }
    }
    if (r.codeName == 0 || r.toPatchCount == 0) {
        logMessage("The defineClass method %s.%s %s could not be found!", m->toClassName,
                   m->methodName, m->methodDescriptor);
        return false;
    }
    return true;
}

// Settles how the wrapped method is called (its own flags, or what the call
// sites tell) and refuses a rewrite that would not verify as the original did.
bool checkCallers(Rewrite& r) {
    const DefineClassMethod* m = r.m;
    // Is the called method this class's own? Only then are its flags read
    // from the class; otherwise the call sites tell how it is called.
    bool calledIsOwn = bytesEqual(r.thisName, r.thisNameLength, m->toClassName, r.toLength);
    bool declared = false;
    bool wrapped = false;  // the wrapper is there already
    const PROBE_BYTE* pos = r.data + r.layout.fieldsEnd;
    int methods = readUSHORT(pos);
    pos += 2;
    for (int j = 0; j < methods; j++) {
        PROBE_USHORT name = readUSHORT(pos + 2);
        if (utf8Equals(r.pool, readUSHORT(pos + 4), m->methodDescriptor, r.descriptorLength)) {
            if (isWrapperName(r.pool, name, m->methodName, r.nameLength)) wrapped = true;
            if (calledIsOwn && utf8Equals(r.pool, name, m->methodName, r.nameLength)) {
                r.methodAccessFlags = readUSHORT(pos);
                declared = true;
                if ((r.methodAccessFlags & ACC_PRIVATE) == 0) {
                    logMessage("The defineClass method %s.%s %s is not private, any calls made to "
                               "this method from another class will not be instrumented!",
                               m->toClassName, m->methodName, m->methodDescriptor);
                }
            }
        }
        pos += getMemberLength((PROBE_BYTE*)pos);
    }
    // A second wrapper of the same name and descriptor would make the class
    // invalid (and the first would call the second).
    if (wrapped) {
        logError("Class %.*s has been instrumented for %s.%s %s already; it is not instrumented again",
                 r.thisNameLength, (const char*)r.thisName, m->toClassName, m->methodName,
                 m->methodDescriptor);
        return false;
    }

    r.listed = (PROBE_BYTE*)calloc(r.count + 1, 1);
    if (r.listed == NULL) {
        logError("malloc failed!");
        return false;
    }
    for (unsigned j = 0; j < r.toPatchCount; j++) r.listed[r.toPatch[j]] = 1;
    CallSites sites;
    if (!findCallSites(r.classData, r.pool, &r.layout, r.listed, &sites)) {
        logError("The code of class %.*s cannot be decoded; it is not instrumented", r.thisNameLength,
                 (const char*)r.thisName);
        return false;
    }
    if (!declared) {
        int kinds = (sites.staticCalls > 0) + (sites.specialCalls > 0) + (sites.virtualCalls > 0);
        if (kinds > 1) {
            logError("The defineClass method %s.%s %s is called in more than one way; "
                     "class %.*s is not instrumented",
                     m->toClassName, m->methodName, m->methodDescriptor, r.thisNameLength,
                     (const char*)r.thisName);
            return false;
        }
        // Nothing tells how a method of another class is to be called (nor
        // that this class may call it on itself), so the wrapper's own call
        // might not verify.
        if (kinds == 0 && !calledIsOwn) {
            logError("The defineClass method %s.%s %s is never called by class %.*s; it is not "
                     "instrumented",
                     m->toClassName, m->methodName, m->methodDescriptor, r.thisNameLength,
                     (const char*)r.thisName);
            return false;
        }
        if (sites.staticCalls > 0) r.methodAccessFlags = ACC_STATIC;
        else if (sites.specialCalls > 0) r.methodAccessFlags = ACC_FINAL;  // keep invokespecial
    }
    // A redirected call names this class's private wrapper, so the verifier
    // checks its receiver against this class. That is how it was checked
    // before only when the call named this class already, or was an
    // invokespecial (whose receiver is always this class's).
    if (!calledIsOwn && !r.isStatic() && sites.virtualCalls > 0) {
        logError("The defineClass method %s.%s %s is called on objects that need not be of "
                 "class %.*s; the class is not instrumented",
                 m->toClassName, m->methodName, m->methodDescriptor, r.thisNameLength,
                 (const char*)r.thisName);
        return false;
    }
    return true;
}

// The loader slot must hold a reference (this included), handed on as an
// Object; the name slot a String, or the wrapper's calls of ClassLoaderMap
// would not verify.
bool checkParameterSlots(Rewrite& r) {
    const DefineClassMethod* m = r.m;
    r.operandTypes = parseDescriptor((PROBE_BYTE*)m->methodDescriptor,
                                     (PROBE_USHORT)(r.descriptorLength > 0xFFFF ? 0 : r.descriptorLength));
    if (r.operandTypes == NULL) return false;
    size_t letters = strlen(r.operandTypes);
    bool loaderOk = false, nameOk = false;
    unsigned slot = 0;
    if (!r.isStatic()) {
        loaderOk = m->parameterIndex.classLoader == 0;
        slot = 1;
    }
    const char* d = m->methodDescriptor + 1;
    for (size_t j = 0; j + 1 < letters; j++) {
        const char* type = nextParameter(&d);
        if (r.operandTypes[j] == 'A') {
            if (m->parameterIndex.classLoader == slot) loaderOk = true;
            if (m->parameterIndex.className == slot && d - type == STRING_TYPE_LENGTH &&
                memcmp(type, STRING_TYPE, STRING_TYPE_LENGTH) == 0) {
                nameOk = true;
            }
        }
        slot += getOperandTypeSize(r.operandTypes[j]);
    }
    if (!loaderOk || !nameOk) {
        logError("The defineClass method %s.%s %s has no reference parameter in slot %d (class "
                 "loader) or no String parameter in slot %d (class name); it is not instrumented",
                 m->toClassName, m->methodName, m->methodDescriptor, m->parameterIndex.classLoader,
                 m->parameterIndex.className);
        return false;
    }
    return true;
}

// The constants the class lacks, after the fixed ones, and (class files of
// version 50 and up) the stack map frame at the wrapper's handler: the locals
// as the parameters give them, a Throwable on the stack.
bool buildExtraConstantsAndFrame(Rewrite& r) {
    r.next = r.count + FIXED_CONSTANT_COUNT;
    if (r.exceptionsName == 0) {
        putUtf8(&r.extra, "Exceptions", 10);
        r.exceptionsName = (PROBE_USHORT)r.next++;
    }
    if (r.classFormatErrorClass == 0) {
        r.classFormatErrorClass =
            appendClass(&r.extra, CLASS_FORMAT_ERROR, sizeof(CLASS_FORMAT_ERROR) - 1, &r.next);
    }
    r.needsFrame = r.majorVersion >= 50;
    if (r.needsFrame) {
        if (r.stackMapTableName == 0) {
            putUtf8(&r.extra, "StackMapTable", 13);
            r.stackMapTableName = (PROBE_USHORT)r.next++;
        }
        size_t letters = strlen(r.operandTypes);
        r.appended = (AppendedClass*)malloc(sizeof(AppendedClass) * (letters + 1));
        if (r.appended == NULL) {
            logError("malloc failed!");
            return false;
        }
        int appendedCount = 0;
        ClassWriter* frame = &r.frame;
        writeU1(frame, 255);  // full_frame
        writeU2(frame, r.wrapper->exception_table[0].handler_pc);
        writeU2(frame, (unsigned)(letters - 1 + (r.isStatic() ? 0 : 1)));
        if (!r.isStatic()) {
            writeU1(frame, 7);
            writeU2(frame, r.thisClass);
        }
        // Walk the descriptor's parameters again for the reference types.
        const char* d = r.m->methodDescriptor + 1;
        for (size_t j = 0; j + 1 < letters; j++) {
            const char* type = nextParameter(&d);
            switch (r.operandTypes[j]) {
            case 'I': writeU1(frame, 1); break;
            case 'F': writeU1(frame, 2); break;
            case 'D': writeU1(frame, 3); break;
            case 'L': writeU1(frame, 4); break;
            default: {
                // Class constants name arrays by descriptor, others by
                // internal name.
                const char* name = type[0] == 'L' ? type + 1 : type;
                size_t length = (size_t)(d - name) - (type[0] == 'L' ? 1 : 0);
                writeU1(frame, 7);
                writeU2(frame, classIndexFor(r.pool, name, length, r.appended, &appendedCount, &r.extra,
                                           &r.next));
                break;
            }
            }
        }
        writeU2(frame, 1);
        writeU1(frame, 7);
        writeU2(frame, r.at(THROWABLE_CLASS));
    }
    if (r.next > 0xFFFF) {
        logError("The constant pool of class %.*s has no room for the wrapper; it is not "
                 "instrumented", r.thisNameLength, (const char*)r.thisName);
        return false;
    }
    if (readUSHORT(r.data + r.layout.fieldsEnd) == 0xFFFF) {
        logError("Class has no room for another method; it is not instrumented");
        return false;
    }
    return true;
}

// The wrapper's method_info: an Exceptions attribute, then its Code, whose
// length is written as a placeholder and patched once the body is written.
bool buildMethod(Rewrite& r) {
    const MethodData* w = r.wrapper;
    ClassWriter* method = &r.method;
    writeU2(method, r.isStatic() ? 0x000A : 0x0002);
    writeU2(method, r.at(WRAPPER_NAME));
    writeU2(method, r.wrappedDescriptor);
    writeU2(method, 2);
    writeU2(method, r.exceptionsName);
    writeU4(method, 4);
    writeU2(method, 1);
    writeU2(method, r.classFormatErrorClass);
    writeU2(method, r.codeName);
    size_t codeLengthAt = method->length;
    writeU4(method, 0);
    writeU2(method, w->max_stack);
    writeU2(method, w->max_locals);
    writeU4(method, w->code_length);
    writeBytes(method, w->code, w->code_length);
    writeU2(method, w->exception_table_length);
    for (int j = 0; j < w->exception_table_length; j++) {
        writeU2(method, w->exception_table[j].start_pc);
        writeU2(method, w->exception_table[j].end_pc);
        writeU2(method, w->exception_table[j].handler_pc);
        writeU2(method, w->exception_table[j].catch_type);
    }
    if (r.needsFrame) {
        writeU2(method, 1);
        writeU2(method, r.stackMapTableName);
        writeU4(method, (PROBE_ULONG)(2 + r.frame.length));
        writeU2(method, 1);
        writeBytes(method, r.frame.data, r.frame.length);
    } else {
        writeU2(method, 0);
    }
    patchU4(method, codeLengthAt, (PROBE_ULONG)(method->length - codeLengthAt - 4));
    if (r.extra.failed || method->failed || r.frame.failed) {
        logError("malloc failed!");
        return false;
    }
    return true;
}

// The fixed constants, in the order of FixedConstant.
bool buildFixedConstants(Rewrite& r) {
    ClassWriter* fixed = &r.fixed;
    size_t wrapperNameLength = sizeof(WRAPPER_PREFIX) - 1 + r.nameLength;
    writeU1(fixed, CONSTANT_Utf8);  // WRAPPER_NAME
    writeU2(fixed, (unsigned)wrapperNameLength);
    writeBytes(fixed, WRAPPER_PREFIX, sizeof(WRAPPER_PREFIX) - 1);
    writeBytes(fixed, r.m->methodName, r.nameLength);
    // WRAPPER_NAME_AND_TYPE
    putPair(fixed, CONSTANT_NameAndType, r.at(WRAPPER_NAME), r.wrappedDescriptor);
    putUtf8(fixed, THROWABLE, sizeof(THROWABLE) - 1);  // THROWABLE_NAME
    writeU1(fixed, CONSTANT_Class);                      // THROWABLE_CLASS
    writeU2(fixed, r.at(THROWABLE_NAME));
    putUtf8(fixed, CLASS_LOADER_MAP_CLASS, sizeof(CLASS_LOADER_MAP_CLASS) - 1);  // MAP_NAME
    putUtf8(fixed, "put", 3);                                                   // PUT_NAME
    putUtf8(fixed, PUT_SIGNATURE, sizeof(PUT_SIGNATURE) - 1);                   // PUT_DESCRIPTOR
    putUtf8(fixed, "remove", 6);                                                // REMOVE_NAME
    putUtf8(fixed, REMOVE_SIGNATURE, sizeof(REMOVE_SIGNATURE) - 1);             // REMOVE_DESCRIPTOR
    writeU1(fixed, CONSTANT_Class);  // MAP_CLASS
    writeU2(fixed, r.at(MAP_NAME));
    // PUT_, REMOVE_ and WRAPPED_NAME_AND_TYPE, then the three Methodrefs.
    putPair(fixed, CONSTANT_NameAndType, r.at(PUT_NAME), r.at(PUT_DESCRIPTOR));
    putPair(fixed, CONSTANT_NameAndType, r.at(REMOVE_NAME), r.at(REMOVE_DESCRIPTOR));
    putPair(fixed, CONSTANT_NameAndType, r.wrappedName, r.wrappedDescriptor);
    putPair(fixed, CONSTANT_Methodref, r.at(MAP_CLASS), r.at(PUT_NAME_AND_TYPE));
    putPair(fixed, CONSTANT_Methodref, r.at(MAP_CLASS), r.at(REMOVE_NAME_AND_TYPE));
    putPair(fixed, CONSTANT_Methodref, r.toClass, r.at(WRAPPED_NAME_AND_TYPE));
    if (fixed->failed || wrapperNameLength > 0xFFFF) {
        logError(fixed->failed ? "malloc failed!" : "Method name too long");
        return false;
    }
    return true;
}

// The new class file, allocated at its exact size: the input with the
// redirected Methodrefs, the new constants and the wrapper method.
ClassData* assemble(Rewrite& r) {
    const PROBE_BYTE* data = r.data;
    size_t poolLength = (size_t)(r.pool->end - r.pool->start);
    size_t poolEnd = r.layout.poolEnd;
    size_t total = (size_t)r.classData->classDataLen + r.fixed.length + r.extra.length + r.method.length;
    if (total > 0x7FFFFFFF) {
        logError("Class too large to instrument");
        return NULL;
    }
    ClassWriter out;
    writerReserve(&out, total);
    writeBytes(&out, data, 8);  // magic, minor and major version
    writeU2(&out, r.next);
    // The pool, with the listed Methodrefs naming the wrapper.
    size_t copiedPool = out.length;
    writeBytes(&out, r.pool->start, poolLength);
    for (unsigned j = 0; j < r.toPatchCount; j++) {
        size_t operands = copiedPool + (size_t)(r.pool->entries[r.toPatch[j]] - r.pool->start) + 1;
        patchU2(&out, operands, r.thisClass);
        patchU2(&out, operands + 2, r.at(WRAPPER_NAME_AND_TYPE));
    }
    writeBytes(&out, r.fixed.data, r.fixed.length);
    writeBytes(&out, r.extra.data, r.extra.length);
    // access_flags up to the end of the fields.
    writeBytes(&out, data + poolEnd, r.layout.fieldsEnd - poolEnd);
    writeU2(&out, (unsigned)readUSHORT(data + r.layout.fieldsEnd) + 1);
    writeBytes(&out, data + r.layout.fieldsEnd + 2, r.layout.methodsEnd - r.layout.fieldsEnd - 2);
    writeBytes(&out, r.method.data, r.method.length);
    // Class attributes (and whatever follows them) unchanged.
    writeBytes(&out, data + r.layout.methodsEnd, (size_t)r.classData->classDataLen - r.layout.methodsEnd);
    ClassData* result = (ClassData*)malloc(sizeof(ClassData));
    size_t length = 0;
    PROBE_BYTE* bytes = result != NULL ? writerTake(&out, &length) : NULL;
    if (bytes == NULL) {
        logError("malloc failed!");
        free(result);
        return NULL;
    }
    result->classData = bytes;
    result->classDataLen = (int32_t)length;
    return result;
}

}  // namespace

ClassData* instrumentDefineClass(ClassData* classData, DefineClassMethod* defineClassMethod,
                                 ConstantPool* constant_pool) {
    Rewrite r;
    r.classData = classData;
    r.m = defineClassMethod;
    r.pool = constant_pool;
    if (classData == NULL || r.pool == NULL || r.m == NULL || r.m->toClassName == NULL ||
        r.m->methodName == NULL || r.m->methodDescriptor == NULL ||
        !parseClassLayout(classData, r.pool, &r.layout)) {
        return NULL;
    }
    r.data = classData->classData;
    r.count = r.pool->count;
    r.majorVersion = readUSHORT(r.data + 6);
    r.thisClass = r.layout.thisClass;
    r.classAccessFlags = r.layout.accessFlags;
    r.thisNameLength = 0;
    r.thisName = constantClassName(r.pool, r.thisClass, &r.thisNameLength);
    r.toLength = strlen(r.m->toClassName);
    r.nameLength = strlen(r.m->methodName);
    r.descriptorLength = strlen(r.m->methodDescriptor);

    if (!scanPool(r) || !checkCallers(r) || !checkParameterSlots(r)) return NULL;
    r.wrapper = generateWrapperMethod(r.classAccessFlags, r.methodAccessFlags, defineClassMethod,
                                      r.at(PUT_METHODREF), r.at(REMOVE_METHODREF),
                                      r.at(WRAPPED_METHODREF), r.at(THROWABLE_CLASS));
    if (r.wrapper == NULL) return NULL;
    if (!buildExtraConstantsAndFrame(r) || !buildMethod(r) || !buildFixedConstants(r)) return NULL;
    return assemble(r);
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

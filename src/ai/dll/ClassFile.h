// Class-file reading: an index over a class file's constant pool, the lengths
// of the structures that follow it, descriptor reduction to operand-type
// letters and the in-memory form of a generated Code attribute. Class-file
// output goes through ClassWriter.
//
// Class bytes are untrusted. Every reader here that walks a class file takes
// the end of the bytes (`limit`) and reports failure instead of reading past
// it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "WeftInterface.h"

// Entry size in bytes, tag byte included, for tags 0..12 (0 = not accepted;
// Utf8, tag 1, has a variable size and is handled apart).
extern const int CONSTANT_POOL_SIZES[13];

// Constant-pool tags.
enum {
    CONSTANT_Utf8 = 1,
    CONSTANT_Integer = 3,
    CONSTANT_Float = 4,
    CONSTANT_Long = 5,
    CONSTANT_Double = 6,
    CONSTANT_Class = 7,
    CONSTANT_String = 8,
    CONSTANT_Fieldref = 9,
    CONSTANT_Methodref = 10,
    CONSTANT_InterfaceMethodref = 11,
    CONSTANT_NameAndType = 12,
    CONSTANT_MethodHandle = 15,
    CONSTANT_MethodType = 16,
    CONSTANT_Dynamic = 17,
    CONSTANT_InvokeDynamic = 18,
    CONSTANT_Module = 19,
    CONSTANT_Package = 20
};

// Index over one class file's constant pool. Points into the class bytes and
// copies nothing: valid only while those bytes are. Every entry it indexes lies
// wholly between `start` and `end`.
typedef struct ConstantPool {
    PROBE_USHORT count;    // constant_pool_count: highest index + 1
    PROBE_BYTE** entries;  // tag byte of entry i; [0] and the slot after Long/Double are NULL
    PROBE_BYTE* start;     // first entry (byte after constant_pool_count)
    PROBE_BYTE* end;       // first byte after the pool (access_flags)
} ConstantPool;

typedef struct ExceptionTableEntry {
    PROBE_USHORT start_pc;
    PROBE_USHORT end_pc;
    PROBE_USHORT handler_pc;
    PROBE_USHORT catch_type;
} ExceptionTableEntry;

// A Code attribute under construction.
typedef struct MethodData {
    PROBE_USHORT max_stack;
    PROBE_USHORT max_locals;
    PROBE_ULONG code_length;
    PROBE_BYTE* code;
    PROBE_USHORT exception_table_length;
    ExceptionTableEntry* exception_table;
} MethodData;

// Where the parts of a class file after the pool begin and end (offsets from
// the first byte of the class file). Filled by parseClassLayout.
typedef struct ClassLayout {
    size_t poolEnd;          // access_flags
    PROBE_USHORT accessFlags;
    PROBE_USHORT thisClass;  // this_class index
    PROBE_USHORT superClass;
    size_t fieldsCount;      // offset of fields_count
    size_t fieldsEnd;        // offset of methods_count
    size_t methodsEnd;       // offset of attributes_count
    size_t attributesEnd;    // one past the last class attribute
} ClassLayout;

// Name-form conversions, in place; NULL is returned unchanged.
char* dotToSlash(char* buffer);
char* slashToDot(char* buffer);

// Class-file reading. `data` points at constant_pool_count (offset 8 of the
// class file), `limit` one past the last class byte. Returns NULL and logs on
// an unknown tag, an entry running past `limit`, a Long/Double in the last
// index, or an allocation failure; nothing stays allocated then.
ConstantPool* parseConstantPool(PROBE_BYTE* data, const PROBE_BYTE* limit);
void freeConstantPool(ConstantPool* constant_pool);

// Unchecked lengths, for structures already known to lie within the bytes:
// 6 + attribute_length; 8 + the lengths of a member's attributes.
int getAttributeLength(PROBE_BYTE* buffer);
int getMemberLength(PROBE_BYTE* buffer);

// Checked lengths: -1 when the structure does not lie wholly before `limit`.
int64_t checkedAttributeLength(const PROBE_BYTE* buffer, const PROBE_BYTE* limit);
int64_t checkedMemberLength(const PROBE_BYTE* buffer, const PROBE_BYTE* limit);

// Walks the whole class file (after the pool) within `classDataLen` bytes.
// False, with a logged reason, when it is truncated or its indexes are out of
// range. Trailing bytes after the attributes are tolerated (attributesEnd says
// where they begin).
PROBE_BOOL parseClassLayout(const ClassData* classData, const ConstantPool* constant_pool,
                            ClassLayout* layout);

// Pool look-ups; NULL when the index is out of range or of another kind.
const PROBE_BYTE* constantEntry(const ConstantPool* constant_pool, PROBE_USHORT index,
                                PROBE_BYTE tag);
// The bytes and length of a Utf8 entry.
const PROBE_BYTE* constantUtf8(const ConstantPool* constant_pool, PROBE_USHORT index,
                               PROBE_USHORT* length);
// The name (internal form) of a Class entry.
const PROBE_BYTE* constantClassName(const ConstantPool* constant_pool, PROBE_USHORT index,
                                    PROBE_USHORT* length);

// Operand-type letters: 'A' reference, 'I' int and narrower, 'F', 'D',
// 'L' long (not a reference!), 'V' void.
char getOperandType(PROBE_BYTE* descriptor);
// "(Ljava/lang/String;[BII)Ljava/lang/Class;" -> "AAIIA". New C-allocated
// text, or NULL (logged) for a malformed descriptor or allocation failure.
// Never reads past descriptor_len bytes.
char* parseDescriptor(PROBE_BYTE* descriptor, PROBE_USHORT descriptor_len);
PROBE_USHORT getOperandTypeSize(char operandType);

// Big-endian reads of bytes already known to be in range.
PROBE_USHORT readUSHORT(const PROBE_BYTE* buffer);
PROBE_ULONG readULONG(const PROBE_BYTE* buffer);

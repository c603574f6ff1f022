// Walks an arbitrary class file the way weft does: index the pool, walk the
// structures after it, reduce descriptors, and rewrite the class for the
// first method it calls. A rewrite must always parse again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ClassFile.h"
#include "Config.h"
#include "Log.h"
#include "LoaderMap.h"

// Returns a malloc'd, NUL-terminated copy of a counted constant-pool string; the copies go into
// the DefineClassMethod fields and are freed at the end of rewriteFor.
static char* copyText(const PROBE_BYTE* bytes, PROBE_USHORT length) {
    char* text = (char*)malloc((size_t)length + 1);
    memcpy(text, bytes, length);
    text[length] = '\0';
    return text;
}

// Follows the methodref to its class and NameAndType entries, then to the method's name and
// descriptor. It builds the DefineClassMethod that instrumentLoader takes, and checks that any
// class it rewrites parses again.
static void rewriteFor(const ClassData* classData, const ConstantPool* pool, const ClassLayout* layout,
                       PROBE_USHORT methodref, PROBE_USHORT loaderSlot, PROBE_USHORT nameSlot) {
    // In the class file format a Methodref entry is a tag byte followed by a class index and a
    // NameAndType index, which are read at offsets 1 and 3. A NameAndType entry holds a name index
    // and a descriptor index at the same offsets.
    const PROBE_BYTE* ref = constantEntry(pool, methodref, CONSTANT_Methodref);
    const PROBE_BYTE* nameAndType = ref ? constantEntry(pool, readUSHORT(ref + 3), CONSTANT_NameAndType) : NULL;
    PROBE_USHORT fromLength = 0, toLength = 0, nameLength = 0, descriptorLength = 0;
    const PROBE_BYTE* from = constantClassName(pool, layout->thisClass, &fromLength);
    const PROBE_BYTE* to = ref ? constantClassName(pool, readUSHORT(ref + 1), &toLength) : NULL;
    const PROBE_BYTE* name = nameAndType ? constantUtf8(pool, readUSHORT(nameAndType + 1), &nameLength) : NULL;
    const PROBE_BYTE* descriptor =
        nameAndType ? constantUtf8(pool, readUSHORT(nameAndType + 3), &descriptorLength) : NULL;
    // Any index that does not resolve to the expected entry type leaves a null here, and the call
    // is not rewritten.
    if (!from || !to || !name || !descriptor) return;

    // Zeroed so that every field not set below is zero or null.
    DefineClassMethod m;
    memset(&m, 0, sizeof m);
    m.fromClassName = copyText(from, fromLength);
    m.fromClassNameLength = fromLength;
    m.toClassName = copyText(to, toLength);
    m.methodName = copyText(name, nameLength);
    m.methodDescriptor = copyText(descriptor, descriptorLength);
    // The two parameter slots are 0 to 3, taken from the input's last two bytes.
    m.parameterIndex.classLoader = loaderSlot;
    m.parameterIndex.className = nameSlot;

    // When instrumentLoader rewrites the class, it leaves the new bytes in current; classData
    // still describes the input buffer.
    ClassData current = *classData;
    if (instrumentLoader(m, (PROBE_BYTE*)from, fromLength, &current, (ConstantPool*)pool, *classData)) {
        // The rewritten pool is parsed from offset 8, past the magic number and the two version
        // fields. An unparsable pool or layout aborts, so the fuzzer reports it.
        ConstantPool* again = parseConstantPool(current.classData + 8, current.classData + current.classDataLen);
        ClassLayout layoutAgain;
        if (again == NULL || !parseClassLayout(&current, again, &layoutAgain)) abort();
        freeConstantPool(again);
        free(current.classData);
    }
    // The four copies are freed whether or not a rewrite happened.
    free(m.fromClassName);
    free(m.toClassName);
    free(m.methodName);
    free(m.methodDescriptor);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    // Quiet: no message is gated on once the configuration counts as read.
    configRead = TRUE;
    config.loggingException = FALSE;
    config.loggingMessage = FALSE;
    config.dumpClasses = FALSE;
    logSetFlags(LogFlags{true, false, false, false, false, NULL});
    // Shorter inputs are skipped: besides the 8-byte header, the last three bytes choose the call
    // and the slots. The upper limit keeps size within the int32_t length of ClassData.
    if (size < 10 || size > 0x7FFFFFFF) return 0;
    PROBE_BYTE* data = (PROBE_BYTE*)malloc(size);
    memcpy(data, input, size);
    ClassData classData = {(int32_t)size, data};
    ConstantPool* pool = parseConstantPool(data + 8, data + size);
    ClassLayout layout;
    if (pool != NULL && parseClassLayout(&classData, pool, &layout)) {
        int methodrefs = 0;
        // Pool indexes start at 1, because the class file format leaves index 0 unused.
        for (int i = 1; i < pool->count; i++) {
            PROBE_USHORT length = 0;
            const PROBE_BYTE* text = constantUtf8(pool, (PROBE_USHORT)i, &length);
            // A UTF-8 entry starting with '(' has the shape of a method descriptor; the reduced
            // descriptor is freed at once.
            if (text != NULL && length > 0 && text[0] == '(') {
                free(parseDescriptor((PROBE_BYTE*)text, length));
            }
            if (constantEntry(pool, (PROBE_USHORT)i, CONSTANT_Methodref)) methodrefs++;
        }
        // Which call to rewrite, and the slots, come from the input's last
        // bytes, so the fuzzer steers them too.
        if (methodrefs > 0) {
            // With 3 methodrefs and data[size - 3] = 7, pick is 1. The loop below counts pick down
            // on each methodref and stops at the second one.
            int pick = data[size - 3] % methodrefs;
            for (int i = 1; i < pool->count; i++) {
                if (constantEntry(pool, (PROBE_USHORT)i, CONSTANT_Methodref) && pick-- == 0) {
                    rewriteFor(&classData, pool, &layout, (PROBE_USHORT)i, data[size - 1] % 4,
                               data[size - 2] % 4);
                    break;
                }
            }
        }
    }
    freeConstantPool(pool);
    free(data);
    return 0;
}

// Class-loader rewrite: the wrapper's code, the rewritten file against JDK 17's
// own java.lang.ClassLoader, the refusals, and javac-compiled loaders run on a
// real JVM with the verifier on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ClassFile.h"
#include "Config.h"
#include "FailingAlloc.h"
#include "LoaderMap.h"
#include "TestClasses.h"

namespace {

// Tests the rewrite that points every Methodref to a configured define method at a generated
// wrapper. The wrapper calls ClassLoaderMap.put with the class name and the loader, calls the
// original, then calls remove with the name on both the normal and the exceptional path. Inputs
// are javac-compiled test classes, JDK classes, and HandClass output built byte by byte. rewrite()
// is the common path: parse, call instrumentDefineClass, copy the result out and free what the
// library allocated. Checks read the output at class-file offsets through Parsed, and the OnTheJvm
// tests run a Java harness on rewritten files written to a scratch directory.
const char* const DEFINE_CLASS = "(Ljava/lang/String;[BII)Ljava/lang/Class;";
// Descriptor of the JDK's static native defineClass1: loader, name, bytes, offset, length,
// protection domain and source, seven parameter slots in all.
const char* const DEFINE_CLASS1 =
    "(Ljava/lang/ClassLoader;Ljava/lang/String;[BIILjava/security/ProtectionDomain;"
    "Ljava/lang/String;)Ljava/lang/Class;";
// Internal name of the map class whose put and remove the wrapper calls; the pool checks below
// expect it as a Class constant at count + 9.
const char* const LOADER_MAP = "com/orvane/halvard/weft/injector/ClassLoaderMap";

// Builds one configuration record without copying: the returned struct points at the caller's
// strings, so they must outlive every use of it. The fields not set here stay zero through the
// memset, and only the from-class name gets a length.
DefineClassMethod entry(const char* from, const char* to, const char* name, const char* descriptor,
                        PROBE_USHORT loaderSlot, PROBE_USHORT nameSlot) {
    DefineClassMethod m;
    memset(&m, 0, sizeof m);
    m.fromClassName = const_cast<char*>(from);
    m.fromClassNameLength = (PROBE_ULONG)strlen(from);
    m.toClassName = const_cast<char*>(to);
    m.methodName = const_cast<char*>(name);
    m.methodDescriptor = const_cast<char*>(descriptor);
    m.parameterIndex.classLoader = loaderSlot;
    m.parameterIndex.className = nameSlot;
    return m;
}

// The rewritten bytes, or empty when the class is left unchanged.
Bytes rewrite(const Bytes& in, DefineClassMethod m) {
    Parsed p(in);
    if (!p.ok) return {};
    ClassData* out = instrumentDefineClass(&p.classData, &m, p.pool);
    if (out == nullptr) return {};
    Bytes bytes(out->classData, out->classData + out->classDataLen);
    free(out->classData);
    free(out);
    return bytes;
}

// Bytes 6 and 7 of a class file hold the major version after the four-byte magic and the two-byte
// minor version. Example: major 61 writes 0x00, 0x3D.
Bytes withMajor(Bytes bytes, int major) {
    bytes[6] = (uint8_t)(major >> 8);
    bytes[7] = (uint8_t)major;
    return bytes;
}

// Big-endian u2, as the class file format stores it; bits above 16 are dropped by the casts, so
// u2(0x10003) gives {0x00, 0x03}.
Bytes u2(unsigned v) { return {(uint8_t)(v >> 8), (uint8_t)v}; }

// Joins byte vectors in order; most of the byte-level expectations below are built with it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Big-endian u4 as two u2 halves. Example: 0x0001002C gives {0x00, 0x01, 0x00, 0x2C}.
Bytes u4(PROBE_ULONG v) { return cat({u2(v >> 16), u2(v & 0xFFFF)}); }

// A class made by hand, for shapes javac does not produce: "t/H extends
// java/lang/ClassLoader", version 49, one method "m" per code array, then
// `bareMethods` more without code.
struct HandClass {
    // The entry at position k is constant pool index k + 1, so the pool count written is
    // entries.size() + 1.
    std::vector<Bytes> entries;  // the pool from index 1
    // Maps the exact bytes of an entry to its index, so add() can hand back the index of an equal
    // entry instead of appending it again.
    std::map<Bytes, unsigned> known;

    // Always appends, even if an equal entry exists. Tests use it to get duplicate Methodrefs or
    // filler constants, and the new index is the new size because index 0 is unused.
    unsigned again(const Bytes& entry) {
        entries.push_back(entry);
        return (unsigned)entries.size();
    }
    // Deduplicating add: the first call for given bytes appends through again() and records the
    // index; later calls return that index without growing the pool.
    unsigned add(const Bytes& entry) {
        auto it = known.find(entry);
        return it != known.end() ? it->second : known[entry] = again(entry);
    }
    // Length is text.size() in bytes with no further encoding, which holds for the ASCII names
    // used here.
    unsigned utf8(const std::string& text) {
        return add(cat({{CONSTANT_Utf8}, u2((unsigned)text.size()), Bytes(text.begin(), text.end())}));
    }
    unsigned cls(const std::string& name) { return add(cat({{CONSTANT_Class}, u2(utf8(name))})); }
    // Returns the Methodref bytes without adding them, so a caller can pick add() for a shared
    // index or again() for a duplicate. The class and NameAndType it refers to are still added and
    // deduplicated.
    Bytes methodrefEntry(const std::string& owner, const std::string& name, const std::string& descriptor) {
        unsigned nameAndType = add(cat({{CONSTANT_NameAndType}, u2(utf8(name)), u2(utf8(descriptor))}));
        return cat({{CONSTANT_Methodref}, u2(cls(owner)), u2(nameAndType)});
    }
    unsigned methodref(const std::string& owner, const std::string& name, const std::string& descriptor) {
        return add(methodrefEntry(owner, name, descriptor));
    }

    // Writes magic, minor 0, major 49, the pool, public super access, this and super class, no
    // interfaces and no fields. Then comes one "m ()V" method per code array, each with a Code
    // attribute, and `bareMethods` abstract copies with no attributes. The pool is written before
    // the methods, so every constant that build() itself looks up must be added first, as it is on
    // the first two lines.
    Bytes build(const std::vector<Bytes>& codes, unsigned bareMethods = 0) {
        unsigned self = cls("t/H"), super = cls("java/lang/ClassLoader"), code = utf8("Code");
        unsigned name = utf8("m"), descriptor = utf8("()V");
        // The count is entries.size() + 1 because pool indexes start at 1.
        Bytes out = cat({{0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 49}, u2((unsigned)entries.size() + 1)});
        for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
        // 0x0021 is public with ACC_SUPER; the two zeros are the interface and field counts, and
        // methods_count covers the coded and the bare methods.
        out = cat({out, u2(0x0021), u2(self), u2(super), u2(0), u2(0), u2((unsigned)codes.size() + bareMethods)});
        for (const Bytes& c : codes) {
            // Attribute length 12 + code size counts max_stack, max_locals, code_length, the code,
            // an empty exception table and zero nested attributes. The code bytes are written
            // unchecked, so truncated or undecodable code reaches the rewrite as given.
            out = cat({out, u2(0x0001), u2(name), u2(descriptor), u2(1), u2(code), u4(12 + (unsigned)c.size()),
                       u2(10), u2(10), u4((unsigned)c.size()), c, u2(0), u2(0)});
        }
        // Access 0x0401 is public abstract, which lets these methods carry no Code attribute; all
        // share the name and descriptor of "m".
        Bytes bare = cat({u2(0x0401), u2(name), u2(descriptor), u2(0)});
        for (unsigned i = 0; i < bareMethods; i++) out.insert(out.end(), bare.begin(), bare.end());
        // The trailing u2(0) is the class's attributes_count.
        return cat({out, u2(0)});
    }
};

// t/H running `ops` in one method, each invoke opcode followed by the index of
// a Methodref to `owner`.d with the define descriptor; a pool grown by
// `integers` constants and `bareMethods` methods more.
Bytes handCaller(const char* owner, const Bytes& ops, unsigned integers = 0, unsigned bareMethods = 0) {
    // The Methodref is added first, so its index and those of its parts are fixed before the
    // filler integers push the pool count up.
    HandClass h;
    unsigned ref = h.methodref(owner, "d", "(Ljava/lang/String;[BII)Ljava/lang/Class;");
    // again() is needed here because each integer is distinct anyway; the values 0, 1, 2, ... only
    // keep the entries different.
    for (unsigned i = 0; i < integers; i++) h.again(cat({{CONSTANT_Integer}, u4(i)}));
    Bytes code;
    // Only the three invoke opcodes 0xB6 to 0xB8 get a two-byte operand, always the same
    // Methodref; any other byte is copied as it stands, which lets tests place bad or truncated
    // instructions.
    for (PROBE_BYTE op : ops) {
        code.push_back(op);
        if (op >= 0xB6 && op <= 0xB8) code = cat({code, u2(ref)});
    }
    return h.build({code}, bareMethods);
}

// Copies the bytes of the parsed file between two absolute offsets, used to compare unchanged
// sections of input and output.
Bytes region(const Parsed& p, size_t from, size_t to) { return Bytes(p.data + from, p.data + to); }

// Scans the whole pool for a Class constant with this name. Empty slots, such as index 0, are
// skipped by the null test.
bool hasClass(const Parsed& p, const std::string& name) {
    for (int i = 1; i < p.pool->count; i++) {
        if (p.pool->entries[i] && p.pool->entries[i][0] == CONSTANT_Class &&
            p.className((PROBE_USHORT)i) == name) {
            return true;
        }
    }
    return false;
}

// Owns a generated MethodData and frees it through freeMethodData when the test scope ends, also
// when an ASSERT returns early.
struct Wrapper {
    MethodData* m;
    explicit Wrapper(MethodData* data) : m(data) {}
    ~Wrapper() { freeMethodData(m); }
    Bytes code() const { return Bytes(m->code, m->code + m->code_length); }
};

// With count = 0x100 the pool indexes passed are put 0x10D, remove 0x10E, define 0x10F and
// Throwable 0x103, matching the layout the rewrite gives its sixteen constants.
TEST(WrapperMethod, WorkedExample) {
    DefineClassMethod m = entry("a/L", "a/L", "defineClass0",
                                "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;",
                                0, 1);
    const unsigned count = 0x100;
    // Class flags 0 with a private method (0x0002) selects invokespecial for the inner call,
    // visible as 0xB7 in the expected code.
    Wrapper w(generateWrapperMethod(0, 0x0002, &m, count + 13, count + 14, count + 15, count + 3));
    ASSERT_NE(w.m, nullptr);
    Bytes P = u2(count + 13), D = u2(count + 15), R = u2(count + 14);
    // Traced: put(name in slot 1, loader in slot 0) takes 7 bytes. Loading this and five
    // parameters plus the call takes 15, ending at 22. Storing the result in slot 6, remove and
    // areturn take 10, ending at 32. The handler repeats that with athrow, 10 more, so 42 bytes in
    // all.
    Bytes expected = cat({{0x19, 1, 0x19, 0, 0xB8}, P,
                          {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0x19, 5, 0xB7}, D,
                          {0x3A, 6, 0x19, 1, 0xB8}, R, {0x19, 6, 0xB0},
                          {0x3A, 6, 0x19, 1, 0xB8}, R, {0x19, 6, 0xBF}});
    EXPECT_EQ(w.code(), expected);
    EXPECT_EQ(w.m->code_length, 42u);
    // Six values are pushed for the inner call: the receiver plus five parameter slots.
    EXPECT_EQ(w.m->max_stack, 6);
    // Slots 0 to 5 hold this and the parameters; slot 6 is the one local added for the result or
    // the caught exception.
    EXPECT_EQ(w.m->max_locals, 7);
    ASSERT_EQ(w.m->exception_table_length, 1);
    // The protected range starts after the 7-byte put call, so a failing put is not followed by
    // remove, and it ends where the handler begins at 32.
    EXPECT_EQ(w.m->exception_table[0].start_pc, 7);
    EXPECT_EQ(w.m->exception_table[0].end_pc, 32);
    EXPECT_EQ(w.m->exception_table[0].handler_pc, 32);
    EXPECT_EQ(w.m->exception_table[0].catch_type, count + 3);
}

// Each case fixes how the inner call is made and how big the frame is. The first 7 bytes are
// always aload name, aload loader, invokestatic put, and 1013 encodes as 0x03 0xF5.
TEST(WrapperMethod, CallKindSlotsAndSizes) {
    struct Case {
        const char* what;
        PROBE_USHORT classFlags, methodFlags;
        const char* descriptor;
        PROBE_USHORT loaderSlot, nameSlot;
        Bytes callPrefix;  // the loads and the inner invoke opcode
        int maxStack, maxLocals;
    } cases[] = {
        {"private", 0, 0x0002, DEFINE_CLASS, 0, 1,
         {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB7}, 5, 6},
        {"final", 0, 0x0010, DEFINE_CLASS, 0, 1, {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB7}, 5, 6},
        {"final class", 0x0010, 0x0001, DEFINE_CLASS, 0, 1,
         {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB7}, 5, 6},
        {"virtual", 0x0001, 0x0004, DEFINE_CLASS, 0, 1,
         {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB6}, 5, 6},
        {"static", 0, 0x000A, DEFINE_CLASS1, 0, 1,
         {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0x19, 5, 0x19, 6, 0xB8}, 7, 8},
        {"long and double", 0, 0x0002, "(JLjava/lang/String;DLjava/lang/ClassLoader;)Ljava/lang/Class;", 6, 3,
         {0x19, 0, 0x16, 1, 0x19, 3, 0x18, 4, 0x19, 6, 0xB7}, 7, 8},
        // The two values for put need two stack slots even for one parameter.
        {"static, one parameter", 0, 0x0008, "(Ljava/lang/String;)Ljava/lang/Class;", 0, 0, {0x19, 0, 0xB8}, 2, 2},
    };
    // Each case gets its own record on the stack, so the Wrapper can free its MethodData before
    // the next case.
    for (const Case& c : cases) {
        DefineClassMethod m = entry("a/L", "a/L", "d", c.descriptor, c.loaderSlot, c.nameSlot);
        Wrapper w(generateWrapperMethod(c.classFlags, c.methodFlags, &m, 1013, 1014, 1015, 1003));
        ASSERT_NE(w.m, nullptr) << c.what;
        Bytes code = w.code();
        Bytes head = {0x19, (uint8_t)c.nameSlot, 0x19, (uint8_t)c.loaderSlot, 0xB8, 0x03, 0xF5};
        EXPECT_EQ(Bytes(code.begin(), code.begin() + 7), head) << c.what;
        EXPECT_EQ(Bytes(code.data() + 7, code.data() + 7 + c.callPrefix.size()), c.callPrefix) << c.what;
        EXPECT_EQ(w.m->max_stack, c.maxStack) << c.what;
        EXPECT_EQ(w.m->max_locals, c.maxLocals) << c.what;
        EXPECT_EQ(w.m->exception_table[0].start_pc, 7) << c.what;
    }
}

// Each descriptor must be refused with a null result and a log line saying why; a non-reference
// return leaves nothing to hand to areturn. An unclosed or unopened parameter list is reported as
// malformed.
TEST(WrapperMethod, RefusesNonReferenceReturnAndBadDescriptors) {
    struct Case {
        const char* descriptor;
        const char* message;
    } cases[] = {
        {"(Ljava/lang/String;)I", "a/L.d (Ljava/lang/String;)I does not return a reference"},
        {"(Ljava/lang/String;)V", "does not return a reference"},
        {"(Ljava/lang/String;", "Malformed method descriptor '(Ljava/lang/String;'"},
        {"Ljava/lang/String;)Ljava/lang/Class;", "Malformed method descriptor"},
    };
    for (const Case& c : cases) {
        DefineClassMethod m = entry("a/L", "a/L", "d", c.descriptor, 0, 1);
        // stderrOf captures the output of the lambda, and the message is searched as a substring,
        // so the shorter expected texts match longer lines.
        std::string log = stderrOf([&] {
            EXPECT_EQ(generateWrapperMethod(0, 2, &m, 1, 2, 3, 4), nullptr) << c.descriptor;
        });
        EXPECT_NE(log.find(c.message), std::string::npos) << c.descriptor << ": " << log;
    }
}

// JDK 17's java.lang.ClassLoader with its current define method.
struct JdkClassLoader : testing::TestWithParam<int> {};

// Runs once with the JDK's own major version (61) and once with it set to 49, which differ only in
// whether a StackMapTable frame must be produced.
TEST_P(JdkClassLoader, RewritesDefineClass1) {
    const int major = GetParam();
    Bytes in = withMajor(readBytes(jdkClass("java/lang/ClassLoader")), major);
    Parsed before(in);
    ASSERT_TRUE(before.ok);
    const unsigned count = before.pool->count;
    std::vector<unsigned> sites;  // Methodrefs of defineClass1
    // Finds every Methodref owned by java/lang/ClassLoader whose NameAndType is named
    // defineClass1; exactly one is expected, and its index is where the redirect must show.
    for (unsigned i = 1; i < count; i++) {
        const PROBE_BYTE* e = before.pool->entries[i];
        if (e && e[0] == CONSTANT_Methodref && before.className(readUSHORT(e + 1)) == "java/lang/ClassLoader") {
            const PROBE_BYTE* nt = constantEntry(before.pool, readUSHORT(e + 3), CONSTANT_NameAndType);
            if (before.utf8(readUSHORT(nt + 1)) == "defineClass1") sites.push_back(i);
        }
    }
    ASSERT_EQ(sites.size(), 1u);

    Bytes out;
    std::string log = stderrOf([&] {
        // loaderSlot 0 and nameSlot 1 are the first two parameters of the static defineClass1.
        out = rewrite(in, entry("java/lang/ClassLoader", "java/lang/ClassLoader", "defineClass1",
                                DEFINE_CLASS1, 0, 1));
    });
    ASSERT_FALSE(out.empty()) << log;
    // The rewrite goes ahead but logs this, since the target method is not private; the check only
    // needs the phrase.
    EXPECT_NE(log.find("is not private"), std::string::npos);  // static native, package access
    Parsed after(out);
    ASSERT_TRUE(after.ok);

    // Pool: the input entries, then the sixteen, then for a frame what it lacks.
    unsigned extra = 0;
    // From version 50 the frame names each reference local by a Class constant. Each of the four
    // types not already in the pool costs a Utf8 and a Class entry, 2 each.
    if (major >= 50) {
        for (const char* type : {"java/lang/ClassLoader", "java/lang/String", "[B",
                                 "java/security/ProtectionDomain"}) {
            if (!hasClass(before, type)) extra += 2;
        }
    }
    // The sixteen are the wrapper name, its NameAndType, Throwable, the map class, put and remove
    // with their descriptors and NameAndTypes, the original NameAndType, and three Methodrefs.
    // That makes 16 with the extras, and nothing for Exceptions or ClassFormatError, which this
    // class already holds.
    EXPECT_EQ(after.pool->count, count + 16 + extra);
    // Magic, minor and major version come through unchanged.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(in.begin(), in.begin() + 8));
    EXPECT_EQ(after.utf8((PROBE_USHORT)count), "probe$defineClass1");
    EXPECT_EQ(after.className((PROBE_USHORT)(count + 3)), "java/lang/Throwable");
    // count + 9 is the Class of the map class, which the put and remove Methodrefs at count + 13
    // and count + 14 refer to.
    EXPECT_EQ(after.className((PROBE_USHORT)(count + 9)), LOADER_MAP);
    struct Ref {
        unsigned index;
        std::string owner, name, descriptor;
    } refs[] = {{count + 13, LOADER_MAP, "put", "(Ljava/lang/String;Ljava/lang/Object;)V"},
                {count + 14, LOADER_MAP, "remove", "(Ljava/lang/String;)V"},
                {count + 15, "java/lang/ClassLoader", "defineClass1", DEFINE_CLASS1},
                {sites[0], "java/lang/ClassLoader", "probe$defineClass1", DEFINE_CLASS1}};
    for (const Ref& r : refs) {
        const PROBE_BYTE* e = constantEntry(after.pool, (PROBE_USHORT)r.index, CONSTANT_Methodref);
        ASSERT_NE(e, nullptr) << r.index;
        EXPECT_EQ(after.className(readUSHORT(e + 1)), r.owner) << r.index;
        const PROBE_BYTE* nt = constantEntry(after.pool, readUSHORT(e + 3), CONSTANT_NameAndType);
        ASSERT_NE(nt, nullptr);
        EXPECT_EQ(after.utf8(readUSHORT(nt + 1)), r.name);
        EXPECT_EQ(after.utf8(readUSHORT(nt + 3)), r.descriptor);
    }
    // The input pool is copied with only the redirected Methodref changed.
    Bytes expectedPool(before.pool->start, before.pool->end);
    // Offset of the redirected Methodref inside the pool: byte 0 is its tag, bytes 1 and 2 its
    // class and bytes 3 and 4 its NameAndType.
    size_t site = (size_t)(before.pool->entries[sites[0]] - before.pool->start);
    // The redirect keeps the tag and writes this class and the wrapper's NameAndType at count + 1
    // over the old class and NameAndType.
    Bytes patch = cat({u2(before.layout.thisClass), u2(count + 1)});
    std::copy(patch.begin(), patch.end(), expectedPool.data() + site + 1);
    EXPECT_EQ(Bytes(after.pool->start, after.pool->start + expectedPool.size()), expectedPool);
    // The define method that calls defineClass1 now reaches the wrapper.
    size_t caller = after.findMethod("defineClass",
                                     "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;");
    ASSERT_NE(caller, 0u);
    size_t callerCode = after.memberAttribute(caller, "Code");
    // In a Code attribute the u4 code_length sits 10 bytes after the attribute start and the code
    // begins at 14.
    Bytes callerBytes(after.data + callerCode + 14, after.data + callerCode + 14 + after.u4(callerCode + 10));
    // The existing invokestatic keeps its operand: the call site is left as it was and the change
    // happens only in the pool.
    Bytes call = cat({{0xB8}, u2(sites[0])});
    EXPECT_NE(std::search(callerBytes.begin(), callerBytes.end(), call.begin(), call.end()), callerBytes.end());
    // Fields, the input methods and the class attributes are unchanged.
    EXPECT_EQ(region(before, before.layout.poolEnd, before.layout.fieldsEnd),
              region(after, after.layout.poolEnd, after.layout.fieldsEnd));
    EXPECT_EQ(after.methodsCount(), before.methodsCount() + 1);
    // methods_count takes 2 bytes after the fields, so this is the byte length of all input
    // methods, which must come through as one unchanged block.
    size_t inputMethods = before.layout.methodsEnd - before.layout.fieldsEnd - 2;
    EXPECT_EQ(region(before, before.layout.fieldsEnd + 2, before.layout.methodsEnd),
              region(after, after.layout.fieldsEnd + 2, after.layout.fieldsEnd + 2 + inputMethods));
    EXPECT_EQ(region(before, before.layout.methodsEnd, before.layout.attributesEnd),
              region(after, after.layout.methodsEnd, after.layout.attributesEnd));

    // The wrapper, last of the methods.
    size_t wrapper = after.layout.fieldsEnd + 2 + inputMethods;
    // The wrapper is appended after all input methods, so its offset is the end of that block.
    EXPECT_EQ(after.findMethod("probe$defineClass1", DEFINE_CLASS1), wrapper);
    // 0x000A is private static, matching the static target.
    EXPECT_EQ(after.u2(wrapper), 0x000A);
    EXPECT_EQ(after.u2(wrapper + 2), count);  // name "probe$defineClass1"
    // Two attributes: Exceptions and Code, in that order.
    EXPECT_EQ(after.u2(wrapper + 6), 2);
    EXPECT_EQ(after.utf8(after.u2(wrapper + 8)), "Exceptions");  // before Code
    size_t exceptions = after.memberAttribute(wrapper, "Exceptions");
    // Attribute length 4 covers the exception count and one class index; the count is at +6, the
    // class at +8, and the whole attribute takes 10 bytes, which places Code at +10.
    EXPECT_EQ(after.u4(exceptions + 2), 4u);
    EXPECT_EQ(after.className(after.u2(exceptions + 8)), "java/lang/ClassFormatError");
    size_t code = after.memberAttribute(wrapper, "Code");
    ASSERT_EQ(code, exceptions + 10);
    EXPECT_EQ(after.u2(code + 6), 7);  // max_stack
    EXPECT_EQ(after.u2(code + 8), 8);  // max_locals
    // 44 bytes: the 42 of the instance case plus one more parameter load, as traced in
    // WorkedExample, with the handler now at 34.
    ASSERT_EQ(after.u4(code + 10), 44u);
    Bytes P = u2(count + 13), D = u2(count + 15), R = u2(count + 14);
    Bytes expected = cat({{0x19, 1, 0x19, 0, 0xB8}, P,
                          {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0x19, 5, 0x19, 6, 0xB8}, D,
                          {0x3A, 7, 0x19, 1, 0xB8}, R, {0x19, 7, 0xB0},
                          {0x3A, 7, 0x19, 1, 0xB8}, R, {0x19, 7, 0xBF}});
    EXPECT_EQ(region(after, code + 14, code + 14 + 44), expected);
    size_t table = code + 14 + 44;
    // One exception table entry: start 7, end 34, handler 34, catching Throwable at count + 3.
    EXPECT_EQ(region(after, table, table + 10), cat({u2(1), u2(7), u2(34), u2(34), u2(count + 3)}));
    const size_t fixedBytes = 156 + strlen("defineClass1") + strlen(LOADER_MAP) + 36 + 44 + 8;
    // Below version 50 no frame is written and the pool additions must sit in a fixed order, so
    // the whole appended block and the total size can be checked exactly.
    if (major < 50) {
        // The fixed layout, byte for byte: the sixteen constants right after
        // the input pool, no frame, exact size.
        auto utf8 = [](const std::string& text) {
            return cat({{CONSTANT_Utf8}, u2((unsigned)text.size()), Bytes(text.begin(), text.end())});
        };
        // The NameAndType for the original call reuses the input's name and descriptor indexes, so
        // no new Utf8 entries are needed for them.
        const PROBE_BYTE* siteEntry = before.pool->entries[sites[0]];
        const PROBE_BYTE* nameAndType = constantEntry(before.pool, readUSHORT(siteEntry + 3), CONSTANT_NameAndType);
        Bytes toClass = u2(readUSHORT(siteEntry + 1)), name = u2(readUSHORT(nameAndType + 1)),
              descriptor = u2(readUSHORT(nameAndType + 3));
        Bytes sixteen = cat({utf8("probe$defineClass1"),
                             {CONSTANT_NameAndType}, u2(count), descriptor,
                             utf8("java/lang/Throwable"),
                             {CONSTANT_Class}, u2(count + 2),
                             utf8(LOADER_MAP),
                             utf8("put"),
                             utf8("(Ljava/lang/String;Ljava/lang/Object;)V"),
                             utf8("remove"),
                             utf8("(Ljava/lang/String;)V"),
                             {CONSTANT_Class}, u2(count + 4),
                             {CONSTANT_NameAndType}, u2(count + 5), u2(count + 6),
                             {CONSTANT_NameAndType}, u2(count + 7), u2(count + 8),
                             {CONSTANT_NameAndType}, name, descriptor,
                             {CONSTANT_Methodref}, u2(count + 9), u2(count + 10),
                             {CONSTANT_Methodref}, u2(count + 9), u2(count + 11),
                             {CONSTANT_Methodref}, toClass, u2(count + 12)});
        // The pool starts at byte 10, after magic, versions and pool count, and the copied input
        // pool comes first.
        size_t appended = 10 + expectedPool.size();
        EXPECT_EQ(Bytes(out.data() + appended, out.data() + appended + sixteen.size()), sixteen);
        EXPECT_EQ(after.pool->end, after.data + appended + sixteen.size());
        // 0 is the Code attribute's own attributes_count: no StackMapTable.
        EXPECT_EQ(after.u2(table + 10), 0);
        EXPECT_EQ(out.size(), in.size() + fixedBytes);
    } else {
        // One nested attribute, the StackMapTable.
        ASSERT_EQ(after.u2(table + 10), 1);
        size_t smt = table + 12;
        EXPECT_EQ(after.utf8(after.u2(smt)), "StackMapTable");
        // A single frame, at the handler; the straight path needs none.
        EXPECT_EQ(after.u2(smt + 6), 1);
        size_t frame = smt + 8;
        // Tag 255 is a full_frame, with offset_delta 34 because it is the first frame and stands
        // at the handler offset.
        EXPECT_EQ(after.data[frame], 255);
        EXPECT_EQ(after.u2(frame + 1), 34);  // the handler
        EXPECT_EQ(after.u2(frame + 3), 7);   // locals
        std::vector<std::string> locals;
        size_t pos = frame + 5;
        for (int i = 0; i < 7; i++) {
            // Verification type 7 (Object) carries a u2 Class index; the others used here, such as
            // 1 for int, are one byte.
            if (after.data[pos] == 7) {
                locals.push_back(after.className(after.u2(pos + 1)));
                pos += 3;
            } else {
                locals.push_back(std::to_string(after.data[pos]));
                pos += 1;
            }
        }
        // The seven parameter types of defineClass1, with the two ints shown by their type tag 1;
        // the wrapper's added slot 7 is not listed, being unset at the handler.
        std::vector<std::string> expectedLocals = {"java/lang/ClassLoader", "java/lang/String", "[B", "1", "1",
                                                   "java/security/ProtectionDomain", "java/lang/String"};
        EXPECT_EQ(locals, expectedLocals);
        // Stack of one item: the caught Throwable, referenced through count + 3.
        EXPECT_EQ(region(after, pos, pos + 5), cat({u2(1), {7}, u2(count + 3)}));
        // Both attribute lengths exclude their own 6-byte header of name and length, so each is
        // the end of the frame minus the attribute start minus 6.
        EXPECT_EQ(after.u4(smt + 2), (PROBE_ULONG)(pos + 5 - smt - 6));
        EXPECT_EQ(after.u4(code + 2), (PROBE_ULONG)(pos + 5 - code - 6));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, JdkClassLoader, testing::Values(61, 49));

// Only the Methodref whose NameAndType is named defineStatic may differ in its first 5 bytes;
// every other Methodref in the pool must be identical.
TEST(Rewrite, OnlyMatchingMethodrefsAreRedirected) {
    // OwnMethodLoader calls defineClass, defineWith and defineStatic; only
    // the configured one changes.
    Bytes in = readBytes(testClass(17, "weftcf/OwnMethodLoader"));
    // The two parameters before the long are the loader in slot 0 and the name in slot 1, as in a
    // static method with no receiver.
    Bytes out = rewrite(in, entry("weftcf/OwnMethodLoader", "weftcf/OwnMethodLoader", "defineStatic",
                                  "(Ljava/lang/ClassLoader;Ljava/lang/String;[BJ)Ljava/lang/Class;", 0, 1));
    ASSERT_FALSE(out.empty());
    Parsed before(in), after(out);
    int changed = 0;
    for (int i = 1; i < before.pool->count; i++) {
        const PROBE_BYTE* e = before.pool->entries[i];
        if (!e || e[0] != CONSTANT_Methodref) continue;
        bool same = memcmp(e, after.pool->entries[i], 5) == 0;
        const PROBE_BYTE* nt = constantEntry(before.pool, readUSHORT(e + 3), CONSTANT_NameAndType);
        EXPECT_EQ(same, before.utf8(readUSHORT(nt + 1)) != "defineStatic") << i;
        changed += !same;
    }
    EXPECT_EQ(changed, 1);
    size_t wrapper = after.findMethod("probe$defineStatic");
    ASSERT_NE(wrapper, 0u);
    // A static target gives a private static wrapper.
    EXPECT_EQ(after.u2(wrapper), 0x000A);  // declared private static
}

// Two Methodrefs to the same method, made distinct with again(), must both be redirected. One with
// another descriptor and one with another owner must be left exactly as they were.
TEST(Rewrite, EveryMethodrefOfTheMethodIsRedirectedAndNoOther) {
    HandClass h;
    const char* other = "(Ljava/lang/String;[B)Ljava/lang/Class;";
    unsigned first = h.methodref("t/H", "d", DEFINE_CLASS);
    // Duplicate index for identical bytes, which add() would have merged into `first`.
    unsigned second = h.again(h.methodrefEntry("t/H", "d", DEFINE_CLASS));
    unsigned otherDescriptor = h.methodref("t/H", "d", other);
    unsigned otherOwner = h.methodref("t/O", "d", DEFINE_CLASS);
    // Two coded methods, one with each matching call, so the redirects are checked across methods.
    Bytes in = h.build({cat({{0xB6}, u2(first), {0xB6}, u2(otherDescriptor)}),
                        cat({{0xB6}, u2(second), {0xB6}, u2(otherOwner), {0xB1}})});
    Bytes out;
    std::string log = stderrOf([&] { out = rewrite(in, entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1)); });
    ASSERT_FALSE(out.empty()) << log;
    Parsed before(in), after(out);
    ASSERT_TRUE(after.ok);
    const unsigned count = before.pool->count;
    for (unsigned i : {first, second}) {
        // Each redirected entry reads Methodref, this class, and the wrapper NameAndType at count
        // + 1.
        EXPECT_EQ(Bytes(after.pool->entries[i], after.pool->entries[i] + 5),
                  cat({{CONSTANT_Methodref}, u2(before.layout.thisClass), u2(count + 1)})) << i;
    }
    for (unsigned i : {otherDescriptor, otherOwner}) {
        EXPECT_EQ(Bytes(after.pool->entries[i], after.pool->entries[i] + 5),
                  Bytes(before.pool->entries[i], before.pool->entries[i] + 5)) << i;
    }
    // The wrapper calls the method through the new Methodref, virtually (it
    // is inherited, not declared here).
    size_t wrapper = after.findMethod("probe$d", DEFINE_CLASS);
    ASSERT_NE(wrapper, 0u);
    size_t code = after.memberAttribute(wrapper, "Code");
    ASSERT_NE(code, 0u);
    // Bytes 7 to 19 of the wrapper code: the receiver and four parameters loaded, then
    // invokevirtual through the new Methodref at count + 15.
    EXPECT_EQ(region(after, code + 14 + 7, code + 14 + 20),
              cat({{0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB6}, u2(count + 15)}));
}

// handCaller's class has 11 constants of its own; the rewrite adds the sixteen
// and, as the class lacks them, "Exceptions" and java/lang/ClassFormatError (3).
const unsigned FULL_POOL_INTEGERS = 0xFFFF - 1 - 11 - 16 - 3;

// The pool count field is a u2, so 0xFFFF is its maximum. With FULL_POOL_INTEGERS filler entries
// the rewrite must land exactly on it, and one more is refused below.
TEST(Rewrite, FillsThePoolAndTheMethodsToTheirLimits) {
    DefineClassMethod m = entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1);
    Bytes out;
    stderrOf([&] { out = rewrite(handCaller("t/H", {0xB6, 0xB1}, FULL_POOL_INTEGERS), m); });
    ASSERT_FALSE(out.empty());
    Parsed pool(out);
    ASSERT_TRUE(pool.ok);
    EXPECT_EQ(pool.pool->count, 0xFFFF);
    // One coded method plus 0xFFFF - 2 bare ones gives 0xFFFE; the wrapper brings methods_count to
    // its maximum.
    stderrOf([&] { out = rewrite(handCaller("t/H", {0xB6, 0xB1}, 0, 0xFFFF - 2), m); });
    ASSERT_FALSE(out.empty());
    Parsed methods(out);
    ASSERT_TRUE(methods.ok);
    EXPECT_EQ(methods.methodsCount(), 0xFFFF);
}

TEST(Rewrite, LeavesTheClassUnchangedWithAReason) {
    // Named for what it builds; used as the whole method body, so it reaches the decoder after the
    // Methodref.
    const Bytes tableswitchHighBelowLow = {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes in;
        DefineClassMethod m;
        const char* message;
    } cases[] = {
        {"never called", readBytes(testClass(17, "weftcf/Sample")),
         entry("weftcf/Sample", "weftcf/Sample", "defineClass", DEFINE_CLASS, 0, 1), "could not be found!"},
        {"same name, other descriptor", readBytes(testClass(17, "weftcf/PlainLoader")),
         entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", "(Ljava/lang/String;[B)Ljava/lang/Class;",
               0, 1),
         "could not be found!"},
        {"other owner", readBytes(testClass(17, "weftcf/PlainLoader")),
         entry("weftcf/PlainLoader", "java/lang/ClassLoader", "defineClass", DEFINE_CLASS, 0, 1),
         "could not be found!"},
        {"receiver of another class", readBytes(testClass(17, "weftcf/ForeignCallLoader")),
         entry("weftcf/ForeignCallLoader", "weftcf/ForeignCallLoader$Definer", "defineClass",
               "(Ljava/lang/String;[B)Ljava/lang/Class;", 0, 1),
         "need not be of class weftcf/ForeignCallLoader"},
        {"primitive return", readBytes(testClass(17, "weftcf/Sample")),
         entry("weftcf/Sample", "weftcf/Sample", "count", "(Ljava/lang/String;Ljava/lang/Object;)I", 0, 1),
         "does not return a reference"},
        {"slot of an int", readBytes(testClass(17, "weftcf/PlainLoader")),
         entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 0, 3),
         "has no reference parameter in slot 0 (class loader) or no String parameter in slot 3 (class name)"},
        // put(String, Object) takes the name as a String: this or a byte[] would not verify.
        {"name slot holding this", readBytes(testClass(17, "weftcf/PlainLoader")),
         entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 1, 0),
         "no String parameter in slot 0 (class name)"},
        {"name slot holding an array", readBytes(testClass(17, "weftcf/PlainLoader")),
         entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 0, 2),
         "no String parameter in slot 2 (class name)"},
        {"slot past the parameters", readBytes(testClass(17, "weftcf/PlainLoader")),
         entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 9, 1),
         "has no reference parameter"},
        {"called in two ways", handCaller("java/lang/ClassLoader", {0xB7, 0xB6, 0xB1}),
         entry("t/H", "java/lang/ClassLoader", "d", DEFINE_CLASS, 0, 1), "is called in more than one way"},
        {"another class's method never called", handCaller("t/O", {0xB1}),
         entry("t/H", "t/O", "d", DEFINE_CLASS, 0, 1), "is never called by class t/H"},
        {"unknown opcode", handCaller("t/H", {0xB6, 0xCA}), entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1),
         "cannot be decoded"},
        {"bad tableswitch", handCaller("t/H", tableswitchHighBelowLow), entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1),
         "cannot be decoded"},
        {"instruction past the code", handCaller("t/H", {0xB1, 0x11, 0}), entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1),
         "cannot be decoded"},
        {"one constant too many", handCaller("t/H", {0xB6, 0xB1}, FULL_POOL_INTEGERS + 1),
         entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1), "has no room for the wrapper"},
        {"methods_count at its limit", handCaller("t/H", {0xB6, 0xB1}, 0, 0xFFFF - 1),
         entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1), "no room for another method"},
    };
    // Each case parses its own copy, so a change to the bytes would show in the comparison with
    // `in`.
    for (Case& c : cases) {
        const Bytes& in = c.in;
        Parsed p(in);
        ASSERT_TRUE(p.ok) << c.what;
        ClassData before = p.classData;
        ClassData* out = nullptr;
        std::string log = stderrOf([&] { out = instrumentDefineClass(&p.classData, &c.m, p.pool); });
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
        // Only the pointer is compared: the library must not have replaced the buffer in the input
        // record.
        EXPECT_EQ(p.classData.classData, before.classData);
        EXPECT_EQ(Bytes(p.data, p.data + in.size()), in) << c.what;
    }
}

// Each allocation of the rewrite failing in turn: the class is either left
// unchanged with nothing held, or rewritten whole (every call redirected)
// holding exactly the new record and its bytes.
TEST(Rewrite, EachFailingAllocationLeavesTheClassUnchangedOrWhole) {
    // Allocation failure is injected at each position in turn, from the first allocation on, until
    // a run completes with no failure. Each run must either return null with nothing left
    // allocated or return a complete rewrite.
    HandClass h;
    h.utf8("Code");  // found before the list of calls is complete
    unsigned first = h.methodref("t/H", "d", DEFINE_CLASS);
    unsigned second = h.again(h.methodrefEntry("t/H", "d", DEFINE_CLASS));
    // Version 61: the stack map frame and its constants are made as well.
    Bytes in = withMajor(h.build({cat({{0xB6}, u2(first), {0xB6}, u2(second), {0xB1}})}), 61);
    Parsed p(in);
    ASSERT_TRUE(p.ok);
    DefineClassMethod m = entry("t/H", "t/H", "d", DEFINE_CLASS, 0, 1);
    int refused = 0;
    // Ends only through the break: when the run at failAt fails no allocation, every position has
    // been tried.
    for (int failAt = 0;; failAt++) {
        ClassData* out = nullptr;
        bool failed = false;
        int live = 0;
        stderrOf([&] {
            FailingAllocScope scope(failAt);
            out = instrumentDefineClass(&p.classData, &m, p.pool);
            failed = scope.failed();
            live = scope.liveBlocks();
        });
        // The input bytes must be intact after every run, including failed ones.
        EXPECT_EQ(Bytes(p.data, p.data + in.size()), in) << failAt;
        if (out == nullptr) {
            EXPECT_TRUE(failed) << failAt;
            EXPECT_EQ(live, 0) << failAt;
            refused++;
            continue;
        }
        // Exactly the returned record and its bytes remain; everything temporary was released even
        // if a late allocation failed.
        EXPECT_EQ(live, 2) << failAt;
        Parsed after(Bytes(out->classData, out->classData + out->classDataLen));
        free(out->classData);
        free(out);
        ASSERT_TRUE(after.ok) << failAt;
        for (unsigned i : {first, second}) {
            // Both redirected Methodrefs point at the wrapper NameAndType, input count + 1: a
            // success is never partial.
            EXPECT_EQ(readUSHORT(after.pool->entries[i] + 3), p.pool->count + 1) << failAt << " " << i;
        }
        if (!failed) break;
    }
    // At least six runs end in refusal; later failures may be absorbed without losing the result.
    EXPECT_GE(refused, 6);  // each allocation up to the output buffer is needed
}

// PlainLoader has no ClassFormatError constant, so the rewrite must append it, and the
// "Exceptions" name, after the sixteen.
TEST(Rewrite, AppendsMissingExceptionsAndClassFormatError) {
    Bytes in = readBytes(testClass(17, "weftcf/PlainLoader"));
    Parsed before(in);
    ASSERT_FALSE(hasClass(before, "java/lang/ClassFormatError"));
    Bytes out = rewrite(in, entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 0, 1));
    ASSERT_FALSE(out.empty());
    Parsed after(out);
    ASSERT_TRUE(after.ok);
    size_t wrapper = after.findMethod("probe$defineClass", DEFINE_CLASS);
    ASSERT_NE(wrapper, 0u);
    // 0x0002 is private; PlainLoader's own defineClass target is an instance method.
    EXPECT_EQ(after.u2(wrapper), 0x0002);
    size_t exceptions = after.memberAttribute(wrapper, "Exceptions");
    ASSERT_NE(exceptions, 0u);
    PROBE_USHORT thrown = after.u2(exceptions + 8);
    EXPECT_GE(thrown, before.pool->count + 16);
    EXPECT_EQ(after.className(thrown), "java/lang/ClassFormatError");
    // The wrapper's first attribute name index lies in the appended range, so "Exceptions" was
    // also missing from the input.
    EXPECT_GE(after.u2(wrapper + 8), before.pool->count + 16);  // "Exceptions" appended too
}

// For each byte offset n, the file cut to n bytes must be refused. The whole file with byte n set
// to 0x00, 0x7F or 0xFF must either be refused or give output that parses again.
TEST(Rewrite, CorruptedBytesNeverCrash) {
    Bytes whole = readBytes(testClass(17, "weftcf/PlainLoader"));
    DefineClassMethod m = entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 0, 1);
    stderrOf([&] {
        for (size_t n = 0; n < whole.size(); n++) {
            EXPECT_TRUE(rewrite(Bytes(whole.data(), whole.data() + n), m).empty()) << n;
            for (uint8_t value : std::initializer_list<uint8_t>{0x00, 0x7F, 0xFF}) {
                Bytes damaged = whole;
                damaged[n] = value;
                Bytes out = rewrite(damaged, m);
                if (!out.empty()) {
                    EXPECT_TRUE(Parsed(out).ok) << n;
                }
            }
        }
    });
}

// Slot of the first String parameter in a static method's frame, or -1.
int firstStringSlot(const std::string& descriptor) {
    int slot = 0;
    for (size_t i = 1; i < descriptor.size() && descriptor[i] != ')'; slot++) {
        // compare reads at most 18 characters from i, so a match needs the full
        // "Ljava/lang/String;" there.
        if (descriptor.compare(i, 18, "Ljava/lang/String;") == 0) return slot;
        if (descriptor[i] == 'J' || descriptor[i] == 'D') slot++;
        while (descriptor[i] == '[') i++;
        // If no ';' follows, find returns npos and npos + 1 wraps to 0, restarting the scan from
        // the start.
        i = descriptor[i] == 'L' ? descriptor.find(';', i) + 1 : i + 1;
    }
    return -1;
}

// Every class of java.base rewritten for the first method it calls that
// takes a String and returns a reference (the name slot is the String's,
// one further if the method turns out not to be static): the code of every
// class decodes, and every rewrite parses again with one method and at least
// sixteen constants more.
TEST(Rewrite, AcrossJavaBase) {
    int rewritten = 0;
    for (const std::string& file : classFilesUnder(WEFT_JDK_CLASSES)) {
        Bytes in = readBytes(file);
        Parsed p(in);
        ASSERT_TRUE(p.ok) << file;
        std::string self = p.className(p.layout.thisClass), to, name, descriptor;
        // The loop stops at the first Methodref whose return is an object or array and which has a
        // String parameter; classes without one are skipped.
        for (int i = 1; i < p.pool->count && name.empty(); i++) {
            const PROBE_BYTE* e = constantEntry(p.pool, (PROBE_USHORT)i, CONSTANT_Methodref);
            if (e == nullptr) continue;
            const PROBE_BYTE* nt = constantEntry(p.pool, readUSHORT(e + 3), CONSTANT_NameAndType);
            std::string d = p.utf8(readUSHORT(nt + 3));
            size_t close = d.find(')');
            // If there is no ')', close is npos and close + 1 wraps to 0, which fails the test
            // only when the descriptor is empty.
            if (close + 1 < d.size() && (d[close + 1] == 'L' || d[close + 1] == '[') && firstStringSlot(d) >= 0) {
                to = p.className(readUSHORT(e + 1));
                name = p.utf8(readUSHORT(nt + 1));
                descriptor = d;
            }
        }
        if (name.empty()) continue;
        ClassData* out = nullptr;
        // Slot as if static first, then one higher for a receiver; the loader and name slot are
        // the same. Either try may be refused for other reasons, but no class may fail to decode.
        for (int extra = 0; extra < 2 && out == nullptr; extra++) {
            PROBE_USHORT slot = (PROBE_USHORT)(firstStringSlot(descriptor) + extra);
            DefineClassMethod m = entry(self.c_str(), to.c_str(), name.c_str(), descriptor.c_str(), slot, slot);
            std::string log = stderrOf([&] { out = instrumentDefineClass(&p.classData, &m, p.pool); });
            EXPECT_EQ(log.find("cannot be decoded"), std::string::npos) << file << ": " << log;
        }
        if (out == nullptr) continue;
        rewritten++;
        Parsed after(Bytes(out->classData, out->classData + out->classDataLen));
        EXPECT_TRUE(after.ok) << file;
        EXPECT_EQ(after.methodsCount(), p.methodsCount() + 1) << file;
        EXPECT_GE(after.pool->count, p.pool->count + 16) << file;
        // The parsed output ends exactly at the returned length, so no bytes are left over or
        // missing.
        EXPECT_EQ(after.layout.attributesEnd, (size_t)out->classDataLen) << file;
        free(out->classData);
        free(out);
    }
    // The threshold only guards against the scan silently finding nothing.
    EXPECT_GT(rewritten, 1000);
}

// instrumentLoader must act only when the class name matches. It installs new bytes in `current`,
// frees a buffer only when that buffer is not the host's original, and refuses a method that
// already has its wrapper.
TEST(InstrumentLoader, InstallsNewBytesAndFreesOnlyItsOwn) {
    const char* own = "weftcf/OwnMethodLoader";
    Bytes in = readBytes(testClass(17, own));
    DefineClassMethod first = entry(own, own, "defineStatic",
                                    "(Ljava/lang/ClassLoader;Ljava/lang/String;[BJ)Ljava/lang/Class;", 0, 1);
    DefineClassMethod second = entry(own, own, "defineWith",
                                     "(JLjava/lang/String;D[BLjava/lang/ClassLoader;)Ljava/lang/Class;", 7, 3);
    Parsed p(in);
    ASSERT_TRUE(p.ok);
    ClassData orig = p.classData;
    ClassData current = p.classData;
    std::string log;
    int live = -1;
    // Rewrites `current` with the pool parsed from it; `live` is what the
    // call left allocated, minus what it freed.
    auto again = [&](const DefineClassMethod& m, const char* name) {
        // The pool is parsed from the current bytes, past the 8 header bytes, so each call sees
        // the previous rewrite; it is freed right after.
        ConstantPool* pool = parseConstantPool(current.classData + 8, current.classData + current.classDataLen);
        PROBE_BOOL done = FALSE;
        log = stderrOf([&] {
            // A failure index of -1 here only counts, and live is blocks allocated minus blocks
            // freed during the call.
            FailingAllocScope counting(-1);
            done = instrumentLoader(m, (PROBE_BYTE*)name, (PROBE_USHORT)strlen(name), &current, pool, orig);
            live = counting.liveBlocks();
        });
        freeConstantPool(pool);
        return done;
    };

    // Another class: nothing happens, nothing is logged.
    EXPECT_FALSE(again(first, "weftcf/OwnMethodLoaderX"));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(current.classData, orig.classData);

    EXPECT_TRUE(again(first, own));
    EXPECT_NE(log.find("Instrumenting class weftcf/OwnMethodLoader..."), std::string::npos);
    ASSERT_NE(current.classData, orig.classData);
    // One block: the new bytes. The original buffer belongs to Parsed and stays allocated.
    EXPECT_EQ(live, 1);  // the new bytes; the host's buffer is kept (freed by Parsed)

    // Again on the library's own buffer: that one is released.
    EXPECT_TRUE(again(second, own));
    // The new bytes replace a buffer the library made earlier, which it frees, so the count
    // balances to zero.
    EXPECT_EQ(live, 0);
    Parsed twice(Bytes(current.classData, current.classData + current.classDataLen));
    ASSERT_TRUE(twice.ok);
    EXPECT_NE(twice.findMethod("probe$defineStatic"), 0u);
    EXPECT_NE(twice.findMethod("probe$defineWith"), 0u);

    // A third time for the first method: its wrapper is there already.
    PROBE_BYTE* before = current.classData;
    // A wrapper named probe$defineStatic already exists, so nothing is rewritten and the buffer
    // pointer must not move.
    EXPECT_FALSE(again(first, own));
    EXPECT_NE(log.find("has been instrumented for weftcf/OwnMethodLoader.defineStatic"), std::string::npos) << log;
    EXPECT_EQ(current.classData, before);
    // Freed here, as the last buffer came from the library and not from Parsed.
    free(current.classData);

    // Matching name but no call: false, the bytes untouched.
    Parsed sample(readBytes(testClass(17, "weftcf/Sample")));
    DefineClassMethod none = entry("weftcf/Sample", "weftcf/Sample", "defineClass", DEFINE_CLASS, 0, 1);
    ClassData sampleData = sample.classData;
    log = stderrOf([&] {
        // 13 is the length of "weftcf/Sample"; the name matches, so the log shows an attempt
        // before the refusal.
        EXPECT_FALSE(instrumentLoader(none, (PROBE_BYTE*)"weftcf/Sample", 13, &sampleData, sample.pool,
                                      sample.classData));
    });
    EXPECT_NE(log.find("Instrumenting class weftcf/Sample..."), std::string::npos);
    EXPECT_NE(log.find("could not be found!"), std::string::npos);
    EXPECT_EQ(sampleData.classData, sample.classData.classData);
}

// With dumping on, the rewritten class must be written once to the dump path, with '/' in its name
// turned to '.', and the file must equal the installed bytes.
TEST(InstrumentLoader, DumpsTheRewrittenClassUnderItsName) {
    std::string dir = testing::TempDir() + "weft_cf_dump_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir);
    config.dumpClasses = TRUE;
    config.dumpPath = strdup(dir.c_str());
    Parsed p(readBytes(testClass(17, "weftcf/PlainLoader")));
    ClassData current = p.classData;
    DefineClassMethod m = entry("weftcf/PlainLoader", "weftcf/PlainLoader", "defineClass", DEFINE_CLASS, 0, 1);
    std::string log = stderrOf([&] {
        // 18 is the length of "weftcf/PlainLoader".
        EXPECT_TRUE(instrumentLoader(m, (PROBE_BYTE*)"weftcf/PlainLoader", 18, &current, p.pool, p.classData));
    });
    // Reset right away, so later tests in this process do not dump.
    config.dumpClasses = FALSE;
    free(config.dumpPath);
    config.dumpPath = nullptr;
    // Written once, not once by the rewrite and again by the installer.
    std::string dumped = "Dumping class to '" + dir + "weftcf.PlainLoader.class'";
    size_t first = log.find(dumped);
    EXPECT_NE(std::string::npos, first) << log;
    // Searching again after the first hit proves the message appears only once.
    EXPECT_EQ(std::string::npos, log.find(dumped, first + 1)) << log;
    EXPECT_EQ(readBytes(dir + "weftcf.PlainLoader.class"), Bytes(current.classData, current.classData + current.classDataLen));
    free(current.classData);
    std::filesystem::remove_all(dir);
}

// --- On a real JVM, verifier on ---------------------------------------------

// A fresh directory for one test's files, removed afterwards.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        // The directory name comes from suite and test name. '/' occurs in parameterised names and
        // would otherwise make nested paths.
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path = testing::TempDir() + "weft_cf_" + std::to_string(getpid()) + "_" + name;
        // Cleared first, in case a leftover directory from an earlier run with the same pid
        // exists.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

// Runs the harness; returns its exit status and fills `output`.
int runHarness(const std::string& args, std::string* output) {
    // stderr is merged into the pipe so a VerifyError report reaches `output`.
    std::string command = std::string(WEFT_JAVA) + " -cp " + WEFT_HARNESS_CP + " VerifyHarness " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    output->clear();
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output->append(buffer);
    int status = pclose(pipe);
    // -1 also stands for a process that did not exit normally, for example one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Rewrites with each entry in turn, as per-class processing would.
Bytes rewriteAll(Bytes bytes, const std::vector<DefineClassMethod>& entries) {
    // Each entry that is refused leaves the bytes as they were, and the next entry works on the
    // latest success, as repeated per-class processing would.
    for (const DefineClassMethod& m : entries) {
        Bytes out = rewrite(bytes, m);
        if (!out.empty()) bytes = out;
    }
    return bytes;
}

struct JvmCase {
    const char* what;
    // Selects which compiled copy to read; 49 reads the release-8 class and patches its major
    // version.
    int release;  // 17, 8, or 49 (the release-8 class with version 49)
    const char* loader;
    std::vector<DefineClassMethod> entries;
    // Passed to the harness as how many put calls each define should produce: 2 when both own
    // methods are wrapped.
    int putsPerDefine;
};

TEST(OnTheJvm, RewrittenLoadersVerifyAndReportTheirDefines) {
    const char* plain = "weftcf/PlainLoader";
    const char* own = "weftcf/OwnMethodLoader";
    const char* super = "weftcf/SuperCallLoader";
    std::vector<DefineClassMethod> ownEntries = {
        entry(own, own, "defineWith", "(JLjava/lang/String;D[BLjava/lang/ClassLoader;)Ljava/lang/Class;", 7, 3),
        entry(own, own, "defineStatic", "(Ljava/lang/ClassLoader;Ljava/lang/String;[BJ)Ljava/lang/Class;", 0, 1)};
    JvmCase cases[] = {
        {"plain 17", 17, plain, {entry(plain, plain, "defineClass", DEFINE_CLASS, 0, 1)}, 1},
        {"plain 8", 8, plain, {entry(plain, plain, "defineClass", DEFINE_CLASS, 0, 1)}, 1},
        {"plain 49", 49, plain, {entry(plain, plain, "defineClass", DEFINE_CLASS, 0, 1)}, 1},
        {"super 17", 17, super, {entry(super, "java/lang/ClassLoader", "defineClass", DEFINE_CLASS, 0, 1)}, 1},
        {"super 8", 8, super, {entry(super, "java/lang/ClassLoader", "defineClass", DEFINE_CLASS, 0, 1)}, 1},
        {"own methods 17", 17, own, ownEntries, 2},
        {"own methods 8", 8, own, ownEntries, 2},
    };
    ScratchDir scratch;
    const std::string& dir = scratch.path;
    for (const JvmCase& c : cases) {
        std::string caseDir = dir + "/" + std::to_string(&c - cases);
        // Every release other than 17, including 49, reads the release-8 copy.
        Bytes in = readBytes(testClass(c.release == 17 ? 17 : 8, c.loader));
        if (c.release == 49) in = withMajor(in, 49);
        Bytes out;
        stderrOf([&] { out = rewriteAll(in, c.entries); });
        // The output must differ from the input, so at least one entry took effect.
        ASSERT_NE(out, in) << c.what;
        writeBytes(caseDir + "/" + c.loader + ".class", out);
        std::string output;
        // Position 6 is the '/' after "weftcf", and only that one is replaced to give the dotted
        // binary name.
        int status = runHarness("define " + caseDir + " " + std::string(c.loader).replace(6, 1, ".") + " " +
                                    testClass(17, "weftcf/Payload") + " " + std::to_string(c.putsPerDefine),
                                &output);
        EXPECT_EQ(status, 0) << c.what << ":\n" << output;
        EXPECT_NE(output.find("OK"), std::string::npos) << c.what << ":\n" << output;
    }
}

// Without the frame a class of version 50 and above does not verify: the
// fixed layout moved to version 52 is refused by the JVM.
TEST(OnTheJvm, FixedLayoutWithoutFrameFailsVerificationFromVersion50) {
    const char* plain = "weftcf/PlainLoader";
    // Rewritten at version 49 so that no StackMapTable is produced, then relabelled 52 before
    // being written.
    Bytes old = withMajor(readBytes(testClass(8, plain)), 49);
    Bytes out;
    stderrOf([&] { out = rewrite(old, entry(plain, plain, "defineClass", DEFINE_CLASS, 0, 1)); });
    ASSERT_FALSE(out.empty());
    ScratchDir scratch;
    const std::string& dir = scratch.path;
    writeBytes(dir + "/weftcf/PlainLoader.class", withMajor(out, 52));
    std::string output;
    int status = runHarness("define " + dir + " weftcf.PlainLoader " + testClass(17, "weftcf/Payload"), &output);
    // Any non-zero status counts; the report text then proves that the verifier refused it.
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("VerifyError"), std::string::npos) << output;
}

// Every class of the test corpus rewritten through every configured entry
// that applies, then linked and initialised by the JVM.
TEST(OnTheJvm, CorpusRewrittenThroughConfiguredEntriesVerifies) {
    struct Template {
        // A null target is replaced by the class's own name when the entries are built below.
        const char* to;  // NULL: the class itself
        const char* name;
        const char* descriptor;
        PROBE_USHORT loaderSlot, nameSlot;
    } templates[] = {
        {"java/lang/ClassLoader", "defineClass", DEFINE_CLASS, 0, 1},
        {nullptr, "defineClass", DEFINE_CLASS, 0, 1},
        {"weftcf/ForeignCallLoader$Definer", "defineClass", "(Ljava/lang/String;[B)Ljava/lang/Class;", 0, 1},
        {nullptr, "defineWith", "(JLjava/lang/String;D[BLjava/lang/ClassLoader;)Ljava/lang/Class;", 7, 3},
        {nullptr, "defineStatic", "(Ljava/lang/ClassLoader;Ljava/lang/String;[BJ)Ljava/lang/Class;", 0, 1},
    };
    ScratchDir scratch;
    const std::string& dir = scratch.path;
    for (int release : {17, 8}) {
        std::string root = release == 17 ? WEFT_TEST_CLASSES17 : WEFT_TEST_CLASSES8;
        std::string outDir = dir + "/" + std::to_string(release);
        std::string names;
        int rewritten = 0;
        for (const std::string& file : classFilesUnder(root)) {
            Bytes in = readBytes(file);
            Parsed p(in);
            ASSERT_TRUE(p.ok) << file;
            std::string self = p.className(p.layout.thisClass);
            std::vector<DefineClassMethod> entries;
            for (const Template& t : templates) {
                // Every class gets all five entries; most refuse, so rewriteAll keeps the input
                // bytes for them and they are written unchanged.
                entries.push_back(entry(self.c_str(), t.to ? t.to : self.c_str(), t.name, t.descriptor,
                                        t.loaderSlot, t.nameSlot));
            }
            Bytes out;
            stderrOf([&] { out = rewriteAll(in, entries); });
            // Counts classes whose bytes changed at all, through any entry.
            rewritten += out != in;
            writeBytes(outDir + "/" + self + ".class", out);
            std::string dotted = self;
            // slashToDot works on the string's buffer in place; the dotted names are collected for
            // the harness command line.
            slashToDot(&dotted[0]);
            names += " " + dotted;
        }
        // PlainLoader, SuperCallLoader, OwnMethodLoader and Definer.
        EXPECT_EQ(rewritten, 4) << release;
        std::string output;
        // The harness receives the output directory and every class name, so unchanged classes are
        // verified as well.
        int status = runHarness("verify " + outDir + names, &output);
        EXPECT_EQ(status, 0) << release << ":\n" << output;
    }
}

}  // namespace

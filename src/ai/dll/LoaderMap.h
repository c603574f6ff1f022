// Class-loader rewrite: every call a class loader makes to one configured
// define method is redirected to a generated private wrapper, "probe$<name>",
// which reports (class name, defining loader) to
// com/orvane/halvard/weft/injector/ClassLoaderMap around the real call.
//
// The input pool is copied unchanged except for the redirected Methodrefs, and
// new constants are appended, so every existing index stays valid. Sixteen
// constants come first in a fixed order; after them come only what the class
// lacks: "Exceptions", java/lang/ClassFormatError and, for class files of
// version 50 and above (which need a stack map frame at the wrapper's
// handler), "StackMapTable" and the Class constants of the frame's locals.
//
// A rewrite that would not verify as the original did (a call site whose
// receiver may not be of the loader's own class, a method of another class
// never called, a non-reference return, a loader slot that is not a reference
// or a name slot that is not a String parameter), or that would add a wrapper
// the class has already, leaves the class unchanged with a message.
#pragma once
#include "ClassFile.h"
#include "Config.h"
#include "WeftInterface.h"

// True when `classData` now holds newly allocated rewritten bytes (a buffer
// the library allocated earlier, i.e. not origClassData's, having been freed);
// with dumping on they are dumped once, under the class's name.
// The caller must parse the pool again from the new bytes.
PROBE_BOOL instrumentLoader(DefineClassMethod method, PROBE_BYTE* class_name,
                            PROBE_USHORT class_name_length, ClassData* classData,
                            ConstantPool* constant_pool, ClassData origClassData);

// Whether the pool holds a Methodref to the method (its class, name and
// descriptor): a class that never calls it cannot be rewritten for it.
PROBE_BOOL poolCallsMethod(const ConstantPool* constant_pool, const DefineClassMethod* method);

// The rewritten class as a new record with its own buffer (both malloc'ed,
// owned by the caller), or NULL with a message; never changes its inputs.
ClassData* instrumentDefineClass(ClassData* classData, DefineClassMethod* defineClassMethod,
                                 ConstantPool* constant_pool);

// The wrapper's Code attribute contents; the record, its code and its
// exception table are malloc'ed (release with freeMethodData).
MethodData* generateWrapperMethod(PROBE_USHORT class_access_flags,
                                  PROBE_USHORT method_access_flags,
                                  DefineClassMethod* defineClassMethod,
                                  PROBE_USHORT putMethodrefIndex,
                                  PROBE_USHORT removeMethodrefIndex,
                                  PROBE_USHORT defineClass0MethodrefIndex,
                                  PROBE_USHORT throwableClassIndex);

void freeMethodData(MethodData* methodData);

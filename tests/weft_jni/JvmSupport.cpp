#include "JvmSupport.h"

#include "JavaHook.h"

static JavaVM* jvm = NULL;

JNIEnv* startJvm(const std::vector<std::string>& extraOptions) {
    std::vector<std::string> texts = {std::string("-Djava.class.path=") + WEFT_JNI_CLASSES + "/app",
                                      "-Xshare:auto", "-Xss4m"};
    texts.insert(texts.end(), extraOptions.begin(), extraOptions.end());
    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        options[i].optionString = const_cast<char*>(texts[i].c_str());
        options[i].extraInfo = NULL;
    }
    JavaVMInitArgs args;
    args.version = JNI_VERSION_10;
    args.nOptions = (jint)options.size();
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = NULL;
    if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return NULL;
    return env;
}

JavaVM* testJvm() { return jvm; }

std::string callStaticString(JNIEnv* env, jclass cls, const char* method) {
    jmethodID id = env->GetStaticMethodID(cls, method, "()Ljava/lang/String;");
    if (id == NULL) {
        env->ExceptionClear();
        return "";
    }
    jstring value = (jstring)env->CallStaticObjectMethod(cls, id);
    if (value == NULL) {
        env->ExceptionClear();
        return "";
    }
    const char* chars = env->GetStringUTFChars(value, NULL);
    std::string result = chars;
    env->ReleaseStringUTFChars(value, chars);
    env->DeleteLocalRef(value);
    return result;
}

int staticInt(JNIEnv* env, jclass cls, const char* field) {
    jfieldID id = env->GetStaticFieldID(cls, field, "I");
    if (id == NULL) {
        env->ExceptionClear();
        return -1;
    }
    return env->GetStaticIntField(cls, id);
}

jclass testHookClass(JNIEnv* env) { return findClassWithHookClassLoader(env, "weftjni.TestHook"); }

jobject systemLoader(JNIEnv* env) {
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    jmethodID get = env->GetStaticMethodID(loaderClass, "getSystemClassLoader",
                                           "()Ljava/lang/ClassLoader;");
    return env->CallStaticObjectMethod(loaderClass, get);
}

jobject parentOf(JNIEnv* env, jobject loader) {
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    jmethodID get = env->GetMethodID(loaderClass, "getParent", "()Ljava/lang/ClassLoader;");
    return env->CallObjectMethod(loader, get);
}

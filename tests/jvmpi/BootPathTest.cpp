// Finding the class-loader map on an appended boot class path: directories,
// jars and lists of both.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "BootPath.h"

namespace {

const char* const ENTRY = "com/orvane/halvard/weft/injector/ClassLoaderMap.class";

std::string makeTempDir() {
    char pattern[] = "/tmp/jvmpi-bootpath-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != NULL ? dir : "";
}

TEST(BootPath, FindsTheClassInDirectoriesAndJars) {
    std::string root = makeTempDir();
    ASSERT_FALSE(root.empty());
    // A class directory holding the class, and an empty one.
    std::string classes = root + "/classes";
    std::string dir = classes + "/com/orvane/halvard/weft/injector";
    ASSERT_EQ(system(("mkdir -p " + dir + " " + root + "/empty").c_str()), 0);
    FILE* file = fopen((dir + "/ClassLoaderMap.class").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("\xCA\xFE\xBA\xBE", file);
    fclose(file);
    // Real zips: one holding the class (compressed), one holding another class.
    std::string jar = root + "/boot.jar", other = root + "/other.jar";
    std::string make = std::string("python3 -c \"import zipfile,sys\n") +
                       "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n" +
                       "z.writestr('META-INF/MANIFEST.MF','Manifest-Version: 1.0\\n'*50)\n" +
                       "z.writestr(sys.argv[2],b'\\xca\\xfe\\xba\\xbe'*100)\n" + "z.close()\" ";
    ASSERT_EQ(system((make + jar + " " + ENTRY).c_str()), 0);
    ASSERT_EQ(system((make + other + " com/example/App.class").c_str()), 0);

    struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {classes, true},
        {jar, true},
        {root + "/empty", false},
        {other, false},
        {root + "/missing.jar", false},
        {"", false},
        {other + ":" + root + "/missing.jar:" + jar, true},
        {other + "::" + root + "/empty", false},
        {root + "/empty:" + classes, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classPathHolds(c.path.c_str(), ':', ENTRY), c.found ? TRUE : FALSE) << c.path;
    }
    EXPECT_EQ(classPathHolds(jar.c_str(), ';', ENTRY), TRUE) << "one entry with another separator";
    EXPECT_EQ(classPathHolds(NULL, ':', ENTRY), FALSE);
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

}  // namespace

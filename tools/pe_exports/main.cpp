// pe-exports: prints or checks the export directory of a PE image.
//
//   pe-exports FILE
//       "dll NAME", then one "ORDINAL NAME" line per export ("ORDINAL -" for an
//       export by ordinal only)
//   pe-exports [--dll-name NAME] [--expect LIST] FILE
//       checks the DLL name and that the exports are exactly LIST's
//       "ORDINAL NAME" lines ('#' comments and blank lines ignored)
// Exit status: 0 listed or matched, 1 mismatch (each difference on stderr),
// 2 usage error or unreadable image.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "pe_exports.h"

namespace {

typedef std::set<std::pair<unsigned long, std::string>> ExportSet;

bool readFile(const char* path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool readList(const char* path, ExportSet* list) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned long ordinal;
        std::string name;
        if (!(fields >> ordinal >> name)) {
            fprintf(stderr, "pe-exports: %s: bad line: %s\n", path, line.c_str());
            return false;
        }
        list->insert(std::make_pair(ordinal, name));
    }
    return true;
}

int usage() {
    fprintf(stderr, "usage: pe-exports [--dll-name NAME] [--expect LIST] FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dllName = nullptr;
    const char* expect = nullptr;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--dll-name") == 0 && i + 1 < argc) dllName = argv[++i];
        else if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc) expect = argv[++i];
        else if (argv[i][0] == '-' || file != nullptr) return usage();
        else file = argv[i];
    }
    if (file == nullptr) return usage();

    std::string bytes;
    if (!readFile(file, &bytes)) {
        fprintf(stderr, "pe-exports: cannot read %s\n", file);
        return 2;
    }
    PeExports pe;
    std::string error;
    if (!readPeExports(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pe, &error)) {
        fprintf(stderr, "pe-exports: %s: %s\n", file, error.c_str());
        return 2;
    }
    if (dllName == nullptr && expect == nullptr) {
        printf("dll %s\n", pe.dllName.c_str());
        for (const PeExport& e : pe.exports)
            printf("%u %s\n", e.ordinal, e.name.empty() ? "-" : e.name.c_str());
        return 0;
    }

    int status = 0;
    if (dllName != nullptr && pe.dllName != dllName) {
        fprintf(stderr, "%s: DLL name is \"%s\", expected \"%s\"\n", file, pe.dllName.c_str(), dllName);
        status = 1;
    }
    if (expect != nullptr) {
        ExportSet wanted, have;
        if (!readList(expect, &wanted)) {
            fprintf(stderr, "pe-exports: cannot read %s\n", expect);
            return 2;
        }
        for (const PeExport& e : pe.exports)
            have.insert(std::make_pair((unsigned long)e.ordinal, e.name.empty() ? "-" : e.name));
        for (const auto& e : have)
            if (!wanted.count(e)) {
                fprintf(stderr, "%s: unexpected export %lu %s\n", file, e.first, e.second.c_str());
                status = 1;
            }
        for (const auto& e : wanted)
            if (!have.count(e)) {
                fprintf(stderr, "%s: missing export %lu %s\n", file, e.first, e.second.c_str());
                status = 1;
            }
        if (have.size() != pe.exports.size()) {
            fprintf(stderr, "%s: duplicate exports\n", file);
            status = 1;
        }
    }
    if (status == 0) printf("%s: %zu exports match\n", file, pe.exports.size());
    return status;
}

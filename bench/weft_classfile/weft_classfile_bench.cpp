// Constant-pool indexing (and the whole structure walk) over every class of
// java.base, and the class-loader rewrite of each class that can take one,
// against one plain pass over the same bytes measured in the same run. Prints
// bytes/s per benchmark and each one's ratio to the plain pass.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ClassFile.h"
#include "LoaderMap.h"
#include "Log.h"
#include "Config.h"

namespace {

struct Corpus {
    std::vector<std::vector<PROBE_BYTE>> classes;
    size_t bytes = 0;
};

const Corpus& corpus() {
    static Corpus c = [] {
        Corpus loaded;
        std::string dir = getenv("WEFT_BENCH_JDK") ? getenv("WEFT_BENCH_JDK") : WEFT_BENCH_JDK;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file() || e.path().extension() != ".class") continue;
            std::ifstream in(e.path(), std::ios::binary);
            loaded.classes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            loaded.bytes += loaded.classes.back().size();
        }
        return loaded;
    }();
    return c;
}

// The reference: touch every byte once.
void BM_PlainPass(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        unsigned sum = 0;
        for (const auto& cls : c.classes) {
            for (PROBE_BYTE b : cls) sum += b;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.bytes);
}

void BM_IndexConstantPool(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& cls : c.classes) {
            PROBE_BYTE* data = const_cast<PROBE_BYTE*>(cls.data());
            ConstantPool* pool = parseConstantPool(data + 8, data + cls.size());
            benchmark::DoNotOptimize(pool);
            freeConstantPool(pool);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.bytes);
}

void BM_IndexAndWalkClass(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const auto& cls : c.classes) {
            ClassData data = {(int32_t)cls.size(), const_cast<PROBE_BYTE*>(cls.data())};
            ConstantPool* pool = parseConstantPool(data.classData + 8, data.classData + cls.size());
            ClassLayout layout;
            benchmark::DoNotOptimize(parseClassLayout(&data, pool, &layout));
            freeConstantPool(pool);
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c.bytes);
}

// One rewrite per class: the class's first call of a method that takes a
// String and returns a reference, wrapped as a define method would be.
struct RewriteCase {
    const std::vector<PROBE_BYTE>* bytes;
    std::string self, to, name, descriptor;
    PROBE_USHORT slot;
};

std::string utf8At(const ConstantPool* pool, PROBE_USHORT index) {
    PROBE_USHORT length = 0;
    const PROBE_BYTE* bytes = constantUtf8(pool, index, &length);
    return bytes == NULL ? std::string() : std::string((const char*)bytes, length);
}

std::string classAt(const ConstantPool* pool, PROBE_USHORT index) {
    PROBE_USHORT length = 0;
    const PROBE_BYTE* bytes = constantClassName(pool, index, &length);
    return bytes == NULL ? std::string() : std::string((const char*)bytes, length);
}

// Slot of the first String parameter of a static method, or -1.
int firstStringSlot(const std::string& d) {
    int slot = 0;
    for (size_t i = 1; i < d.size() && d[i] != ')'; slot++) {
        if (d.compare(i, 18, "Ljava/lang/String;") == 0) return slot;
        if (d[i] == 'J' || d[i] == 'D') slot++;
        while (d[i] == '[') i++;
        i = d[i] == 'L' ? d.find(';', i) + 1 : i + 1;
    }
    return -1;
}

DefineClassMethod methodOf(const RewriteCase& c) {
    DefineClassMethod m;
    memset(&m, 0, sizeof m);
    m.fromClassName = const_cast<char*>(c.self.c_str());
    m.fromClassNameLength = (PROBE_ULONG)c.self.size();
    m.toClassName = const_cast<char*>(c.to.c_str());
    m.methodName = const_cast<char*>(c.name.c_str());
    m.methodDescriptor = const_cast<char*>(c.descriptor.c_str());
    m.parameterIndex.classLoader = c.slot;
    m.parameterIndex.className = c.slot;
    return m;
}

ClassData* rewriteOnce(const RewriteCase& c) {
    ClassData data = {(int32_t)c.bytes->size(), const_cast<PROBE_BYTE*>(c.bytes->data())};
    ConstantPool* pool = parseConstantPool(data.classData + 8, data.classData + data.classDataLen);
    DefineClassMethod m = methodOf(c);
    ClassData* out = instrumentDefineClass(&data, &m, pool);
    freeConstantPool(pool);
    return out;
}

struct RewriteCorpus {
    std::vector<RewriteCase> cases;
    size_t bytes = 0;
};

const RewriteCorpus& rewriteCorpus() {
    static RewriteCorpus r = [] {
        RewriteCorpus found;
        for (const auto& cls : corpus().classes) {
            PROBE_BYTE* data = const_cast<PROBE_BYTE*>(cls.data());
            ConstantPool* pool = parseConstantPool(data + 8, data + cls.size());
            ClassData classData = {(int32_t)cls.size(), data};
            ClassLayout layout;
            if (pool == NULL || !parseClassLayout(&classData, pool, &layout)) {
                freeConstantPool(pool);
                continue;
            }
            RewriteCase c{&cls, classAt(pool, layout.thisClass), "", "", "", 0};
            for (int i = 1; i < pool->count && c.name.empty(); i++) {
                const PROBE_BYTE* e = constantEntry(pool, (PROBE_USHORT)i, CONSTANT_Methodref);
                if (e == NULL) continue;
                const PROBE_BYTE* nt = constantEntry(pool, readUSHORT(e + 3), CONSTANT_NameAndType);
                std::string d = utf8At(pool, readUSHORT(nt + 3));
                size_t close = d.find(')');
                if (close + 1 < d.size() && (d[close + 1] == 'L' || d[close + 1] == '[') &&
                    firstStringSlot(d) >= 0) {
                    c.to = classAt(pool, readUSHORT(e + 1));
                    c.name = utf8At(pool, readUSHORT(nt + 1));
                    c.descriptor = d;
                }
            }
            freeConstantPool(pool);
            if (c.name.empty()) continue;
            // Static first; one slot further for an instance method.
            for (int extra = 0; extra < 2; extra++) {
                c.slot = (PROBE_USHORT)(firstStringSlot(c.descriptor) + extra);
                ClassData* out = rewriteOnce(c);
                if (out == NULL) continue;
                free(out->classData);
                free(out);
                found.cases.push_back(c);
                found.bytes += cls.size();
                break;
            }
        }
        return found;
    }();
    return r;
}

void BM_RewriteClass(benchmark::State& state) {
    const RewriteCorpus& r = rewriteCorpus();
    for (auto _ : state) {
        for (const RewriteCase& c : r.cases) {
            ClassData* out = rewriteOnce(c);
            benchmark::DoNotOptimize(out);
            if (out != NULL) {
                free(out->classData);
                free(out);
            }
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)r.bytes);
}

BENCHMARK(BM_PlainPass);
BENCHMARK(BM_IndexConstantPool);
BENCHMARK(BM_IndexAndWalkClass);
BENCHMARK(BM_RewriteClass);

// Collects each benchmark's bytes/s and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One figure per benchmark: the median when repeated, else the run.
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.run_name.function_name;
            if (median || medians_.count(name) == 0) {
                double& total = sums_[name];
                int& n = counts_[name];
                if (median) {
                    medians_.insert(name);
                    total = 0;
                    n = 0;
                }
                total += it->second.value;
                n++;
                rates_[name] = total / n;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double plain = rates_["BM_PlainPass"];
        printf("corpus: %zu classes, %zu bytes; %zu of them rewritten (%zu bytes)\n", corpus().classes.size(),
               corpus().bytes, rewriteCorpus().cases.size(), rewriteCorpus().bytes);
        for (const auto& r : rates_) {
            printf("%-24s %10.1f MB/s  ratio to plain pass %.3f\n", r.first.c_str(), r.second / 1e6,
                   plain > 0 ? r.second / plain : 0.0);
        }
    }

private:
    std::map<std::string, double> rates_;
    std::map<std::string, double> sums_;
    std::map<std::string, int> counts_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Quiet: the rewrite refuses some classes with a message, which is no
    // part of what is measured.
    logSetFlags(LogFlags{true, false, false, false, false, NULL});
    benchmark::Initialize(&argc, argv);
    if (corpus().classes.empty()) {
        fprintf(stderr, "no class files found\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

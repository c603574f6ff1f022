// Constant-pool indexing (and the whole structure walk) over every class of
// java.base, against one plain pass over the same bytes measured in the same
// run. Prints bytes/s per benchmark and each one's ratio to the plain pass.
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

BENCHMARK(BM_PlainPass);
BENCHMARK(BM_IndexConstantPool);
BENCHMARK(BM_IndexAndWalkClass);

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
        printf("corpus: %zu classes, %zu bytes\n", corpus().classes.size(), corpus().bytes);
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
    // Only errors, as after a configuration (there are none in java.base).
    logSetFlags(LogFlags{true, true, false, false, false, NULL});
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

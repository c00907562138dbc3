// The JSON text of a parameter set of 10, 100 and 1 000 string entries
// against JsonCpp writing the same Json::Value with toStyledString.  The set
// builds that value and then lets JsonCpp write it, so the ratio shows what
// walking the set and reading each entry's text adds.  Prints each ratio
// after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/json.h>
#pragma GCC diagnostic pop

#include "engine/Markupvm.h"
#include "values/DataTypeParams.h"

namespace {

std::string Name(int i) {
    return "param-" + std::to_string(i * 7919);
}

std::string Text(int i) {
    return "value \"" + std::to_string(i) + "\" with a \\ and a tab\t";
}

void BM_ParamsToJson(benchmark::State& state) {
    CMarkupvm engine;
    auto* params = static_cast<CDataTypeParams*>(engine.CreateDataType(VALUE_TYPE_PARAMS));
    int count = static_cast<int>(state.range(0));
    for (int i = 0; i < count; ++i) {
        params->GetIParams()->SetParam(CAWString(Name(i).c_str()), CAWString(Text(i).c_str()));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        CAWString json = params->ToJson();
        bytes += json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    engine.DestroyDataType(params);
}
BENCHMARK(BM_ParamsToJson)->Arg(10)->Arg(100)->Arg(1000);

void BM_JsonCppStyled(benchmark::State& state) {
    Json::Value root;
    int count = static_cast<int>(state.range(0));
    for (int i = 0; i < count; ++i) {
        root[Name(i)] = Text(i);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = root.toStyledString();
        bytes += json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonCppStyled)->Arg(10)->Arg(100)->Arg(1000);

// Keeps the time per iteration of every run for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations > 0) {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() {
        for (const char* n : {"10", "100", "1000"}) {
            auto ours = m_times.find(std::string("BM_ParamsToJson/") + n);
            auto ref = m_times.find(std::string("BM_JsonCppStyled/") + n);
            if (ours == m_times.end() || ref == m_times.end() || ref->second <= 0) {
                continue;
            }
            printf("params ToJson, %s entries: %.2f x JsonCpp toStyledString (%.1f ns, %.1f ns)\n",
                   n, ours->second / ref->second, ours->second, ref->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

// List and vector values against std::list and std::vector of int32_t: append
// of 100 000 int32 values (each made through the registry, as a page does),
// a walk that sums them, and erasing them all through an iterator.  Prints
// each ratio after the runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "engine/Markupvm.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeList.h"
#include "values/DataTypeVector.h"

namespace {

const int kCount = 100000;

CDataTypeContainer* Filled(CMarkupvm& engine, int typeId) {
    CDataTypeContainer* c = static_cast<CDataTypeContainer*>(engine.CreateDataType(typeId));
    c->SetValueType("int32");
    for (int i = 0; i < kCount; ++i) {
        CDataTypeInt32* v = static_cast<CDataTypeInt32*>(engine.CreateDataType(VALUE_TYPE_INT32));
        v->SetValue(i);
        c->AddValue(v);
    }
    return c;
}

void AppendValues(benchmark::State& state, int typeId) {
    CMarkupvm engine;
    for (auto _ : state) {
        CDataTypeContainer* c = Filled(engine, typeId);
        benchmark::DoNotOptimize(c->Size());
        c->Destroy();
    }
}

void BM_ListAppend(benchmark::State& state) {
    AppendValues(state, VALUE_TYPE_LIST);
}
BENCHMARK(BM_ListAppend)->Unit(benchmark::kMillisecond);

void BM_VectorAppend(benchmark::State& state) {
    AppendValues(state, VALUE_TYPE_VECTOR);
}
BENCHMARK(BM_VectorAppend)->Unit(benchmark::kMillisecond);

template <class Std>
void StdAppend(benchmark::State& state) {
    for (auto _ : state) {
        Std values;
        for (int i = 0; i < kCount; ++i) {
            values.push_back(static_cast<int32_t>(i));
        }
        benchmark::DoNotOptimize(values.size());
    }
}

void BM_StdListAppend(benchmark::State& state) {
    StdAppend<std::list<int32_t>>(state);
}
BENCHMARK(BM_StdListAppend)->Unit(benchmark::kMillisecond);

void BM_StdVectorAppend(benchmark::State& state) {
    StdAppend<std::vector<int32_t>>(state);
}
BENCHMARK(BM_StdVectorAppend)->Unit(benchmark::kMillisecond);

void WalkValues(benchmark::State& state, int typeId) {
    CMarkupvm engine;
    CDataTypeContainer* c = Filled(engine, typeId);
    for (auto _ : state) {
        int64_t sum = 0;
        CValueObject* e = nullptr;
        for (int rv = c->GetFirst(e); rv == AW_OK; rv = c->GetNext(e)) {
            sum += static_cast<CDataTypeInteger*>(e)->GetLong();
        }
        benchmark::DoNotOptimize(sum);
    }
    c->Destroy();
}

void BM_ListWalk(benchmark::State& state) {
    WalkValues(state, VALUE_TYPE_LIST);
}
BENCHMARK(BM_ListWalk)->Unit(benchmark::kMillisecond);

void BM_VectorWalk(benchmark::State& state) {
    WalkValues(state, VALUE_TYPE_VECTOR);
}
BENCHMARK(BM_VectorWalk)->Unit(benchmark::kMillisecond);

template <class Std>
void StdWalk(benchmark::State& state) {
    Std values;
    for (int i = 0; i < kCount; ++i) {
        values.push_back(static_cast<int32_t>(i));
    }
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t v : values) {
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
}

void BM_StdListWalk(benchmark::State& state) {
    StdWalk<std::list<int32_t>>(state);
}
BENCHMARK(BM_StdListWalk)->Unit(benchmark::kMillisecond);

void BM_StdVectorWalk(benchmark::State& state) {
    StdWalk<std::vector<int32_t>>(state);
}
BENCHMARK(BM_StdVectorWalk)->Unit(benchmark::kMillisecond);

// Erases every element through one iterator: the list from the front, the
// vector from the back (where a vector erases without moving the rest).
void EraseValues(benchmark::State& state, int typeId) {
    CMarkupvm engine;
    for (auto _ : state) {
        state.PauseTiming();
        CDataTypeContainer* c = Filled(engine, typeId);
        state.ResumeTiming();
        if (typeId == VALUE_TYPE_LIST) {
            CDataTypeIterator* it = c->Begin(nullptr);
            while (c->Erase(it) == AW_OK) {
            }
            it->Destroy();
        } else {
            CDataTypeIterator* it = c->End(nullptr);
            while (it->Backward() == AW_OK && c->Erase(it) == AW_OK) {
            }
            it->Destroy();
        }
        benchmark::DoNotOptimize(c->Size());
        state.PauseTiming();
        c->Destroy();
        state.ResumeTiming();
    }
}

void BM_ListErase(benchmark::State& state) {
    EraseValues(state, VALUE_TYPE_LIST);
}
BENCHMARK(BM_ListErase)->Unit(benchmark::kMillisecond);

void BM_VectorErase(benchmark::State& state) {
    EraseValues(state, VALUE_TYPE_VECTOR);
}
BENCHMARK(BM_VectorErase)->Unit(benchmark::kMillisecond);

void BM_StdListErase(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::list<int32_t> values;
        for (int i = 0; i < kCount; ++i) {
            values.push_back(static_cast<int32_t>(i));
        }
        state.ResumeTiming();
        for (auto it = values.begin(); it != values.end();) {
            it = values.erase(it);
        }
        benchmark::DoNotOptimize(values.size());
    }
}
BENCHMARK(BM_StdListErase)->Unit(benchmark::kMillisecond);

void BM_StdVectorErase(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int32_t> values;
        for (int i = 0; i < kCount; ++i) {
            values.push_back(static_cast<int32_t>(i));
        }
        state.ResumeTiming();
        while (!values.empty()) {
            values.erase(values.end() - 1);
        }
        benchmark::DoNotOptimize(values.size());
    }
}
BENCHMARK(BM_StdVectorErase)->Unit(benchmark::kMillisecond);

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
    void PrintRatio(const char* what, const char* ours, const char* reference) {
        auto a = m_times.find(ours), b = m_times.find(reference);
        if (a == m_times.end() || b == m_times.end() || b->second <= 0) {
            return;
        }
        printf("%s: %.1f x the reference (%s %.3f ms, %s %.3f ms)\n", what, a->second / b->second,
               ours, a->second, reference, b->second);
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* const pairs[][3] = {
        {"list append of 100000 int32", "BM_ListAppend", "BM_StdListAppend"},
        {"vector append of 100000 int32", "BM_VectorAppend", "BM_StdVectorAppend"},
        {"list walk of 100000 int32", "BM_ListWalk", "BM_StdListWalk"},
        {"vector walk of 100000 int32", "BM_VectorWalk", "BM_StdVectorWalk"},
        {"list erase of 100000 int32", "BM_ListErase", "BM_StdListErase"},
        {"vector erase of 100000 int32", "BM_VectorErase", "BM_StdVectorErase"}};
    for (const auto& p : pairs) {
        reporter.PrintRatio(p[0], p[1], p[2]);
    }
    benchmark::Shutdown();
    return 0;
}

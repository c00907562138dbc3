// List and vector values of 100 000 int32 values: append (each value made
// through the registry, as a page does), a walk that sums them, and erasing
// them all through an iterator.
//
// Each runs against two references in the same program:
//  - the floor: the same registry work plus the same operation on a
//    std::list or std::vector of value pointers (append: create + push_back,
//    and the values destroyed through the registry at the end as the
//    container does; walk: the same virtual read of each value; erase:
//    erase + destroy through the registry).  The target is within 3 x this.
//  - plain std::list / std::vector of int32_t, for scale.
// The erase references keep every single erase (the compiler may not fold
// a loop of erases at the back into one store).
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

// Every container in the file holds this many values, 0 through kCount - 1. The walk sums of those
// values come to kCount * (kCount - 1) / 2 = 4 999 950 000, which does not fit an int32, so every
// sum below is an int64_t.
const int kCount = 100000;
// Erase runs refill their container untimed before every iteration: a fixed
// count keeps the program's run time bounded.
const int kEraseIterations = 30;

// Makes one int32 value through the engine's registry and sets it to i. The cast relies on
// CreateDataType(VALUE_TYPE_INT32) returning a CDataTypeInt32. Each result is later either handed
// to a container through AddValue or pushed into a std container and destroyed by DestroyAll.
CDataTypeInt32* NewInt(CMarkupvm& engine, int i) {
    CDataTypeInt32* v = static_cast<CDataTypeInt32*>(engine.CreateDataType(VALUE_TYPE_INT32));
    v->SetValue(i);
    return v;
}

// Builds one registry container of typeId (list or vector in the callers) holding kCount int32
// values in ascending order. The element type is set before the first AddValue. The caller
// releases the whole container with Destroy.
CDataTypeContainer* Filled(CMarkupvm& engine, int typeId) {
    CDataTypeContainer* c = static_cast<CDataTypeContainer*>(engine.CreateDataType(typeId));
    c->SetValueType("int32");
    for (int i = 0; i < kCount; ++i) {
        c->AddValue(NewInt(engine, i));
    }
    return c;
}

// Floor counterpart of Filled: the same kCount registry creations, but the pointers go into Std,
// which is returned by value. The pointers stay live until DestroyAll.
template <class Std>
Std FilledStd(CMarkupvm& engine) {
    Std values;
    for (int i = 0; i < kCount; ++i) {
        values.push_back(NewInt(engine, i));
    }
    return values;
}

// Destroys each value through the same engine that made it, then clears the container so none of
// the freed pointers stay in it. This is the floor's counterpart of c->Destroy().
template <class Std>
void DestroyAll(CMarkupvm& engine, Std& values) {
    for (CValueObject* v : values) {
        engine.DestroyDataType(v);
    }
    values.clear();
}

// ---- append

void AppendValues(benchmark::State& state, int typeId) {
    CMarkupvm engine;
    // Each iteration times one container's whole life: kCount creations and appends, then Destroy.
    // One engine serves every iteration.
    for (auto _ : state) {
        CDataTypeContainer* c = Filled(engine, typeId);
        // Reading Size keeps the filled container observable, so the build cannot be dropped as
        // dead work.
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

// Times the same span as AppendValues. The std container's own memory is also freed inside the
// timing, when values leaves scope at the end of each iteration.
template <class Std>
void FloorAppend(benchmark::State& state) {
    CMarkupvm engine;
    for (auto _ : state) {
        Std values = FilledStd<Std>(engine);
        benchmark::DoNotOptimize(values.size());
        DestroyAll(engine, values);
    }
}

void BM_FloorListAppend(benchmark::State& state) {
    FloorAppend<std::list<CValueObject*>>(state);
}
BENCHMARK(BM_FloorListAppend)->Unit(benchmark::kMillisecond);

void BM_FloorVectorAppend(benchmark::State& state) {
    FloorAppend<std::vector<CValueObject*>>(state);
}
BENCHMARK(BM_FloorVectorAppend)->Unit(benchmark::kMillisecond);

// The plain reference does only the push_back calls, with no registry. The list or vector is freed
// at the end of each iteration, also inside the timing.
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

// ---- walk

void WalkValues(benchmark::State& state, int typeId) {
    // The container is filled once, before the timed loop, and only walked on each iteration. It
    // is destroyed after the loop, outside the measurement.
    CMarkupvm engine;
    CDataTypeContainer* c = Filled(engine, typeId);
    for (auto _ : state) {
        int64_t sum = 0;
        CValueObject* e = nullptr;
        // GetFirst and GetNext set e and return AW_OK while they yield an element. The loop ends
        // at the first other return code.
        for (int rv = c->GetFirst(e); rv == AW_OK; rv = c->GetNext(e)) {
            // Each element gets the same read through CDataTypeInteger::GetLong that the floor
            // walk makes on its pointers, so the two differ only in how the container is
            // traversed.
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
void FloorWalk(benchmark::State& state) {
    CMarkupvm engine;
    // Filled once before timing, like WalkValues. The values are destroyed through the registry
    // only after the timed loop.
    Std values = FilledStd<Std>(engine);
    for (auto _ : state) {
        int64_t sum = 0;
        for (CValueObject* e : values) {
            sum += static_cast<CDataTypeInteger*>(e)->GetLong();
        }
        benchmark::DoNotOptimize(sum);
    }
    DestroyAll(engine, values);
}

void BM_FloorListWalk(benchmark::State& state) {
    FloorWalk<std::list<CValueObject*>>(state);
}
BENCHMARK(BM_FloorListWalk)->Unit(benchmark::kMillisecond);

void BM_FloorVectorWalk(benchmark::State& state) {
    FloorWalk<std::vector<CValueObject*>>(state);
}
BENCHMARK(BM_FloorVectorWalk)->Unit(benchmark::kMillisecond);

template <class Std>
void StdWalk(benchmark::State& state) {
    // Filled untimed; the loop then measures a bare sum over int32_t with no virtual call.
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

// ---- erase: every element through one iterator, the list from the front,
// the vector from the back (where a vector erases without moving the rest).

void EraseValues(benchmark::State& state, int typeId) {
    CMarkupvm engine;
    for (auto _ : state) {
        // The refill is paused out of the timing, so each iteration measures only the erase loop,
        // the iterator's Destroy and the Size read.
        state.PauseTiming();
        CDataTypeContainer* c = Filled(engine, typeId);
        state.ResumeTiming();
        // The list is erased at one iterator taken from Begin. The loop keeps calling Erase on it
        // until Erase returns something other than AW_OK.
        if (typeId == VALUE_TYPE_LIST) {
            CDataTypeIterator* it = c->Begin(nullptr);
            while (c->Erase(it) == AW_OK) {
            }
            // The iterator is a value of its own, made by Begin or End, and its Destroy falls
            // inside the timed span.
            it->Destroy();
        } else {
            // The vector iterator starts at End and steps Backward before each Erase, so every
            // erase takes the current last element. The loop stops as soon as either Backward or
            // Erase returns something other than AW_OK.
            CDataTypeIterator* it = c->End(nullptr);
            while (it->Backward() == AW_OK && c->Erase(it) == AW_OK) {
            }
            it->Destroy();
        }
        benchmark::DoNotOptimize(c->Size());
        // Destroying the container after the erases is paused out as well, so only the erases stay
        // in the measurement.
        state.PauseTiming();
        c->Destroy();
        state.ResumeTiming();
    }
}

void BM_ListErase(benchmark::State& state) {
    EraseValues(state, VALUE_TYPE_LIST);
}
// Iterations fixes the count at kEraseIterations instead of letting the library grow it, since
// each iteration also pays an untimed refill.
BENCHMARK(BM_ListErase)->Unit(benchmark::kMillisecond)->Iterations(kEraseIterations);

void BM_VectorErase(benchmark::State& state) {
    EraseValues(state, VALUE_TYPE_VECTOR);
}
BENCHMARK(BM_VectorErase)->Unit(benchmark::kMillisecond)->Iterations(kEraseIterations);

void BM_FloorListErase(benchmark::State& state) {
    CMarkupvm engine;
    for (auto _ : state) {
        state.PauseTiming();
        std::list<CValueObject*> values = FilledStd<std::list<CValueObject*>>(engine);
        state.ResumeTiming();
        // Floor list erase destroys each value through the registry, then erases its node. erase
        // returns the next iterator, so the walk runs from the front like the list run.
        for (auto it = values.begin(); it != values.end();) {
            engine.DestroyDataType(*it);
            it = values.erase(it);
        }
        benchmark::DoNotOptimize(values.size());
    }
}
BENCHMARK(BM_FloorListErase)->Unit(benchmark::kMillisecond)->Iterations(kEraseIterations);

void BM_FloorVectorErase(benchmark::State& state) {
    CMarkupvm engine;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CValueObject*> values = FilledStd<std::vector<CValueObject*>>(engine);
        state.ResumeTiming();
        while (!values.empty()) {
            // Always takes the last element, matching the vector run's erase at the back.
            auto it = values.end() - 1;
            engine.DestroyDataType(*it);
            values.erase(it);
        }
        benchmark::DoNotOptimize(values.size());
    }
}
BENCHMARK(BM_FloorVectorErase)->Unit(benchmark::kMillisecond)->Iterations(kEraseIterations);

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
BENCHMARK(BM_StdListErase)->Unit(benchmark::kMillisecond)->Iterations(kEraseIterations);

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
            // Every erase stays a store of its own.
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(values.size());
    }
}
BENCHMARK(BM_StdVectorErase)->Unit(benchmark::kMillisecond)->Iterations(kEraseIterations);

// Keeps the time per iteration of every run for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // Records the adjusted real time under the function name for each run that succeeded, then
    // prints as usual. A later run of the same name overwrites the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Runs with no iterations or with an error are skipped, so Time returns 0 for them.
            if (run.iterations > 0 && !run.error_occurred) {
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Returns 0 for a name never recorded. main treats 0 as missing.
    double Time(const std::string& name) const {
        auto it = m_times.find(name);
        return it == m_times.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* const kinds[] = {"List", "Vector"};
    const char* const operations[] = {"Append", "Walk", "Erase"};
    printf("\n%-22s %10s %10s %10s %12s %12s\n", "100000 int32", "ours ms", "floor ms", "std ms",
           "x floor", "x std");
    for (const char* kind : kinds) {
        for (const char* op : operations) {
            // Names are built as prefix + kind + op; for example, List and Erase give
            // BM_ListErase, BM_FloorListErase and BM_StdListErase, matching the registered
            // functions.
            const double ours = reporter.Time(std::string("BM_") + kind + op);
            const double floor = reporter.Time(std::string("BM_Floor") + kind + op);
            const double plain = reporter.Time(std::string("BM_Std") + kind + op);
            // A row is printed only when all three runs were recorded. When a --benchmark_filter
            // leaves one of them out, that row is skipped.
            if (ours <= 0 || floor <= 0 || plain <= 0) {
                continue;
            }
            // "x floor" is ours / floor. For example, 6.0 ms against 2.5 ms prints 2.40, within
            // the target of 3.
            printf("%-22s %10.3f %10.3f %10.3f %12.2f %12.1f\n",
                   (std::string(kind) + " " + op).c_str(), ours, floor, plain, ours / floor,
                   ours / plain);
        }
    }
    printf(
        "target: every \"x floor\" within 3 (floor = registry create/destroy + the same "
        "std container operation on value pointers)\n");
    benchmark::Shutdown();
    return 0;
}

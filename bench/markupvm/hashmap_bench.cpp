// Hash maps of values against std::unordered_map: insert, lookup and erase
// of 100 000 int32 keys and 100 000 string keys.  Lookups run two ways: the
// C++ path with one key value reused, and the path a script call takes, which
// makes a key value through the registry by type name for every lookup.
// Lookups and erases visit the keys in a shuffled order; lookups also run
// over 1 000 keys, where both tables stay in the cache.
// A lookup ends with the mapped value in hand (its pointer here, the number
// in the standard map); reading the value is the caller's.
// Route matching (matchFind) runs over 10, 100 and 1 000 patterns.  Prints
// each ratio after the runs.
// Insert and erase also run against a floor: the same registry work (a key
// and a value made, or destroyed, through the registry per entry) plus the
// same operation on a std::unordered_map of value pointers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/Markupvm.h"
#include "values/DataTypeHashMap.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeString.h"
#include "values/DataTypeVector.h"

namespace {

const int kKeyCount = 100000;

// The multiply is done in uint32_t, where wrap-around is defined for every i, and the cast back to
// int32_t lets keys come out negative. The multiplier is odd, so distinct i below 2^32 give
// distinct keys, and no insert ever meets a key already in the table.
int32_t KeyOf(int i) {
    // Spread over the range so that neighbouring keys share no bytes.
    return static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u);
}

// String key i is "key-" followed by the decimal of KeyOf(i), so int key i and string key i belong
// to the same entry; e.g. i = 0 gives KeyOf(0) = 0 and the text "key-0". Because KeyOf gives
// distinct numbers, the texts are distinct too.
std::vector<std::string> TextKeys() {
    std::vector<std::string> keys;
    // Reserving first keeps the 100 000 push_backs from reallocating and copying the strings
    // already built.
    keys.reserve(kKeyCount);
    for (int i = 0; i < kKeyCount; ++i) {
        keys.push_back("key-" + std::to_string(KeyOf(i)));
    }
    return keys;
}

const std::vector<std::string>& Texts() {
    // A function-local static is built on the first call and then kept for the process, so every
    // later benchmark reuses the same texts instead of rebuilding them.
    static const std::vector<std::string> texts = TextKeys();
    return texts;
}

// The order lookups and erases visit the keys in: a fixed shuffle, so that
// neither table is read in the order it was filled.
const std::vector<int>& Order() {
    // The immediately invoked lambda fills 0..kKeyCount-1 and shuffles it once. Order is therefore
    // a permutation: every index appears exactly once, which the erase loops need to remove each
    // key exactly once.
    static const std::vector<int> order = [] {
        std::vector<int> v(kKeyCount);
        for (int i = 0; i < kKeyCount; ++i) {
            v[i] = i;
        }
        // A fixed seed gives the same visiting order on every run with the same standard library,
        // so timings from separate runs are comparable.
        std::mt19937 random(12345);
        std::shuffle(v.begin(), v.end(), random);
        return v;
    }();
    return order;
}

CAWString Cut(const std::string& s) {
    return CAWString(s.data(), s.size());
}

// Each benchmark builds one engine on its stack outside the timed loop, and it is destroyed when
// the benchmark function returns.
struct CEngine {
    CMarkupvm engine;
};

// The map is made through the registry like any other value. keyType is "string" or "int32" and
// must agree with the key objects that Fill and the lookups hand in. Values are always int32.
CDataTypeHashMap* NewMap(CMarkupvm& engine, const char* keyType) {
    CDataTypeHashMap* map =
        static_cast<CDataTypeHashMap*>(engine.CreateDataType(VALUE_TYPE_HASHMAP));
    map->Evaluate(nullptr, "m", "", keyType, "int32", "");
    return map;
}

// Inserts count entries, key i mapping to value i. A key object and a value object are made
// through the registry for every entry and passed to Insert; neither is destroyed here. The
// lookups over 1 000 keys pass count = 1000, so only keys 0..999 exist in that map.
void Fill(CMarkupvm& engine, CDataTypeHashMap* map, bool text, int count = kKeyCount) {
    for (int i = 0; i < count; ++i) {
        CValueObject* key = engine.CreateDataType(text ? VALUE_TYPE_STRING : VALUE_TYPE_INT32);
        if (text) {
            static_cast<CDataTypeString*>(key)->SetValue(Cut(Texts()[i]));
        } else {
            static_cast<CDataTypeInt32*>(key)->SetInt32(KeyOf(i));
        }
        CDataTypeInt32* value =
            static_cast<CDataTypeInt32*>(engine.CreateDataType(VALUE_TYPE_INT32));
        value->SetInt32(i);
        map->Insert(key, value);
    }
}

void BM_MapInsert(benchmark::State& state) {
    // range(0) picks the key kind: 0 for int32 keys, 1 for string keys. main uses the same
    // numbering when it builds run names.
    bool text = state.range(0) != 0;
    CEngine e;
    for (auto _ : state) {
        // The timed part is making an empty map plus 100 000 inserts, each with its two registry
        // allocations.
        CDataTypeHashMap* map = NewMap(e.engine, text ? "string" : "int32");
        Fill(e.engine, map, text);
        // Pausing keeps the destruction of the filled map out of the measurement, so only building
        // it is counted.
        state.PauseTiming();
        e.engine.DestroyDataType(map);
        state.ResumeTiming();
    }
    // Items are counted per key, so the report shows inserts per second rather than whole fills
    // per second.
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_MapInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StdInsert(benchmark::State& state) {
    bool text = state.range(0) != 0;
    for (auto _ : state) {
        if (text) {
            std::unordered_map<std::string, int32_t> map;
            for (int i = 0; i < kKeyCount; ++i) {
                // emplace copies each std::string key into the node, and the value is a plain
                // int32_t with no registry object behind it.
                map.emplace(Texts()[i], i);
            }
            // Using the size keeps the compiler from removing the fill as dead code.
            benchmark::DoNotOptimize(map.size());
            state.PauseTiming();
            // clear runs while paused, so freeing the 100 000 nodes stays out of the insert time.
            map.clear();
            state.ResumeTiming();
        } else {
            std::unordered_map<int32_t, int32_t> map;
            for (int i = 0; i < kKeyCount; ++i) {
                map.emplace(KeyOf(i), i);
            }
            benchmark::DoNotOptimize(map.size());
            state.PauseTiming();
            map.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_StdInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor of insert: key and value made through the registry, as Fill
// does, and kept in a std::unordered_map by the key's content.
struct CFloorMaps {
    // Each entry keeps the key object and the value object together, so teardown and the erase
    // floor can destroy both through the registry.
    std::unordered_map<int32_t, std::pair<CValueObject*, CValueObject*>> numbers;
    std::unordered_map<std::string, std::pair<CValueObject*, CValueObject*>> strings;
};

// Makes the same two registry objects per entry as Fill, but stores them in a std::unordered_map
// keyed by the key's content instead of calling Insert. Only the table matching text is filled.
void FloorFill(CMarkupvm& engine, CFloorMaps& maps, bool text) {
    for (int i = 0; i < kKeyCount; ++i) {
        CValueObject* key = engine.CreateDataType(text ? VALUE_TYPE_STRING : VALUE_TYPE_INT32);
        CDataTypeInt32* value =
            static_cast<CDataTypeInt32*>(engine.CreateDataType(VALUE_TYPE_INT32));
        value->SetInt32(i);
        if (text) {
            static_cast<CDataTypeString*>(key)->SetValue(Cut(Texts()[i]));
            maps.strings.emplace(Texts()[i], std::make_pair(key, value));
        } else {
            static_cast<CDataTypeInt32*>(key)->SetInt32(KeyOf(i));
            maps.numbers.emplace(KeyOf(i), std::make_pair(key, value));
        }
    }
}

// Destroys both objects of every entry in both tables, then empties them. In each run only one
// table holds entries, so the other loop does nothing.
void FloorDestroy(CMarkupvm& engine, CFloorMaps& maps) {
    for (auto& kv : maps.numbers) {
        engine.DestroyDataType(kv.second.first);
        engine.DestroyDataType(kv.second.second);
    }
    for (auto& kv : maps.strings) {
        engine.DestroyDataType(kv.second.first);
        engine.DestroyDataType(kv.second.second);
    }
    maps.numbers.clear();
    maps.strings.clear();
}

// Subtracting this run from BM_MapInsert leaves roughly what the hash map's own insert costs
// beyond registry allocation plus a standard insert.
void BM_FloorInsert(benchmark::State& state) {
    bool text = state.range(0) != 0;
    CEngine e;
    for (auto _ : state) {
        CFloorMaps maps;
        FloorFill(e.engine, maps, text);
        benchmark::DoNotOptimize(maps.numbers.size() + maps.strings.size());
        state.PauseTiming();
        FloorDestroy(e.engine, maps);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_FloorInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor of erase: the entry found and erased in the std::unordered_map,
// its key and value destroyed through the registry.
void BM_FloorErase(benchmark::State& state) {
    bool text = state.range(0) != 0;
    CEngine e;
    for (auto _ : state) {
        // Filling is paused, so the timed part is exactly 100 000 finds, 200 000 registry destroys
        // and 100 000 erases, in shuffled order.
        state.PauseTiming();
        CFloorMaps maps;
        FloorFill(e.engine, maps, text);
        state.ResumeTiming();
        for (int n = 0; n < kKeyCount; ++n) {
            int i = Order()[n];
            if (text) {
                // Order is a permutation and FloorFill inserted every key, so this find always
                // succeeds and it is never end().
                auto it = maps.strings.find(Texts()[i]);
                e.engine.DestroyDataType(it->second.first);
                e.engine.DestroyDataType(it->second.second);
                maps.strings.erase(it);
            } else {
                auto it = maps.numbers.find(KeyOf(i));
                e.engine.DestroyDataType(it->second.first);
                e.engine.DestroyDataType(it->second.second);
                maps.numbers.erase(it);
            }
        }
        // After the loop both tables are empty; using their size keeps the erase work from being
        // optimised away.
        benchmark::DoNotOptimize(maps.numbers.size() + maps.strings.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_FloorErase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// C++ path: one probe value, its content set per lookup.
void BM_MapLookup(benchmark::State& state) {
    bool text = state.range(0) != 0;
    // range(1) is the number of keys in the map: kKeyCount, or 1000 for the cache-resident case.
    int count = static_cast<int>(state.range(1));
    CEngine e;
    CDataTypeHashMap* map = NewMap(e.engine, text ? "string" : "int32");
    Fill(e.engine, map, text, count);
    // The probes are built directly on the stack with a null argument, not through the registry,
    // and only their content changes per lookup. No key object is allocated per lookup.
    CDataTypeInt32 number(nullptr);
    CDataTypeString string(nullptr);
    int64_t found = 0;
    for (auto _ : state) {
        for (int n = 0; n < kKeyCount; ++n) {
            // The modulo folds the 100 000 shuffled indices into the keys present. With count =
            // 1000, Order()[n] = 54321 probes key 321, and each key is probed 100 times per
            // iteration. With count = kKeyCount the index is unchanged.
            int i = Order()[n] % count;
            CValueObject* out = nullptr;
            if (text) {
                string.SetValue(Cut(Texts()[i]));
                // GetValue writes the mapped value's pointer into out. The value is not read,
                // because reading it is left to the caller.
                map->GetValue(&string, out);
            } else {
                number.SetInt32(KeyOf(i));
                map->GetValue(&number, out);
            }
            // Counting hits keeps each result in use and feeds the check after the loop.
            found += out != nullptr ? 1 : 0;
        }
    }
    // Every probed key was inserted, so any miss makes found fall short of iterations × kKeyCount.
    // The run is then marked as an error, and CRatioReporter drops it, so no ratio is printed from
    // it.
    if (found != static_cast<int64_t>(state.iterations()) * kKeyCount) {
        state.SkipWithError("a key was not found");
    }
    e.engine.DestroyDataType(map);
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_MapLookup)
    ->Args({0, kKeyCount})
    ->Args({1, kKeyCount})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

// Script path: what the getValue native does around the lookup, a key value
// made by type name through the registry and destroyed afterwards.
void BM_MapLookupNewKey(benchmark::State& state) {
    bool text = state.range(0) != 0;
    CEngine e;
    CDataTypeHashMap* map = NewMap(e.engine, text ? "string" : "int32");
    Fill(e.engine, map, text);
    // The key type is read back once from the map. Each lookup then makes its key by this name, as
    // the getValue native does.
    const CAWString keyType = map->GetKeyType();
    int64_t found = 0;
    for (auto _ : state) {
        for (int n = 0; n < kKeyCount; ++n) {
            int i = Order()[n];
            CValueObject* key = e.engine.CreateDataTypeByName(keyType);
            if (text) {
                static_cast<CDataTypeString*>(key)->SetValue(Cut(Texts()[i]));
            } else {
                // The object made for "int32" is set through CDataTypeInteger::SetLong, the setter
                // this path uses, rather than SetInt32.
                static_cast<CDataTypeInteger*>(key)->SetLong(KeyOf(i));
            }
            CValueObject* out = nullptr;
            map->GetValue(key, out);
            found += out != nullptr ? 1 : 0;
            // Destroying the key inside the loop puts one create and one destroy per lookup into
            // the timed cost.
            e.engine.DestroyDataType(key);
        }
    }
    if (found != static_cast<int64_t>(state.iterations()) * kKeyCount) {
        state.SkipWithError("a key was not found");
    }
    e.engine.DestroyDataType(map);
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_MapLookupNewKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StdLookup(benchmark::State& state) {
    bool text = state.range(0) != 0;
    int count = static_cast<int>(state.range(1));
    // Only the table measured is filled: filling both side by side would
    // interleave their nodes in memory and spread each over more pages.
    std::unordered_map<int32_t, int32_t> numbers;
    std::unordered_map<std::string, int32_t> strings;
    for (int i = 0; i < count; ++i) {
        if (text) {
            strings.emplace(Texts()[i], i);
        } else {
            numbers.emplace(KeyOf(i), i);
        }
    }
    int64_t found = 0;
    for (auto _ : state) {
        for (int n = 0; n < kKeyCount; ++n) {
            // The same folding as in BM_MapLookup is used, so both sides probe the same key
            // sequence.
            int i = Order()[n] % count;
            // Lookups hash the stored std::string directly, so, unlike BM_MapLookup, no key
            // conversion is made per probe.
            found += text ? (strings.find(Texts()[i]) != strings.end() ? 1 : 0)
                          : (numbers.find(KeyOf(i)) != numbers.end() ? 1 : 0);
        }
    }
    if (found != static_cast<int64_t>(state.iterations()) * kKeyCount) {
        state.SkipWithError("a key was not found");
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_StdLookup)
    ->Args({0, kKeyCount})
    ->Args({1, kKeyCount})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

void BM_MapErase(benchmark::State& state) {
    bool text = state.range(0) != 0;
    CEngine e;
    // The probes are made once for all iterations and reused for every RemoveValue.
    CDataTypeInt32 number(nullptr);
    CDataTypeString string(nullptr);
    for (auto _ : state) {
        // A fresh full map is built each iteration while paused, so only the 100 000 removals in
        // shuffled order are timed.
        state.PauseTiming();
        CDataTypeHashMap* map = NewMap(e.engine, text ? "string" : "int32");
        Fill(e.engine, map, text);
        state.ResumeTiming();
        for (int n = 0; n < kKeyCount; ++n) {
            int i = Order()[n];
            if (text) {
                string.SetValue(Cut(Texts()[i]));
                map->RemoveValue(&string);
            } else {
                number.SetInt32(KeyOf(i));
                map->RemoveValue(&number);
            }
        }
        // By this point every key has been removed, and destroying the emptied map is not timed.
        state.PauseTiming();
        e.engine.DestroyDataType(map);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_MapErase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StdErase(benchmark::State& state) {
    bool text = state.range(0) != 0;
    for (auto _ : state) {
        // Both tables are declared inside the paused region, but only the one matching text is
        // filled.
        state.PauseTiming();
        std::unordered_map<int32_t, int32_t> numbers;
        std::unordered_map<std::string, int32_t> strings;
        for (int i = 0; i < kKeyCount; ++i) {
            if (text) {
                strings.emplace(Texts()[i], i);
            } else {
                numbers.emplace(KeyOf(i), i);
            }
        }
        state.ResumeTiming();
        for (int n = 0; n < kKeyCount; ++n) {
            int i = Order()[n];
            if (text) {
                // Erasing by key does the find and the erase in one call, and each key is erased
                // exactly once because Order is a permutation.
                strings.erase(Texts()[i]);
            } else {
                numbers.erase(KeyOf(i));
            }
        }
        benchmark::DoNotOptimize(numbers.size() + strings.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeyCount);
}
BENCHMARK(BM_StdErase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A route table of n patterns: /svc<k>/{id}/items, /svc<k>/list and
// /svc<k>/{id}/items/{item}; the URLs walk all of them.
void BM_MatchFind(benchmark::State& state) {
    // i % 3 picks the pattern shape and i / 3 the service number, so indices 3k..3k+2 share the
    // prefix /svc<k>. For example, i = 5 gives "/svc1/{id}/items/{item}" and the URL
    // "/svc1/7/items/x%20y".
    int n = static_cast<int>(state.range(0));
    CEngine e;
    CMarkupvm& engine = e.engine;
    CDataTypeHashMap* routes = NewMap(engine, "string");
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
        std::string pattern;
        switch (i % 3) {
            case 0:
                pattern = "/svc" + std::to_string(i / 3) + "/{id}/items";
                // This URL carries a query part and the third shape carries a percent escape, so
                // the URLs are not plain copies of the patterns' literal text.
                urls.push_back("/svc" + std::to_string(i / 3) + "/42/items?page=2&size=10");
                break;
            case 1:
                pattern = "/svc" + std::to_string(i / 3) + "/list";
                urls.push_back("/svc" + std::to_string(i / 3) + "/list");
                break;
            default:
                pattern = "/svc" + std::to_string(i / 3) + "/{id}/items/{item}";
                urls.push_back("/svc" + std::to_string(i / 3) + "/7/items/x%20y");
                break;
        }
        CDataTypeString* key =
            static_cast<CDataTypeString*>(engine.CreateDataType(VALUE_TYPE_STRING));
        key->SetValue(Cut(pattern));
        CDataTypeInt32* value =
            static_cast<CDataTypeInt32*>(engine.CreateDataType(VALUE_TYPE_INT32));
        value->SetInt32(i);
        routes->Insert(key, value);
    }
    // The captures vector and query map are made once and cleared after each match, so every call
    // starts with them empty.
    CDataTypeVector* captures =
        static_cast<CDataTypeVector*>(engine.CreateDataType(VALUE_TYPE_VECTOR));
    CDataTypeHashMap* query = NewMap(engine, "string");
    size_t at = 0;
    int64_t found = 0;
    for (auto _ : state) {
        // Each iteration matches one URL. The URLs are taken in order, so all n patterns are
        // visited in turn.
        CValueObject* result = routes->MatchFind(Cut(urls[at]), captures, query);
        found += result != nullptr ? 1 : 0;
        // at wraps to 0 after the last URL; with n = 10, the 11th iteration matches urls[0] again.
        at = at + 1 == urls.size() ? 0 : at + 1;
        captures->Clear();
        query->Clear();
    }
    // Every URL was built from a pattern in the table, so each match is expected to return a
    // value.
    if (found != static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("a route did not match");
    }
    engine.DestroyDataType(captures);
    engine.DestroyDataType(query);
    engine.DestroyDataType(routes);
}
// No time unit is set here, so these runs are reported in the default unit and are not used by any
// ratio.
BENCHMARK(BM_MatchFind)->Arg(10)->Arg(100)->Arg(1000);

// Keeps the time per iteration of every run for the ratios; with
// --benchmark_repetitions the median of the repetitions.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // Errored runs are skipped, so a benchmark that failed its check yields no ratio. Times are
    // keyed by run_name.str(), e.g. "BM_MapInsert/1", which is the form main builds.
    // GetAdjustedRealTime is per iteration in the run's own unit; every pair that main compares
    // uses milliseconds, so the units cancel.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    m_times[run.run_name.str()] = run.GetAdjustedRealTime();
                }
            } else if (run.iterations > 0) {
                m_times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        // The base class still prints the usual table after the times are kept.
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints ours divided by reference; e.g. 30 ms against 10 ms prints "insert int32: 3.00 x
    // std::unordered_map". Nothing is printed when either run is missing, for instance filtered
    // out or errored, or when the reference time is not positive, which avoids a division by zero.
    void Ratio(const char* what, const std::string& ours, const std::string& reference,
               const char* against = "std::unordered_map") const {
        auto a = m_times.find(ours);
        auto b = m_times.find(reference);
        if (a == m_times.end() || b == m_times.end() || b->second <= 0) {
            return;
        }
        printf("%s: %.2f x %s\n", what, a->second / b->second, against);
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the benchmark's own flags, such as --benchmark_repetitions, out of argv
    // before the runs.
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    // All ratios are printed after the runs, because the reporter only holds times once every
    // benchmark has finished.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* kinds[] = {"int32", "string"};
    // k = 0 is int32 and k = 1 is string, matching Arg(0) and Arg(1), so "/" + k is the suffix of
    // each run name.
    for (int k = 0; k < 2; ++k) {
        std::string arg = "/" + std::to_string(k);
        std::string kind = kinds[k];
        reporter.Ratio(("insert " + kind).c_str(), "BM_MapInsert" + arg, "BM_StdInsert" + arg);
        reporter.Ratio(("insert " + kind).c_str(), "BM_MapInsert" + arg, "BM_FloorInsert" + arg,
                       "the floor (registry create + std::unordered_map insert)");
        // Full-table lookup runs carry both arguments, e.g. "BM_MapLookup/0/100000".
        std::string all = arg + "/" + std::to_string(kKeyCount);
        reporter.Ratio(("lookup " + kind + " (C++ path)").c_str(), "BM_MapLookup" + all,
                       "BM_StdLookup" + all);
        reporter.Ratio(("lookup " + kind + " (C++ path, 1 000 keys, cache-resident)").c_str(),
                       "BM_MapLookup" + arg + "/1000", "BM_StdLookup" + arg + "/1000");
        // The script path has only a full-table run, so it is compared with the full-table
        // standard lookup.
        reporter.Ratio(("lookup " + kind + " (script path, key made per lookup)").c_str(),
                       "BM_MapLookupNewKey" + arg, "BM_StdLookup" + all);
        reporter.Ratio(("erase " + kind).c_str(), "BM_MapErase" + arg, "BM_StdErase" + arg);
        reporter.Ratio(("erase " + kind).c_str(), "BM_MapErase" + arg, "BM_FloorErase" + arg,
                       "the floor (std::unordered_map erase + registry destroy)");
    }
    // The target is only printed; main returns 0 whatever ratios came out.
    printf("target: int32 lookups (C++ path) within 3 x std::unordered_map\n");
    benchmark::Shutdown();
    return 0;
}

// Value objects: creation and destruction through the engine's registry
// against plain new/delete, and the stream forms of 1 000 int32 and 1 000
// string values in a message block against a hand-written big-endian writer
// over a byte vector.  Prints each ratio after the runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/Markupvm.h"
#include "nimbbase/AWMessageBlock.h"
#include "values/DataTypeInteger.h"
#include "values/DataTypeString.h"

namespace {

// Number of int32 values, and also of string values, in each encode and decode pass.
const int kValueCount = 1000;

// One CreateDataType and one DestroyDataType per iteration, against new and delete of the same
// type below.
void BM_RegistryCreateDestroy(benchmark::State& state) {
    CMarkupvm engine;
    for (auto _ : state) {
        CValueObject* value = engine.CreateDataType(VALUE_TYPE_INT32);
        benchmark::DoNotOptimize(value);
        engine.DestroyDataType(value);
    }
}
BENCHMARK(BM_RegistryCreateDestroy);

void BM_PlainNewDelete(benchmark::State& state) {
    for (auto _ : state) {
        CDataTypeInt32* value = new CDataTypeInt32(nullptr);
        benchmark::DoNotOptimize(value);
        delete value;
    }
}
BENCHMARK(BM_PlainNewDelete);

// Fixed texts shared by both encoders so they carry the same bytes; for example, i = 2 gives
// "value-15838".
std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (int i = 0; i < kValueCount; ++i) {
        texts.push_back("value-" + std::to_string(i * 7919));
    }
    return texts;
}

// The 2000 values are created once, outside the timing; each iteration writes them all into a
// fresh block, then reads them back in the same order into two reused values.
void BM_ValuesThroughMessageBlock(benchmark::State& state) {
    CMarkupvm engine;
    std::vector<CDataTypeInt32*> numbers;
    std::vector<CDataTypeString*> strings;
    std::vector<std::string> texts = Texts();
    size_t bytes = 0;
    for (int i = 0; i < kValueCount; ++i) {
        numbers.push_back(static_cast<CDataTypeInt32*>(engine.CreateDataType(VALUE_TYPE_INT32)));
        // i * 31 - 5000 spans -5000 to 25969, so negative numbers are encoded as well.
        numbers.back()->SetValue(i * 31 - 5000);
        strings.push_back(static_cast<CDataTypeString*>(engine.CreateDataType(VALUE_TYPE_STRING)));
        strings.back()->SetValue(CAWString(texts[i].data(), texts[i].size()));
        // Summing GetStreamSize sizes the block for the whole pass at once.
        bytes += numbers.back()->GetStreamSize() + strings.back()->GetStreamSize();
    }
    CDataTypeInt32 number(nullptr);
    CDataTypeString text(nullptr);
    for (auto _ : state) {
        // The block is made inside the loop, so its allocation is part of the measured time.
        CAWMessageBlock block(bytes);
        CValueByteStream out(block);
        for (int i = 0; i < kValueCount; ++i) {
            numbers[i]->StreamTo(out);
            strings[i]->StreamTo(out);
        }
        CValueByteStream in(block);
        int64_t sum = 0;
        for (int i = 0; i < kValueCount; ++i) {
            number.StreamFrom(in);
            text.StreamFrom(in);
            // The sum uses every decoded value so the decoding cannot be optimized away.
            sum += number.GetValue() + static_cast<int64_t>(text.GetText().size());
        }
        // Both streams are checked once, after all values; a failure marks the run as an error but
        // does not end the pass early.
        if (!out.IsGood() || !in.IsGood()) {
            state.SkipWithError("stream failed");
        }
        benchmark::DoNotOptimize(sum);
    }
    for (int i = 0; i < kValueCount; ++i) {
        engine.DestroyDataType(numbers[i]);
        engine.DestroyDataType(strings[i]);
    }
}
BENCHMARK(BM_ValuesThroughMessageBlock);

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04.
void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// Reverses PutU32 from four bytes at p; the caller keeps p inside the buffer.
uint32_t GetU32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Layout per pair: a 4-byte number, a 4-byte length, then the text, so each pair takes 8 + size
// bytes, as counted at 357.
void BM_HandWrittenBigEndian(benchmark::State& state) {
    std::vector<int32_t> numbers;
    std::vector<std::string> texts = Texts();
    size_t bytes = 0;
    for (int i = 0; i < kValueCount; ++i) {
        numbers.push_back(i * 31 - 5000);
        bytes += 8 + texts[i].size();
    }
    for (auto _ : state) {
        std::vector<unsigned char> wire;
        // Reserving the full size keeps push_back from reallocating inside the timed loop.
        wire.reserve(bytes);
        for (int i = 0; i < kValueCount; ++i) {
            // Negative numbers keep their bits through the cast: -5000 is written as 0xFFFFEC78
            // and turns back into -5000 at 371.
            PutU32(wire, static_cast<uint32_t>(numbers[i]));
            PutU32(wire, static_cast<uint32_t>(texts[i].size()));
            wire.insert(wire.end(), texts[i].begin(), texts[i].end());
        }
        size_t at = 0;
        int64_t sum = 0;
        std::string text;
        for (int i = 0; i < kValueCount; ++i) {
            int32_t number = static_cast<int32_t>(GetU32(&wire[at]));
            uint32_t n = GetU32(&wire[at + 4]);
            text.assign(reinterpret_cast<const char*>(&wire[at + 8]), n);
            // Moves past the two headers and the text to the next pair.
            at += 8 + n;
            sum += number + static_cast<int64_t>(text.size());
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_HandWrittenBigEndian);

// Keeps the time per iteration of every run for the ratios.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    // Runs with no iterations are left out; a later run with the same name replaces the earlier
    // one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.iterations > 0) {
                // Adjusted time is per iteration, in the run's time unit (ns).
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints ours over reference per iteration (30 ns against 20 ns prints 1.50); prints nothing
    // when a name is missing or the reference time is not positive.
    void PrintRatio(const char* what, const char* ours, const char* reference) {
        auto a = m_times.find(ours), b = m_times.find(reference);
        if (a == m_times.end() || b == m_times.end() || b->second <= 0) {
            return;
        }
        printf("%s: %.2f x the reference (%s %.1f ns, %s %.1f ns)\n", what, a->second / b->second,
               ours, a->second, reference, b->second);
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    // The reporter has to be passed in here to collect the times; the ratios are printed after
    // every run, before Shutdown.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("create/destroy through the registry", "BM_RegistryCreateDestroy",
                        "BM_PlainNewDelete");
    reporter.PrintRatio("encode/decode of 1000 int32 and 1000 string values",
                        "BM_ValuesThroughMessageBlock", "BM_HandWrittenBigEndian");
    benchmark::Shutdown();
    return 0;
}

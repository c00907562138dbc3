// Seeded random loops for the decoder fuzz suites.  Every run prints its
// seed first, so that a failure (or a sanitizer report, which ends the
// process before GoogleTest can say anything) can be replayed with
//   VORN_FUZZ_SEED=<seed> ./<suite>
// VORN_FUZZ_ITERATIONS multiplies the fixed iteration counts of a suite for
// a longer local run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace fuzz {

inline uint64_t Seed() {
    static const uint64_t seed = [] {
        const char* text = std::getenv("VORN_FUZZ_SEED");
        uint64_t value = text && *text ? std::strtoull(text, nullptr, 10)
                                       : (static_cast<uint64_t>(std::random_device{}()) << 32) ^
                                             std::random_device{}();
        std::printf("fuzz seed %llu (replay: VORN_FUZZ_SEED=%llu)\n",
                    static_cast<unsigned long long>(value), static_cast<unsigned long long>(value));
        std::fflush(stdout);
        return value;
    }();
    return seed;
}

// For SCOPED_TRACE: every failure message then names the seed.
inline std::string SeedNote() {
    return "replay with VORN_FUZZ_SEED=" + std::to_string(Seed());
}

inline int Iterations(int aBase) {
    const char* text = std::getenv("VORN_FUZZ_ITERATIONS");
    const long factor = text && *text ? std::strtol(text, nullptr, 10) : 1;
    return factor > 1 ? static_cast<int>(aBase * factor) : aBase;
}

// The generator of one test: the run's seed mixed with the test's own tag,
// so that each test can be replayed alone with the same seed.
class Rng {
public:
    explicit Rng(uint64_t aTag) : m_gen(Seed() ^ (aTag * 0x9E3779B97F4A7C15ull)) {}

    uint32_t Below(uint32_t aBound) {
        return aBound ? static_cast<uint32_t>(m_gen() % aBound) : 0;
    }
    bool OneIn(uint32_t aN) { return Below(aN) == 0; }
    unsigned char Byte() { return static_cast<unsigned char>(m_gen()); }
    std::string Bytes(size_t aLength) {
        std::string out(aLength, '\0');
        for (char& c : out) {
            c = static_cast<char>(Byte());
        }
        return out;
    }

    // A few random edits of a valid input: flipped bits, replaced bytes,
    // inserted or removed runs, a cut end, a grown end.
    std::string Mutate(std::string aInput) {
        const uint32_t edits = 1 + Below(4);
        for (uint32_t i = 0; i < edits; ++i) {
            const size_t size = aInput.size();
            switch (Below(6)) {
            case 0:
                if (size) {
                    aInput[Below(static_cast<uint32_t>(size))] ^= static_cast<char>(1u << Below(8));
                }
                break;
            case 1:
                if (size) {
                    aInput[Below(static_cast<uint32_t>(size))] = static_cast<char>(Byte());
                }
                break;
            case 2:
                aInput.insert(Below(static_cast<uint32_t>(size + 1)), Bytes(1 + Below(8)));
                break;
            case 3:
                if (size) {
                    const size_t at = Below(static_cast<uint32_t>(size));
                    aInput.erase(at, 1 + Below(8));
                }
                break;
            case 4:
                aInput.resize(Below(static_cast<uint32_t>(size + 1)));
                break;
            default:
                aInput += Bytes(1 + Below(16));
                break;
            }
        }
        return aInput;
    }

    std::mt19937_64& Engine() { return m_gen; }

private:
    std::mt19937_64 m_gen;
};

// A heap copy of exactly the input's size, so that AddressSanitizer sees a
// read one byte past the end (a std::string may hold spare capacity).
class Exact {
public:
    explicit Exact(const std::string& aInput)
        : m_size(aInput.size()), m_data(new char[aInput.size()]) {
        if (m_size) {
            std::memcpy(m_data.get(), aInput.data(), m_size);
        }
    }
    const char* data() const { return m_data.get(); }
    char* data() { return m_data.get(); }
    size_t size() const { return m_size; }

private:
    size_t m_size;
    std::unique_ptr<char[]> m_data;
};

}  // namespace fuzz

// Throughput of the image builder's LZNT1 encoder on one 64 KiB compression unit (16 clusters of
// 4 KiB) of text-like, random and zero data, the cases a compressed test file is made of.
// "ratio" is the bytes written for the unit over its size.
#include "imgbuild/lznt1.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t UNIT = 65536;
constexpr uint32_t CLUSTER = 4096;

uint64_t xorshift(uint64_t &s)
{
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

std::vector<uint8_t> make_text(size_t n)
{
    static const char *const words[] = {
        "the ", "volume ", "record ", "cluster ", "of ", "and ", "index ", "file ", "a ",
        "stream ", "is ", "read ", "from ", "block ", "attribute ", "name ", "to ", "run ",
        "list ", "sector ", "with ", "data ", "header ", "in ", "compressed ", "entry ", ".\n",
        "recovery ", "journal ", "allocation ", "bitmap ", "upcase ", "mirror ", "boot ",
    };
    uint64_t s = 88172645463325252ull;
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char *w = words[xorshift(s) % (sizeof words / sizeof words[0])];
        v.insert(v.end(), w, w + std::strlen(w));
        if (xorshift(s) % 16 == 0) {  // a number now and then, as in logs and tables
            char num[24];
            int len = std::snprintf(num, sizeof num, "%u ",
                                    static_cast<unsigned>(xorshift(s) % 100000));
            v.insert(v.end(), num, num + len);
        }
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> make_random(size_t n)
{
    uint64_t s = 2463534242ull;
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(xorshift(s) >> 24);
    return v;
}

// Log-like lines: a fixed layout with counters and a few varying words.
std::vector<uint8_t> make_log(size_t n)
{
    static const char *const what[] = {"opened", "read", "closed", "mapped", "skipped"};
    uint64_t s = 1181783497276652981ull;
    std::vector<uint8_t> v;
    for (unsigned line = 0; v.size() < n; line++) {
        char buf[128];
        int len = std::snprintf(buf, sizeof buf,
                                "2026-12-20 02:%02u:%02u inode %u %s at offset 0x%llx\n",
                                line / 60 % 60, line % 60, 16 + line / 7, what[xorshift(s) % 5],
                                static_cast<unsigned long long>(line) * 4096);
        v.insert(v.end(), buf, buf + len);
    }
    v.resize(n);
    return v;
}

void run(benchmark::State &state, const std::vector<uint8_t> &unit)
{
    size_t out = 0;
    for (auto _ : state) {
        ntfsbuild::EncodedUnit u =
            ntfsbuild::lznt1_encode_unit(unit.data(), unit.size(), UNIT, CLUSTER);
        out += u.bytes.size();
        benchmark::DoNotOptimize(u.bytes.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * UNIT);
    state.counters["ratio"] =
        static_cast<double>(out) / (static_cast<double>(state.iterations()) * UNIT);
}

void BM_EncodeUnitText(benchmark::State &state) { run(state, make_text(UNIT)); }
void BM_EncodeUnitLog(benchmark::State &state) { run(state, make_log(UNIT)); }
void BM_EncodeUnitRandom(benchmark::State &state) { run(state, make_random(UNIT)); }
// All zero: the sparse test alone.
void BM_EncodeUnitZeros(benchmark::State &state) { run(state, std::vector<uint8_t>(UNIT, 0)); }
// Zeros but for one byte: the whole unit goes through the compressor as long runs.
void BM_EncodeUnitNearlyZeros(benchmark::State &state)
{
    std::vector<uint8_t> v(UNIT, 0);
    v[UNIT - 1] = 1;
    run(state, v);
}

void BM_CompressText(benchmark::State &state)
{
    std::vector<uint8_t> v = make_text(UNIT);
    for (auto _ : state) {
        std::vector<uint8_t> s = ntfsbuild::lznt1_compress(v.data(), v.size());
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * UNIT);
}

}  // namespace

BENCHMARK(BM_EncodeUnitText);
BENCHMARK(BM_EncodeUnitLog);
BENCHMARK(BM_EncodeUnitRandom);
BENCHMARK(BM_EncodeUnitZeros);
BENCHMARK(BM_EncodeUnitNearlyZeros);
BENCHMARK(BM_CompressText);

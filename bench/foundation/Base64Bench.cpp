// Base64Encode/Base64Decode beside OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock
// on the same inputs. Run: build/bench/bin/base64_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/Base64.h"

namespace {

std::vector<unsigned char> RandomBytes(std::size_t n) {
    std::mt19937 rng(1);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

std::string EncodedOf(std::size_t n) {
    auto bytes = RandomBytes(n);
    return Base64EncodeString(std::string_view(reinterpret_cast<char*>(bytes.data()), n));
}

void BM_Encode_Valdrin(benchmark::State& state) {
    auto src = RandomBytes(state.range(0));
    std::vector<char> dst((src.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Encode(dst.data(), src.data(), src.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_Encode_OpenSSL(benchmark::State& state) {
    auto src = RandomBytes(state.range(0));
    std::vector<unsigned char> dst((src.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(dst.data(), src.data(), static_cast<int>(src.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * src.size());
}

void BM_Decode_Valdrin(benchmark::State& state) {
    std::string src = EncodedOf(state.range(0));
    std::vector<unsigned char> dst(src.size() / 4 * 3 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Decode(dst.data(), src.data(), src.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decode_OpenSSL(benchmark::State& state) {
    std::string src = EncodedOf(state.range(0));
    std::vector<unsigned char> dst(src.size() / 4 * 3 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(dst.data(),
                                                 reinterpret_cast<const unsigned char*>(src.data()),
                                                 static_cast<int>(src.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_Encode_Valdrin)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Encode_OpenSSL)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Decode_Valdrin)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Decode_OpenSSL)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_MAIN();

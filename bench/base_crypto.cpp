// Throughput of DES sealing and MD5 against OpenSSL's single DES (DES-ECB
// through the legacy provider) and MD5, on the same data in the same run.
// Prints each ratio (our time / OpenSSL's time; the goal is at most 2).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/des_seal.h"
#include "base/md5.h"

namespace {

constexpr size_t kBytes = 64 * 1024;
const uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};

std::vector<uint8_t> make_data() {
  std::vector<uint8_t> data(kBytes);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

EVP_CIPHER* single_des() {
  static EVP_CIPHER* cipher = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  }();
  return cipher;
}

void BM_seal_encrypt(benchmark::State& state) {
  auto data = make_data();
  for (auto _ : state) {
    seal_encrypt(data.data(), static_cast<uint32_t>(data.size()), kKey);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_openssl_des_ecb(benchmark::State& state) {
  EVP_CIPHER* cipher = single_des();
  if (!cipher) {
    state.SkipWithError("OpenSSL legacy provider with DES-ECB not available");
    return;
  }
  auto data = make_data();
  std::vector<uint8_t> out(kBytes + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Like seal_encrypt: the key is set up on every call.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_md5_digest(benchmark::State& state) {
  auto data = make_data();
  uint8_t digest[16];
  for (auto _ : state) {
    md5_digest(digest, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_openssl_md5(benchmark::State& state) {
  auto data = make_data();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_seal_encrypt);
BENCHMARK(BM_openssl_des_ecb);
BENCHMARK(BM_md5_digest);
BENCHMARK(BM_openssl_md5);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// False when either side was not measured.
bool print_ratio(const RatioReporter& r, const char* ours, const char* reference) {
  auto a = r.seconds.find(ours), b = r.seconds.find(reference);
  if (a == r.seconds.end() || b == r.seconds.end() || b->second <= 0) {
    std::printf("ratio %s / %s: not measured\n", ours, reference);
    return false;
  }
  double ratio = a->second / b->second;
  std::printf("ratio %s / %s = %.2f (goal <= 2.00)%s\n", ours, reference, ratio,
              ratio <= 2.0 ? "" : "  ABOVE GOAL");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  bool measured = print_ratio(reporter, "BM_seal_encrypt", "BM_openssl_des_ecb");
  measured = print_ratio(reporter, "BM_md5_digest", "BM_openssl_md5") && measured;
  benchmark::Shutdown();
  return measured ? 0 : 1;
}

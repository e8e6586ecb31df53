// Throughput of the digest and the lookup3 hash over 16 MiB. Targets: the
// digest at 0.9x or better of OpenSSL's own SHA-256 on the same buffer in
// the same run, lookup3 at 1 GB/s or more. Prints the figures; exits 1 when
// a target is missed.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/lookup3.h"
#include "foundation/sha256_digest.h"

namespace {

const size_t kSize = 16u << 20;
const int kRounds = 15;

// Best of kRounds: the least disturbed run on a shared machine.
template <typename F>
double BestSeconds(F f) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

double GbPerSecond(double seconds) { return kSize / seconds / 1e9; }

}  // namespace

int main() {
  std::vector<unsigned char> data(kSize);
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 24);
  }

  unsigned char digest[kSha256DigestSize];
  unsigned char reference[EVP_MAX_MD_SIZE];
  unsigned int referenceSize = 0;
  volatile uint32_t sink = 0;

  // Interleave the two SHA-256 runs so both see the same machine state.
  double ours = 1e9, openssl = 1e9;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, BestSeconds([&] {
                      Sha256Digest(digest, data.data(), static_cast<int64_t>(data.size()));
                      sink = sink + digest[0];
                    }));
    openssl = std::min(openssl, BestSeconds([&] {
                         EVP_Digest(data.data(), data.size(), reference, &referenceSize,
                                    EVP_sha256(), nullptr);
                         sink = sink + reference[0];
                       }));
  }
  const double lookup3 =
      BestSeconds([&] { sink = sink + Lookup3Hash(data.data(), data.size(), 0); });

  const double ratio = openssl / ours;
  const bool digestOk = ratio >= 0.9;
  const bool lookup3Ok = GbPerSecond(lookup3) >= 1.0;
  std::printf("buffer                 %zu bytes, best of %d\n", kSize, 3 * kRounds);
  std::printf("Sha256Digest           %.3f GB/s\n", GbPerSecond(ours));
  std::printf("OpenSSL SHA-256        %.3f GB/s\n", GbPerSecond(openssl));
  std::printf("ratio                  %.3f (target >= 0.9: %s)\n", ratio,
              digestOk ? "met" : "MISSED");
  std::printf("Lookup3Hash            %.3f GB/s (target >= 1.0: %s)\n", GbPerSecond(lookup3),
              lookup3Ok ? "met" : "MISSED");
  return digestOk && lookup3Ok ? 0 : 1;
}

// Speed of the JSON reader and writer and of a configuration round trip.
//   build/bin/config_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "config/secret_protector.h"
#include "json/json.h"

namespace {

using namespace tw;

// Times JSON parsing, indented JSON writing and a full config decode plus encode, all on text that
// Encode makes from an in-memory config of a chosen size. Each benchmark prepares that text before
// its timed loop, so building the sample and the first encryption are not measured. The protector
// gets one fixed key from this class, so a run needs no stored key.
class FixedKey : public config::KeySource {
 public:
  Result<config::KeySet> Keys(bool) override { return config::KeySet{{std::string(32, '\x42')}}; }
};

config::Config Sample(int services) {
  config::Config c = config::Default();
  c.Username = "bob@example.com";
  c.Password = "drive-password";
  c.Tunnel = {"vpn.example:51820", "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=",
              "Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmch", "10.99.0.2/32", ""};
  for (int i = 0; i < services; ++i) {
    // The id stays unique for any count, while the address repeats: i % 250 keeps the last octet
    // within 0 to 249, so services 0 and 250 share 10.0.0.0. The non-ASCII name puts multi-byte
    // UTF-8 through the parser and writer.
    c.Services->push_back({"svc-" + std::to_string(i), "linux-desktop", "Skrivebord æøå " + std::to_string(i),
                           "10.0.0." + std::to_string(i % 250) + ":3389", "", true, "user", "rdp-pass"});
    c.SetServicePref("svc-" + std::to_string(i), {1920, 1080});
  }
  return c;
}

void BM_JsonParse(benchmark::State& state) {
  config::AesGcmProtector p(std::make_unique<FixedKey>());
  const std::string text = *config::Encode(Sample(static_cast<int>(state.range(0))), p);
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(10)->Arg(1000);

void BM_JsonWriteIndented(benchmark::State& state) {
  config::AesGcmProtector p(std::make_unique<FixedKey>());
  const std::string text = *config::Encode(Sample(static_cast<int>(state.range(0))), p);
  // Parsed once outside the loop, so that only the writer is timed.
  const json::Value v = *json::Parse(text);
  for (auto _ : state) {
    std::string out = json::WriteIndented(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWriteIndented)->Arg(10)->Arg(1000);

// Decode + Encode of a whole file, secrets included (AES-GCM per secret).
void BM_ConfigRoundTrip(benchmark::State& state) {
  config::AesGcmProtector p(std::make_unique<FixedKey>());
  const std::string text = *config::Encode(Sample(static_cast<int>(state.range(0))), p);
  for (auto _ : state) {
    auto c = config::Decode(text, p);
    auto out = config::Encode(*c, p);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input text once per iteration, although each iteration both reads and writes a
  // config of that size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigRoundTrip)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

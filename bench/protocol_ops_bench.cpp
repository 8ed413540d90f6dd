// The protocol operations on 10^4 records, one thread, each against X25519 from the same
// run: the ratio the reporter prints is per record, in units of one X25519.

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "account_rows.hpp"
#include "group/group.hpp"
#include "okvs/paxos.hpp"
#include "protocol/operations.hpp"

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRecords = 10000;
constexpr const char* kLabel = "vs sodium/scalarmult_curve25519 per 10000";

tbb::global_control one_thread() {
  return tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
}

// n encodings of random multiples of B: valid points, as the operations receive them.
Bytes point_blob(std::size_t n) {
  Bytes blob;
  blob.reserve(n * kPointBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const PointBytes p = encode_point(mul_base(random_scalar()));
    blob.insert(blob.end(), p.begin(), p.end());
  }
  return blob;
}

Point public_key() { return decode_point(generate_key_pair().public_key).value(); }

void decrypt(benchmark::State& state) {
  const auto threads = one_thread();
  const Bytes points = point_blob(kRecords);
  const Scalar key = random_scalar();
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::decrypt(points, key));
  }
  state.SetLabel(kLabel);
}

// decrypt with the zero-sum masks, as a bank of the toolkit runs it.
void decrypt_masked(benchmark::State& state) {
  const auto threads = one_thread();
  const Bytes points = point_blob(kRecords);
  const Scalar key = random_scalar();
  const protocol::MaskKeyPair own = protocol::mask_key_gen();
  const protocol::MaskKeyPair peer = protocol::mask_key_gen();
  const std::array<std::uint8_t, protocol::kBatchIdBytes> batch{};
  Bytes out(points.size());
  for (auto _ : state) {
    protocol::decrypt_masked_into(points, key, own.secret_key.bytes, peer.public_key,
                                  protocol::MaskSide::sender, batch, out, {});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kLabel);
}

void finish(benchmark::State& state) {
  const auto threads = one_thread();
  const Bytes s = point_blob(kRecords);
  const Bytes r = point_blob(kRecords);
  const Bytes g = point_blob(kRecords);
  const Bytes d = point_blob(kRecords);
  const Scalar key = random_scalar();
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::finish(s, r, g, d, key));
  }
  state.SetLabel(kLabel);
}

void combine(benchmark::State& state) {
  const auto threads = one_thread();
  const Bytes a = point_blob(4 * kRecords);
  const Bytes b = point_blob(4 * kRecords);
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::combine(a, b));
  }
  state.SetLabel(kLabel);
}

void randomize(benchmark::State& state) {
  const auto threads = one_thread();
  const Bytes records = point_blob(4 * kRecords);
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::randomize(records));
  }
  state.SetLabel(kLabel);
}

// Half of the transactions' rows are stored, so both kinds of lookup occur.
void initiate_queries(benchmark::State& state) {
  const auto threads = one_thread();
  const Bytes sender_store = protocol::build_okvs(public_key(), bench::account_rows(kRecords, 0));
  const Bytes receiver_store = protocol::build_okvs(public_key(), bench::account_rows(kRecords, 0));
  const okvs::OkvsView sender = okvs::parse_okvs(sender_store);
  const okvs::OkvsView receiver = okvs::parse_okvs(receiver_store);
  const okvs::KeyTable sender_rows = bench::account_rows(kRecords, kRecords / 2);
  const okvs::KeyTable receiver_rows = bench::account_rows(kRecords, 0);
  const Point tessara = public_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        protocol::initiate_queries(sender_rows, receiver_rows, sender, receiver, tessara));
  }
  state.SetLabel(kLabel);
}

void build_okvs(benchmark::State& state) {
  const auto threads = one_thread();
  const okvs::KeyTable rows = bench::account_rows(kRecords, 0);
  const Point key = public_key();
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocol::build_okvs(key, rows));
  }
  state.SetLabel(kLabel);
}

const bool registered = [] {
  benchmark::RegisterBenchmark("protocol/decrypt/10000", decrypt)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("protocol/decrypt_masked/10000", decrypt_masked)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("protocol/finish/10000", finish)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("protocol/combine/10000", combine)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("protocol/randomize/10000", randomize)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("protocol/initiate_queries/10000", initiate_queries)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("protocol/build_okvs/10000", build_okvs)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

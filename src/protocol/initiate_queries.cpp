#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "point_conversion/point_conversion.hpp"
#include "protocol/operations.hpp"
#include "protocol/record_loops.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace velmora::protocol {

namespace {

// What a query reads: the transactions' rows and the two stores, and the tessara party's key.
struct Lookups {
  const okvs::KeyTable& sender_rows;
  const okvs::KeyTable& receiver_rows;
  const okvs::OkvsView& sender_okvs;
  const okvs::OkvsView& receiver_okvs;
  const Point& tessara_pk;
};

// Where the components go: component c of record i at base[c] + i·stride. The module's
// records interleave them (stride 128), the toolkit's blobs keep them apart (stride 32).
struct Destination {
  std::array<std::uint8_t*, 4> base;
  std::size_t stride;
};

// The replacements of a call, added up by the worker ranges.
struct Replacements {
  std::atomic<std::size_t> sender{0};
  std::atomic<std::size_t> receiver{0};
};

// The points S1, S2, R1, R2 of the two values of each record of [start, start + count), into
// decoded (four per record), the chunk's square roots together.
void read_values(const Lookups& in, std::size_t start, std::size_t count,
                 std::span<Point> decoded) {
  scratch::Frame frame;
  const std::span<Representative> halves = frame.take<Representative>(4 * count);
  const Representative** const half_pointers = frame.take<const Representative*>(4 * count).data();
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = start + j;
    const Ciphertext sender = okvs::decode_okvs(in.sender_okvs, in.sender_rows.key(i));
    const Ciphertext receiver = okvs::decode_okvs(in.receiver_okvs, in.receiver_rows.key(i));
    std::copy(sender.begin(), sender.begin() + 32, halves[4 * j].begin());
    std::copy(sender.begin() + 32, sender.end(), halves[4 * j + 1].begin());
    std::copy(receiver.begin(), receiver.begin() + 32, halves[4 * j + 2].begin());
    std::copy(receiver.begin() + 32, receiver.end(), halves[4 * j + 3].begin());
  }
  for (std::size_t h = 0; h < 4 * count; ++h) {
    half_pointers[h] = &halves[h];
  }
  from_representatives(std::span<const Representative* const>(half_pointers, 4 * count), decoded);
}

// No component that leaves a query is the identity. 8·S1 is the identity only for a value
// whose first point has small order: a stored value's has prime order, and the XOR of random
// cells decodes to a small-order point with negligible probability, so only a bank that
// stores such a value on purpose gets here (its alpha would be O whatever rho, the same for
// every transaction of the account it tracks). The test reads the tessara party's own
// lookups, never a secret: the branch is on public data.
bool clears_to_identity(const Point& cleared) { return points_equal(cleared, identity_point()); }

// What such a component becomes: r·B for a fresh r, a uniform point of the prime-order
// subgroup like every other component, unrelated to the rest of its record, whose flag is
// then False except with negligible probability.
Point fresh_component() {
  const Scalar r = random_scalar();
  return mul_base(r);
}

// The replacements of one chunk: a record's alpha (beta) whose cleared sender (receiver)
// point is the identity becomes a fresh component; counted here, added to the call's once.
struct ChunkReplacements {
  std::size_t sender = 0;
  std::size_t receiver = 0;

  void guard(Point* record, const Point& sender_cleared, const Point& receiver_cleared) {
    if (clears_to_identity(sender_cleared)) {
      record[0] = fresh_component();
      ++sender;
    }
    if (clears_to_identity(receiver_cleared)) {
      record[1] = fresh_component();
      ++receiver;
    }
  }

  void add_to(Replacements& call) const {
    if (sender + receiver != 0) {
      call.sender += sender;
      call.receiver += receiver;
    }
  }
};

// Writes the chunk's records, kWideParts points each, as the destination lays them out,
// with one shared inversion.
void write_records(std::span<const Point> points, std::size_t start, const Destination& out) {
  scratch::Frame frame;
  const std::span<PointBytes> encoded = frame.take<PointBytes>(points.size());
  encode_points(points, encoded);
  for (std::size_t j = 0; j < points.size() / kWideParts; ++j) {
    for (std::size_t c = 0; c < kWideParts; ++c) {
      std::memcpy(out.base[c] + (start + j) * out.stride, encoded[kWideParts * j + c].data(),
                  kPointBytes);
    }
  }
}

// The module's records, one rho per transaction: (rho·8·S1, rho·8·R1, rho·8·B,
// rho·8·(S2 + R2 + T)). The factor 8 (three doublings of each point) clears the small-order
// part that an unstored row's value nearly always has and a stored row's never has, so every
// component has prime order whatever the rows and a bank can tell nothing from the blob it
// decrypts; for stored rows delta = x_s·alpha + x_r·beta + t·gamma still holds.
//
// Per chunk: the lookups and rhos, the four points per record (square roots together) and
// the two additions, then the three variable-base products of all the chunk's records
// together and one shared inversion for the encodings.
void blind_shared(const Lookups& in, std::size_t start, std::size_t stop, const Destination& out,
                  Replacements& replaced) {
  const std::size_t count = stop - start;
  scratch::Frame frame;  // wipes the rhos with the points
  Scalar* const rhos = frame.take<Scalar>(count).data();
  const Scalar** const rho_pointers = frame.take<const Scalar*>(count).data();
  const std::span<Point> decoded = frame.take<Point>(4 * count);
  const std::span<Point> factors = frame.take<Point>(3 * count);  // per record: S1, R1, S2+R2+T
  const std::span<Point> products = frame.take<Point>(3 * count);
  const std::span<Point> gammas = frame.take<Point>(count);
  const std::span<Point> points = frame.take<Point>(kWideParts * count);
  for (std::size_t j = 0; j < count; ++j) {
    rhos[j] = random_scalar();
    rho_pointers[j] = &rhos[j];
  }
  read_values(in, start, count, decoded);
  base_multiples(std::span<const Scalar* const>(rho_pointers, count), gammas);
  for (std::size_t j = 0; j < count; ++j) {
    const Point* p = &decoded[4 * j];
    factors[3 * j] = mul_by_cofactor(p[0]);
    factors[3 * j + 1] = mul_by_cofactor(p[2]);
    factors[3 * j + 2] = mul_by_cofactor(add_points(add_points(p[1], p[3]), in.tessara_pk));
  }
  mul_points(factors, std::span<const Scalar>(rhos, count), products);
  ChunkReplacements chunk_replaced;
  for (std::size_t j = 0; j < count; ++j) {
    Point* record = &points[kWideParts * j];  // alpha, beta, gamma, delta
    record[0] = products[3 * j];
    record[1] = products[3 * j + 1];
    record[2] = mul_by_cofactor(gammas[j]);
    record[3] = products[3 * j + 2];
    chunk_replaced.guard(record, factors[3 * j], factors[3 * j + 1]);
  }
  chunk_replaced.add_to(replaced);
  write_records(points, start, out);
}

// The toolkit's records, each component blinded on its own by fresh rho1, rho2, rho3:
// (rho1·8·S1, rho2·8·R1, rho3·8·B, rho1·8·S2 + rho2·8·R2 + rho3·8·T). With one rho for all
// four, two banks that kept their encryption randomness (S1 = k_s·B, R1 = k_r·B) could test
// k_r·alpha = k_s·beta and pair the rows of a transaction; with alpha and beta blinded apart
// they are independent uniform points. For stored rows delta = x_s·alpha + x_r·beta + t·gamma
// still holds (8·S2 = x_s·8·S1, 8·R2 = x_r·8·R1, 8·T = t·8·B for T of prime order).
//
// Per chunk: [8·S1, 8·S2] times rho1 and [8·R1, 8·R2] times rho2 in one variable-base batch,
// rho3·B and rho3·(8·T) through fixed-base tables (t8 is 8·T's), the two additions, one
// shared inversion for the encodings.
void blind_split(const Lookups& in, const PointTable& t8, std::size_t start, std::size_t stop,
                 const Destination& out, Replacements& replaced) {
  const std::size_t count = stop - start;
  scratch::Frame frame;                                            // wipes the rhos with the points
  Scalar* const pair_rhos = frame.take<Scalar>(2 * count).data();  // rho1, rho2 of each record
  Scalar* const gamma_rhos = frame.take<Scalar>(count).data();     // rho3
  const Scalar** const gamma_pointers = frame.take<const Scalar*>(count).data();
  const std::span<Point> decoded = frame.take<Point>(4 * count);
  const std::span<Point> factors = frame.take<Point>(4 * count);  // 8·S1, 8·S2, 8·R1, 8·R2
  const std::span<Point> products = frame.take<Point>(4 * count);
  const std::span<Point> gammas = frame.take<Point>(count);
  const std::span<Point> t_terms = frame.take<Point>(count);
  const std::span<Point> points = frame.take<Point>(kWideParts * count);
  for (std::size_t j = 0; j < count; ++j) {
    pair_rhos[2 * j] = random_scalar();
    pair_rhos[2 * j + 1] = random_scalar();
    gamma_rhos[j] = random_scalar();
    gamma_pointers[j] = &gamma_rhos[j];
  }
  read_values(in, start, count, decoded);
  for (std::size_t h = 0; h < 4 * count; ++h) {
    factors[h] = mul_by_cofactor(decoded[h]);
  }
  mul_points(factors, std::span<const Scalar>(pair_rhos, 2 * count), products);
  base_multiples(std::span<const Scalar* const>(gamma_pointers, count), gammas);
  table_multiples(t8, std::span<const Scalar* const>(gamma_pointers, count), t_terms);
  ChunkReplacements chunk_replaced;
  for (std::size_t j = 0; j < count; ++j) {
    const Point* p = &products[4 * j];  // rho1·8·S1, rho1·8·S2, rho2·8·R1, rho2·8·R2
    Point* record = &points[kWideParts * j];
    record[0] = p[0];
    record[1] = p[2];
    record[2] = mul_by_cofactor(gammas[j]);
    record[3] = add_points(add_points(p[1], p[3]), t_terms[j]);
    chunk_replaced.guard(record, factors[4 * j], factors[4 * j + 2]);
  }
  chunk_replaced.add_to(replaced);
  write_records(points, start, out);
}

// Records [first, last) on the pool, chunk by chunk.
template <typename Chunk>
void blind_records(std::size_t first, std::size_t last, Chunk&& chunk) {
  parallel::for_ranges(last - first, kCurveGrain,
                       [&](std::size_t range_begin, std::size_t range_end) {
                         for_chunks(first + range_begin, first + range_end, chunk);
                       });
}

}  // namespace

Bytes initiate_queries(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                       const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                       const Point& tessara_pk) {
  const std::size_t n = std::min(sender_rows.size(), receiver_rows.size());
  Bytes out(n * kWideCiphertextBytes);
  std::uint8_t* record = out.data();
  const Destination records{
      {record, record + kPointBytes, record + 2 * kPointBytes, record + 3 * kPointBytes},
      kWideCiphertextBytes};
  const Lookups in{sender_rows, receiver_rows, sender_okvs, receiver_okvs, tessara_pk};
  Replacements replaced;
  blind_records(0, n, [&](std::size_t start, std::size_t stop) {
    blind_shared(in, start, stop, records, replaced);
  });
  return out;
}

// A slice of records at a time with the checkpoint between slices; no record is encoded and
// decoded again on the way.
QueryReport query_components(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                             const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                             const Point& tessara_pk, const Components& out,
                             const Checkpoint& checkpoint) {
  const std::size_t n = std::min(sender_rows.size(), receiver_rows.size());
  for (const std::span<std::uint8_t>& blob : out) {
    if (blob.size() != n * kPointBytes) {
      fail(messages::fill(messages::kOutputLength, {blob.size(), n * kPointBytes}));
    }
  }
  if (n == 0) {
    return {};
  }
  const Destination components{{out[0].data(), out[1].data(), out[2].data(), out[3].data()},
                               kPointBytes};
  const Lookups in{sender_rows, receiver_rows, sender_okvs, receiver_okvs, tessara_pk};
  const PointTable t8(mul_by_cofactor(tessara_pk));
  Replacements replaced;
  for_slices(n, Checkpoint::kRecordStride, [&](std::size_t first, std::size_t last) {
    blind_records(first, last, [&](std::size_t start, std::size_t stop) {
      blind_split(in, t8, start, stop, components, replaced);
    });
    checkpoint(last, n);
  });
  return {replaced.sender.load(), replaced.receiver.load()};
}

}  // namespace velmora::protocol

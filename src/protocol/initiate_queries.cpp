#include <algorithm>
#include <array>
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

// Where the components go: component c of record i at base[c] + i·stride. The module's
// records interleave them (stride 128), the toolkit's blobs keep them apart (stride 32).
struct Destination {
  std::array<std::uint8_t*, 4> base;
  std::size_t stride;
};

// Per transaction, with S1, S2 and R1, R2 the points of the two stores' values and a fresh
// rho, the record (rho·8·S1, rho·8·R1, rho·8·B, rho·8·(S2 + R2 + T)). The factor 8 (three
// doublings of each point) clears the small-order part that an unstored row's value nearly
// always has and a stored row's never has, so every component has prime order whatever the
// rows and a bank can tell nothing from the blob it decrypts; for stored rows
// delta = x_s·alpha + x_r·beta + t·gamma still holds.
//
// A chunk of records at a time: per record its two lookups and its rho, then the chunk's four
// points per record (square roots together) and the two additions in that order, then the
// three variable-base products of all the chunk's records together and one shared inversion
// for the encodings.
void blind_records(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                   const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                   const Point& tessara_pk, std::size_t first, std::size_t last,
                   const Destination& out) {
  parallel::for_ranges(
      last - first, kCurveGrain, [&](std::size_t range_begin, std::size_t range_end) {
        const std::size_t begin = first + range_begin;
        const std::size_t end = first + range_end;
        for_chunks(begin, end, [&](std::size_t start, std::size_t stop) {
          const std::size_t count = stop - start;
          scratch::Frame frame;  // wipes the rhos with the points
          Scalar* const rhos = frame.take<Scalar>(count).data();
          const Representative** const half_pointers =
              frame.take<const Representative*>(4 * count).data();
          const Scalar** const rho_pointers = frame.take<const Scalar*>(count).data();
          const std::span<Point> factors =
              frame.take<Point>(3 * count);  // per record: S1, R1, S2+R2+T
          const std::span<Point> points = frame.take<Point>(kWideParts * count);
          const std::span<Representative> halves =
              frame.take<Representative>(4 * count);  // S1, S2, R1, R2
          const std::span<Point> gammas = frame.take<Point>(count);
          const std::span<Point> decoded = frame.take<Point>(4 * count);
          const std::span<Point> products = frame.take<Point>(3 * count);
          const std::span<PointBytes> encoded = frame.take<PointBytes>(kWideParts * count);
          for (std::size_t j = 0; j < count; ++j) {
            const std::size_t i = start + j;
            const Ciphertext sender = okvs::decode_okvs(sender_okvs, sender_rows.key(i));
            const Ciphertext receiver = okvs::decode_okvs(receiver_okvs, receiver_rows.key(i));
            rhos[j] = random_scalar();
            std::copy(sender.begin(), sender.begin() + 32, halves[4 * j].begin());
            std::copy(sender.begin() + 32, sender.end(), halves[4 * j + 1].begin());
            std::copy(receiver.begin(), receiver.begin() + 32, halves[4 * j + 2].begin());
            std::copy(receiver.begin() + 32, receiver.end(), halves[4 * j + 3].begin());
            for (std::size_t h = 4 * j; h < 4 * j + 4; ++h) {
              half_pointers[h] = &halves[h];
            }
            rho_pointers[j] = &rhos[j];
          }
          base_multiples(std::span<const Scalar* const>(rho_pointers, count), gammas);
          from_representatives(std::span<const Representative* const>(half_pointers, 4 * count),
                               decoded);
          for (std::size_t j = 0; j < count; ++j) {
            const Point* p = &decoded[4 * j];
            factors[3 * j] = mul_by_cofactor(p[0]);
            factors[3 * j + 1] = mul_by_cofactor(p[2]);
            factors[3 * j + 2] = mul_by_cofactor(add_points(add_points(p[1], p[3]), tessara_pk));
          }
          mul_points(factors, std::span<const Scalar>(rhos, count), products);
          for (std::size_t j = 0; j < count; ++j) {
            Point* record = &points[kWideParts * j];  // alpha, beta, gamma, delta
            record[0] = products[3 * j];
            record[1] = products[3 * j + 1];
            record[2] = mul_by_cofactor(gammas[j]);
            record[3] = products[3 * j + 2];
          }
          encode_points(points, encoded);
          for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t c = 0; c < kWideParts; ++c) {
              std::memcpy(out.base[c] + (start + j) * out.stride,
                          encoded[kWideParts * j + c].data(), kPointBytes);
            }
          }
        });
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
  blind_records(sender_rows, receiver_rows, sender_okvs, receiver_okvs, tessara_pk, 0, n, records);
  return out;
}

// The same records written as four component blobs, a slice of records at a time with the
// checkpoint between slices: no record is encoded and decoded again on the way, and each has
// its one fresh rho.
void query_components(const okvs::KeyTable& sender_rows, const okvs::KeyTable& receiver_rows,
                      const okvs::OkvsView& sender_okvs, const okvs::OkvsView& receiver_okvs,
                      const Point& tessara_pk, const Components& out,
                      const Checkpoint& checkpoint) {
  const std::size_t n = std::min(sender_rows.size(), receiver_rows.size());
  for (const std::span<std::uint8_t>& blob : out) {
    if (blob.size() != n * kPointBytes) {
      fail(messages::fill(messages::kOutputLength, {blob.size(), n * kPointBytes}));
    }
  }
  const Destination components{{out[0].data(), out[1].data(), out[2].data(), out[3].data()},
                               kPointBytes};
  for_slices(n, Checkpoint::kRecordStride, [&](std::size_t first, std::size_t last) {
    blind_records(sender_rows, receiver_rows, sender_okvs, receiver_okvs, tessara_pk, first, last,
                  components);
    checkpoint(last, n);
  });
}

}  // namespace velmora::protocol

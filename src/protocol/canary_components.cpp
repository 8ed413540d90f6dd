#include <array>
#include <cstring>

#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/parallel.hpp"
#include "platform/scratch.hpp"
#include "protocol/operations.hpp"
#include "protocol/record_loops.hpp"

namespace velmora::protocol {

// A canary is the record of a transaction whose two values are (B, P_s) and (B, P_r), the
// encryptions of the identity with randomness 1: per record, with fresh u, v, w,
// alpha = 8·(u·B), beta = 8·(v·B), gamma = 8·(w·B), delta = u·(8·P_s) + v·(8·P_r) + w·(8·T).
// With 8u for u that is the header's form (8u mod l is as uniform as u), and an honest share
// x_s·alpha = 8u·x_s·B is u·(8·P_s) whatever small-order part P_s has, as decrypt's answer
// is. Each key's multiples go through a fixed-base table of 8 times it, built once per call;
// u·B, v·B and w·B through B's.
void canary_components(const Point& sender_pk, const Point& receiver_pk, const Point& tessara_pk,
                       const Components& out) {
  const std::size_t k = out[0].size() / kPointBytes;
  for (const std::span<std::uint8_t>& blob : out) {
    if (blob.size() != k * kPointBytes) {
      fail(messages::fill(messages::kOutputLength, {blob.size(), k * kPointBytes}));
    }
  }
  if (k == 0) {
    return;
  }
  const std::array<PointTable, 3> tables{PointTable(mul_by_cofactor(sender_pk)),
                                         PointTable(mul_by_cofactor(receiver_pk)),
                                         PointTable(mul_by_cofactor(tessara_pk))};
  parallel::for_ranges(k, kCurveGrain, [&](std::size_t range_begin, std::size_t range_end) {
    for_chunks(range_begin, range_end, [&](std::size_t start, std::size_t stop) {
      const std::size_t count = stop - start;
      // u, v, w of every record, one after another: secrets[c·count + j] is the scalar of
      // component c of record j. In scratch memory, which the frame wipes.
      scratch::Frame frame;
      Scalar* const secrets = frame.take<Scalar>(3 * count).data();
      const Scalar** const pointers = frame.take<const Scalar*>(3 * count).data();
      const std::span<Point> bases = frame.take<Point>(3 * count);  // u·B, v·B, w·B
      const std::span<Point> terms = frame.take<Point>(3 * count);  // u·8P_s, v·8P_r, w·8T
      const std::span<Point> points = frame.take<Point>(4 * count);
      const std::span<PointBytes> encoded = frame.take<PointBytes>(4 * count);
      for (std::size_t s = 0; s < 3 * count; ++s) {
        secrets[s] = random_scalar();
        pointers[s] = &secrets[s];
      }
      base_multiples(std::span<const Scalar* const>(pointers, 3 * count), bases);
      for (std::size_t c = 0; c < 3; ++c) {
        table_multiples(tables[c], std::span<const Scalar* const>(pointers + c * count, count),
                        terms.subspan(c * count, count));
      }
      for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t c = 0; c < 3; ++c) {
          points[4 * j + c] = mul_by_cofactor(bases[c * count + j]);
        }
        points[4 * j + 3] =
            add_points(add_points(terms[j], terms[count + j]), terms[2 * count + j]);
      }
      encode_points(points, encoded);
      for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t c = 0; c < 4; ++c) {
          std::memcpy(out[c].data() + (start + j) * kPointBytes, encoded[4 * j + c].data(),
                      kPointBytes);
        }
      }
    });
  });
}

}  // namespace velmora::protocol

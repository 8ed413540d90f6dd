// Runs every operation on a secret scalar with the secret marked undefined for valgrind.
// Random scalars are marked by the generator itself in this build; key scalars are marked
// here. Results are declassified before they are looked at, as a caller publishing them
// would. A secret-dependent branch or index anywhere below makes memcheck report.

#include <array>
#include <cstdio>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "group/group.hpp"
#include "platform/ct.hpp"
#include "protocol/operations.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace {

using namespace velmora;

template <typename T>
void publish(T& value) {
  ct::declassify(&value, sizeof value);
}

Scalar marked_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  ct::mark_secret(bytes.data(), bytes.size());
  Scalar key = key_scalar(bytes);
  ct::wipe(bytes.data(), bytes.size());
  return key;
}

// A point with a small-order component: B plus the order-4 point that 32 zero bytes encode.
Point mixed_point() {
  std::array<std::uint8_t, 32> zeros{};
  return add_points(base_point(), *decode_point(zeros));
}

}  // namespace

int main() {
  int paths = 0;
  auto step = [&paths](const char* name) {
    ++paths;
    std::printf("ct path: %s\n", name);
  };

  step("random_scalar and its reduction");
  Scalar r = random_scalar();

  step("mul_base with a random scalar");
  PointBytes a = encode_point(mul_base(r));
  publish(a);

  const Point p = mixed_point();
  for (std::uint8_t fill : {std::uint8_t{0xff}, std::uint8_t{0x00}, std::uint8_t{0x13}}) {
    step("mul_point with an unreduced key scalar");
    Scalar key = marked_key(fill);
    PointBytes b = encode_point(mul_point(p, key));
    publish(b);
    step("mul_base with an unreduced key scalar");
    PointBytes c = encode_point(mul_base(key));
    publish(c);
    step("mul_table with an unreduced key scalar");
    PointTable table = build_point_table(p);
    PointBytes d = encode_point(mul_table(table, key));
    publish(d);
  }
  step("mul_point and mul_table with a random scalar");
  PointBytes e = encode_point(mul_point(p, r));
  publish(e);
  PointBytes f = encode_point(mul_table(build_point_table(p), r));
  publish(f);

  step("generate_key_pair");
  KeyPair keys = generate_key_pair();
  publish(keys.public_key);

  step("encrypt_identity");
  PointTable pk_table = build_point_table(mul_base(r));
  Ciphertext record = encrypt_identity(pk_table);
  publish(record);
  Ciphertext other = encrypt_identity(pk_table);
  publish(other);

  step("build_query (blinding scalar)");
  WideCiphertext query = build_query(record, other, p);
  publish(query);

  step("rerandomize (re-randomising scalar)");
  WideCiphertext again = rerandomize(query);
  publish(again);

  step("decrypt with a marked key");
  std::vector<std::uint8_t> points(query.alpha.begin(), query.alpha.end());
  points.insert(points.end(), e.begin(), e.end());
  Scalar bank_key = marked_key(0xa7);
  protocol::Bytes shares = protocol::decrypt(points, bank_key);
  ct::declassify(shares.data(), shares.size());

  step("finish with a marked key");
  Scalar tessara_key = marked_key(0x3c);
  std::vector<bool> flags = protocol::finish(shares, shares, points, points, tessara_key);

  std::printf("%d constant-time paths ran (%zu flags)\n", paths, flags.size());
  return 0;
}

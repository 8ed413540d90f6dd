// Runs every operation on a secret scalar with the secret marked undefined for the checker
// (valgrind, or MemorySanitizer, which also runs the AVX-512 IFMA backends): the group's
// multiplications and the encryptions here, and the protocol operations as the parties run
// them in ct_protocol_paths.cpp. Random scalars are marked by the generator itself in this
// build; key scalars are marked here. Results are published (declassified) as a caller would,
// after a check that they still carry the mark. A secret-dependent branch or index anywhere
// below makes the checker report.

#include <array>
#include <cstdio>
#include <vector>

#include "ciphertexts/elgamal.hpp"
#include "ct_check.hpp"
#include "ed25519/backend/backends.hpp"
#include "group/group.hpp"
#include "platform/ct.hpp"
#include "protocol/operations.hpp"

namespace {

using namespace velmora;
using ct_check::marked_key;
using ct_check::publish;

// A point with a small-order component: B plus the order-4 point that 32 zero bytes encode.
Point mixed_point() {
  std::array<std::uint8_t, 32> zeros{};
  return add_points(base_point(), *decode_point(zeros));
}

}  // namespace

int main() {
  // scripts/ct-check reads this line to know which backends the run covered.
  const char* const names[] = {"portable", "avx2", "ifma"};
  std::printf("vector backends: %s\n", names[static_cast<int>(ed25519::chosen_backend())]);
  using ct_check::step;

  step("random_scalar and its reduction");
  Scalar r = random_scalar();

  step("mul_base with a random scalar");
  PointBytes a = encode_point(mul_base(r));
  publish(a, "mul_base(random)");

  const Point p = mixed_point();
  for (std::uint8_t fill : {std::uint8_t{0xff}, std::uint8_t{0x00}, std::uint8_t{0x13}}) {
    step("mul_point with an unreduced key scalar");
    Scalar key = marked_key(fill);
    PointBytes b = encode_point(mul_point(p, key));
    publish(b, "mul_point(key)");
    step("mul_base with an unreduced key scalar");
    PointBytes c = encode_point(mul_base(key));
    publish(c, "mul_base(key)");
    step("mul_table with an unreduced key scalar");
    PointTable table = build_point_table(p);
    PointBytes d = encode_point(mul_table(table, key));
    publish(d, "mul_table(key)");
  }
  step("mul_point and mul_table with a random scalar");
  PointBytes e = encode_point(mul_point(p, r));
  publish(e, "mul_point(random)");
  PointBytes f = encode_point(mul_table(build_point_table(p), r));
  publish(f, "mul_table(random)");

  step("mul_points with marked keys (a full group of eight and a partial one)");
  {
    std::vector<Point> many;
    std::vector<Scalar> many_keys;
    for (std::uint8_t i = 0; i < 11; ++i) {
      many.push_back(add_points(p, mul_base(marked_key(static_cast<std::uint8_t>(0x40 + i)))));
      publish(many.back(), "sum point");
      many_keys.push_back(marked_key(static_cast<std::uint8_t>(0x90 + 7 * i)));
    }
    std::vector<Point> products(many.size());
    mul_points(many, many_keys, products);
    std::vector<PointBytes> encoded(products.size());
    encode_points(products, encoded);
    publish(std::span<const std::uint8_t>(encoded[0].data(), encoded.size() * kPointBytes),
            kPointBytes, "mul_points");
  }

  step("generate_key_pair");
  KeyPair keys = generate_key_pair();
  // generate_key_pair publishes the public key itself.

  step("encrypt_identities (a window of 19 open slots, its lane groups full and partial)");
  PointTable pk_table = build_point_table(mul_base(r));
  std::vector<Ciphertext> batch(19);
  encrypt_identities(pk_table, batch);
  publish(std::span<const std::uint8_t>(batch[0].data(), batch.size() * kCiphertextBytes),
          kCiphertextBytes, "encrypt_identities");

  step("encrypt_identities, hardened form (small-order parts drawn from the generator)");
  std::vector<Ciphertext> hardened(19);
  encrypt_identities(pk_table, hardened, StoredValueForm::hardened);
  publish(std::span<const std::uint8_t>(hardened[0].data(), hardened.size() * kCiphertextBytes),
          kCiphertextBytes, "encrypt_identities(hardened)");

  step("decrypt with a marked key");
  // A point of prime order and one with a small-order component.
  std::vector<std::uint8_t> points(a.begin(), a.end());
  points.insert(points.end(), e.begin(), e.end());
  Scalar bank_key = marked_key(0xa7);
  protocol::Bytes shares = protocol::decrypt(points, bank_key);
  publish(shares, kPointBytes, "decrypt");

  step("finish with a marked key");
  Scalar tessara_key = marked_key(0x3c);
  std::vector<bool> flags = protocol::finish(shares, shares, points, points, tessara_key);
  std::printf("%zu flags\n", flags.size());

  ct_check::run_protocol_paths();

  const ct_check::Tally& tally = ct_check::tally();
  std::printf("%d constant-time paths ran\n", tally.paths);
  // scripts/ct-check reads this line: the checks must have run, and found every mark in place.
  if (tally.checked > 0) {
    std::printf("lost-mark checks: %zu results checked, %d lost\n", tally.checked, tally.lost);
  } else {
    std::printf("lost-mark checks: none run (%zu results, no checker to ask)\n", tally.unknown);
  }
  return tally.lost == 0 && tally.failed == 0 ? 0 : 1;
}

// Addition and the three multiplications: against libsodium on the prime-order subgroup,
// and against a double-and-add reference for points with small-order components and for
// unreduced scalars up to 2^255 - 1.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "group/group.hpp"
#include "group/group_support.hpp"

namespace velmora {
namespace {

using test::hex_of;

std::string sodium_hex(const std::array<std::uint8_t, 32>& bytes) { return test::to_hex(bytes); }

// Clearing bit 255 keeps the scalar below 2^255, the range these tests cover. It is not reduced: l
// is just above 2^252, so the value can exceed 7l.
Scalar random_unreduced_scalar(std::mt19937_64& gen) {
  Scalar k;
  for (auto& b : k.bytes) {
    b = static_cast<std::uint8_t>(gen());
  }
  k.bytes[31] &= 0x7f;
  return k;
}

// crypto_core_ed25519_add accepts any canonical curve points, small order included.
TEST(Add, MatchesLibsodium) {
  // The list holds 24 points: the eight small-order ones, eight random ones and those eight with a
  // small-order part added. All 576 ordered pairs are summed, so doublings (a = b), additions of
  // the identity and sums of opposites such as T + 7T are covered too.
  const std::array<Point, 8> torsion = test::torsion_points();
  std::vector<Point> points(torsion.begin(), torsion.end());
  for (int i = 0; i < 8; ++i) {
    const Point q = test::random_prime_order_point();
    points.push_back(q);
    points.push_back(add_points(q, torsion[static_cast<std::size_t>(i)]));
  }
  for (const Point& a : points) {
    for (const Point& b : points) {
      const PointBytes ea = encode_point(a);
      const PointBytes eb = encode_point(b);
      std::array<std::uint8_t, 32> sum{};
      // A nonzero return means libsodium rejected an input as a point, so this also checks that
      // encode_point wrote valid encodings.
      ASSERT_EQ(crypto_core_ed25519_add(sum.data(), ea.data(), eb.data()), 0);
      EXPECT_EQ(hex_of(add_points(a, b)), sodium_hex(sum));
    }
  }
}

TEST(Torsion, EightDistinctPointsOfSmallOrder) {
  const std::array<Point, 8> torsion = test::torsion_points();
  // torsion[4] = (0, -1); torsion[2] and torsion[6] are the y = 0 points.
  EXPECT_EQ(hex_of(torsion[4]), "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const std::string zeros = "0000000000000000000000000000000000000000000000000000000000000000";
  // 2T and 6T are opposites, since together they make 8T. Both have y = 0 and their x differ in
  // sign, so exactly one encodes as all zeros; which one depends on the T that the search found.
  EXPECT_TRUE(hex_of(torsion[2]) == zeros || hex_of(torsion[6]) == zeros);
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(points_equal(torsion[i], torsion[j]));
    }
  }
  // 7T + T = 8T closes the cycle, so the array really is the multiples of one point in order,
  // which other tests rely on when they index it.
  EXPECT_TRUE(points_equal(add_points(torsion[7], torsion[1]), identity_point()));
}

// On the prime-order subgroup libsodium is an oracle for every scalar (it reduces modulo
// l implicitly); it refuses results equal to the identity, which random cases avoid.
TEST(Mul, MatchesLibsodiumOnPrimeOrderPoints) {
  std::mt19937_64 gen(0x5eed0201);
  for (int i = 0; i < 12; ++i) {
    const Point p = test::random_prime_order_point();
    const PointBytes ep = encode_point(p);
    const PointTable table = build_point_table(p);
    for (int j = 0; j < 4; ++j) {
      Scalar k;
      // Even rounds use a scalar below l, odd rounds one that may be well above it. The noclamp
      // calls are needed because the clamping variants would change bits of k before multiplying.
      if (j % 2 == 0) {
        crypto_core_ed25519_scalar_random(k.bytes.data());
      } else {
        k = random_unreduced_scalar(gen);
      }
      std::array<std::uint8_t, 32> want{};
      ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(want.data(), k.bytes.data(), ep.data()), 0);
      EXPECT_EQ(hex_of(mul_point(p, k)), sodium_hex(want));
      EXPECT_EQ(hex_of(mul_table(table, k)), sodium_hex(want));
      ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want.data(), k.bytes.data()), 0);
      EXPECT_EQ(hex_of(mul_base(k)), sodium_hex(want));
    }
  }
}

// Scalars at the edges of the signed digit recoding and of the group order, and random
// ones below 2^255.
std::vector<Scalar> edge_scalars() {
  const Scalar l = test::group_order();
  const Scalar zero = test::scalar_of_u64(0);
  std::vector<Scalar> out;
  // A nibble of 8 is the midpoint of radix 16, where a signed digit may stay 8 or become -8 with a
  // carry. For example 0x88 is 8·16 + 8, or 256 - 7·16 - 8 once both nibbles carry. The neighbours
  // 7 and 9 test either side, and the run of eights makes such a carry travel.
  for (std::uint64_t n : {0ULL, 1ULL, 2ULL, 3ULL, 7ULL, 8ULL, 9ULL, 15ULL, 16ULL, 17ULL, 0x88ULL,
                          0x8888888888888888ULL}) {
    out.push_back(test::scalar_of_u64(n));
  }
  // Multiples of l up to 7l (8l is above 2^255), and l - 1.
  for (unsigned c : {1u, 2u, 7u}) {
    // c·l cancels a point's prime-order part but not its small-order part. As l leaves remainder 5
    // modulo 8, l, 2l and 7l take a T of order 8 to 5T, 2T and 3T. Reducing the scalar modulo l
    // first would give the identity instead.
    out.push_back(test::scalar_add_mul(zero, l, c));                    // c·l
    out.push_back(test::scalar_add_mul(test::scalar_of_u64(1), l, c));  // c·l + 1
  }
  Scalar l_minus_1;
  const Scalar one = test::scalar_of_u64(1);
  crypto_core_ed25519_scalar_negate(l_minus_1.bytes.data(), one.bytes.data());
  out.push_back(l_minus_1);
  // The strings are little-endian, so the last pair of digits is the top byte; it must stay at or
  // below 7f to keep the scalar under 2^255.
  for (const char* hex : {
           // 2^255 - 1, 2^255 - 19, 2^254, 2^252, all digits 8 (0x88..88, top 0x08), all
           // nibbles 7 then 8 alternating, 0x80 in every byte.
           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "0000000000000000000000000000000000000000000000000000000000000040",
           "0000000000000000000000000000000000000000000000000000000000000010",
           "8888888888888888888888888888888888888888888888888888888888888808",
           "7878787878787878787878787878787878787878787878787878787878787878",
           "8080808080808080808080808080808080808080808080808080808080808000",
       }) {
    out.push_back(test::scalar_of_hex(hex));
  }
  std::mt19937_64 gen(0x5eed0202);
  for (int i = 0; i < 4; ++i) {
    out.push_back(random_unreduced_scalar(gen));
  }
  return out;
}

TEST(Mul, ExactMultiplesWithSmallOrderComponents) {
  const std::array<Point, 8> torsion = test::torsion_points();
  const Point q = test::random_prime_order_point();
  // These four have no prime-order part (orders 1, 8, 4 and 2), so running sums often meet the
  // identity or equal points. The five added below mix both parts, where an exact multiple and one
  // reduced modulo l can differ.
  std::vector<Point> points = {identity_point(), torsion[1], torsion[2], torsion[4]};
  for (std::size_t j : {1u, 2u, 3u, 4u, 7u}) {
    points.push_back(add_points(q, torsion[j]));
  }
  const std::vector<Scalar> scalars = edge_scalars();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PointTable table = build_point_table(points[i]);
    for (std::size_t j = 0; j < scalars.size(); ++j) {
      SCOPED_TRACE("point " + std::to_string(i) + ", scalar " + test::to_hex(scalars[j].bytes));
      // The reference works on the full unreduced scalar, so it is the exact multiple even where
      // libsodium's reduced arithmetic could not serve as the oracle.
      const std::string want = hex_of(test::reference_mul(points[i], scalars[j]));
      EXPECT_EQ(hex_of(mul_point(points[i], scalars[j])), want);
      EXPECT_EQ(hex_of(mul_table(table, scalars[j])), want);
    }
  }
  for (const Scalar& k : scalars) {
    SCOPED_TRACE(test::to_hex(k.bytes));
    const Point want = test::reference_mul(base_point(), k);
    EXPECT_EQ(hex_of(mul_base(k)), hex_of(want));
    EXPECT_TRUE(points_equal(mul_point(base_point(), k), want));
  }
}

// mul_points over runs of points: one key for every point, runs of three, one key each, with
// counts on both sides of the eight-lane groups and the 64-point batches, against the
// double-and-add reference.
TEST(Mul, ManyMultipliesEachRunByItsKey) {
  const std::array<Point, 8> torsion = test::torsion_points();
  const std::vector<Scalar> scalars = edge_scalars();
  struct Case {
    std::size_t points;
    std::size_t keys;
  };
  // The key count divides the point count, and the quotient is the run length. With 69 points and
  // 23 keys, points 63 to 65 share key 21, so the boundary at 64 falls inside a run. With 0 and 0
  // the checking loop does not run, so its division by c.keys is never reached.
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{11, 1}, Case{69, 23}, Case{13, 13}, Case{70, 70}}) {
    std::vector<Point> points;
    std::vector<Scalar> keys;
    for (std::size_t i = 0; i < c.points; ++i) {
      points.push_back(add_points(test::random_prime_order_point(), torsion[i % 8]));
    }
    for (std::size_t i = 0; i < c.keys; ++i) {
      // Steps of five through the 30 edge scalars give neighbouring runs different keys, so a
      // product made with the next run's key shows up. Adding c.points moves the start: index 9
      // for 69 points, 10 for 70.
      keys.push_back(scalars[(5 * i + c.points) % scalars.size()]);
    }
    std::vector<Point> out(c.points);
    mul_points(points, keys, out);
    for (std::size_t i = 0; i < c.points; ++i) {
      const Scalar& key = keys[i / (c.points / c.keys)];
      EXPECT_EQ(hex_of(out[i]), hex_of(test::reference_mul(points[i], key)))
          << c.points << " points, " << c.keys << " keys, point " << i;
    }
  }
}

TEST(Mul, KeyScalarIsNotReduced) {
  // Only bit 255 is cleared. The first byte keeps its low bits (0xff stays 0xff), unlike X25519
  // clamping, and in the second value the top byte 0x90 becomes 0x10.
  const Scalar k =
      key_scalar(test::bytes32("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(test::to_hex(k.bytes),
            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const Scalar other =
      key_scalar(test::bytes32("0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543290"));
  EXPECT_EQ(test::to_hex(other.bytes),
            "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210");

  const std::array<Point, 8> torsion = test::torsion_points();
  // The order-4 part makes reduction visible: k = 2^255 - 1 exceeds its residue modulo l by 7l,
  // and 7l times torsion[2] is torsion[6], not the identity. On a prime-order point both products
  // would be equal.
  const Point p = add_points(test::random_prime_order_point(), torsion[2]);
  const Point exact = mul_point(p, k);
  EXPECT_TRUE(points_equal(exact, test::reference_mul(p, k)));
  EXPECT_FALSE(points_equal(exact, mul_point(p, test::reduce_mod_l(k))));
  EXPECT_TRUE(points_equal(mul_table(build_point_table(p), k), exact));
}

TEST(Scalars, RandomScalarsAreReducedAndFresh) {
  std::vector<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Scalar k = random_scalar();
    // The top byte of l is 0x10, so a reduced scalar cannot exceed it there. That bound is
    // necessary but not sufficient; the comparison with the reduced value below is the exact test.
    EXPECT_LE(k.bytes[31], 0x10);
    EXPECT_EQ(test::to_hex(test::reduce_mod_l(k).bytes), test::to_hex(k.bytes));
    seen.push_back(test::to_hex(k.bytes));
  }
  // Sorting puts equal strings side by side, which std::unique needs; it returns the end only if
  // there were no duplicates.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(Scalars, KeyPairIsBaseMultipleOfTheSecret) {
  for (int i = 0; i < 8; ++i) {
    const KeyPair pair = generate_key_pair();
    EXPECT_LE(pair.secret_key.bytes[31], 0x10);
    // A generated secret is below l, so bit 255 is already clear and passing it through key_scalar
    // must leave it unchanged. A stored secret can thus be loaded again and still match its public
    // key.
    const Scalar again = key_scalar(pair.secret_key.bytes);
    EXPECT_EQ(again.bytes, pair.secret_key.bytes);
    std::array<std::uint8_t, 32> want{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want.data(), pair.secret_key.bytes.data()), 0);
    EXPECT_EQ(test::to_hex(pair.public_key), sodium_hex(want));
    EXPECT_EQ(pair.public_key, encode_point(mul_point(base_point(), again)));
  }
}

// One table read by several threads at once, and the base table's first use racing.
TEST(Mul, TablesAreSharedReadOnly) {
  const Point p = add_points(test::random_prime_order_point(), test::torsion_points()[3]);
  const PointTable table = build_point_table(p);
  std::mt19937_64 gen(0x5eed0203);
  std::vector<Scalar> scalars;
  for (int i = 0; i < 16; ++i) {
    scalars.push_back(random_unreduced_scalar(gen));
  }
  // Both results of scalar i have their own slots, 2i and 2i + 1, allocated before any thread
  // starts. The threads write to different elements and the vector never grows, so no lock is
  // needed.
  std::vector<std::string> got(scalars.size() * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are running. Thread t takes
    // scalars t, t + 4, t + 8 and t + 12, so no index is handled twice.
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < scalars.size(); i += 4) {
        got[2 * i] = hex_of(mul_table(table, scalars[i]));
        got[2 * i + 1] = hex_of(mul_base(scalars[i]));
      }
    });
  }
  // Every thread must be joined before got is read, and before the table and scalars they refer to
  // go out of scope.
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    // The expected values come from mul_point on this thread alone, so a result disturbed by
    // concurrent table use would differ from them.
    EXPECT_EQ(got[2 * i], hex_of(mul_point(p, scalars[i])));
    EXPECT_EQ(got[2 * i + 1], hex_of(mul_point(base_point(), scalars[i])));
  }
}

}  // namespace
}  // namespace velmora

// Field arithmetic against the independent model in model.hpp, at random values and at the
// edges of the tight and loose bounds.

#include "ed25519/field.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ed25519/backend/backends.hpp"
#include "ed25519/model.hpp"

namespace velmora::ed25519 {
namespace {

using test::Gf;

// Checks the field arithmetic by running operations on limbs and again on canonical integers in
// the slower model, then comparing the two. model_of carries an element from limbs into the model,
// and expect_value compares a result as canonical bytes and checks its limb bound. Several tests
// draw their inputs from sample_elements, whose fixed seed gives the same list on every run. The
// model takes the input limbs as they stand, so a non-canonical form such as p for 0 is checked
// like any other.
Gf model_of(const std::uint64_t (&v)[5]) {
  Gf acc;
  for (int i = 4; i >= 0; --i) {
    // Horner's rule from the top limb: each limb weighs 2^51 times the one below it. gf reduces
    // any 64-bit word, so limbs above 51 bits count at their full value and loose elements need no
    // carry first.
    acc = test::gf_add(test::gf_mul(acc, test::gf(std::uint64_t{1} << 51)), test::gf(v[i]));
  }
  return acc;
}
Gf model_of(const Fe& a) { return model_of(a.v); }
Gf model_of(const FeLoose& a) { return model_of(a.v); }

void expect_value(const Fe& got, const Gf& want, const char* what) {
  // The OR of the limbs stays below 2^52 exactly when each limb does, because the bound is a power
  // of two.
  EXPECT_LT(got.v[0] | got.v[1] | got.v[2] | got.v[3] | got.v[4], std::uint64_t{1} << 52)
      << what << ": result not tight";
  EXPECT_EQ(test::to_hex(fe_to_bytes(got)), test::to_hex(test::gf_to_bytes(want))) << what;
}

constexpr std::uint64_t kMaxTight = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kLimb51 = (std::uint64_t{1} << 51) - 1;

// Edge inputs: small values, values around p and 2^255 written non-canonically, and limb
// patterns at the top of the tight bound, then random tight elements.
std::vector<Fe> sample_elements() {
  std::vector<Fe> out = {
      fe_zero(),
      fe_one(),
      fe_from_u64(2),
      fe_from_u64(~std::uint64_t{0}),
      Fe{{kLimb51 - 18, kLimb51, kLimb51, kLimb51, kLimb51}},  // p
      Fe{{kLimb51 - 19, kLimb51, kLimb51, kLimb51, kLimb51}},  // p - 1
      Fe{{kLimb51 - 17, kLimb51, kLimb51, kLimb51, kLimb51}},  // p + 1
      Fe{{kLimb51, kLimb51, kLimb51, kLimb51, kLimb51}},       // 2^255 - 1
      Fe{{kMaxTight, kMaxTight, kMaxTight, kMaxTight, kMaxTight}},
      Fe{{kMaxTight, 0, kMaxTight, 0, kMaxTight}},
      Fe{{0, 0, 0, 0, kMaxTight}},
  };
  std::mt19937_64 gen(0x5eed0001);
  for (int i = 0; i < 60; ++i) {
    Fe a;
    for (auto& limb : a.v) {
      limb = gen() & kMaxTight;
    }
    out.push_back(a);
  }
  return out;
}

TEST(Field, ConstantsMatchTheModel) {
  const Gf d = test::gf_d();
  expect_value(fe_d(), d, "d");
  expect_value(fe_d2(), test::gf_add(d, d), "2d");
  expect_value(fe_sqrtm1(), test::gf_sqrtm1(), "sqrt(-1)");
  expect_value(fe_montgomery_a(), test::gf(486662), "A");
  EXPECT_EQ(test::gf_mul(test::gf_sqrtm1(), test::gf_sqrtm1()), test::gf_neg(test::gf(1)));
}

TEST(Field, RingOperationsMatchTheModel) {
  const std::vector<Fe> xs = sample_elements();
  std::mt19937_64 gen(0x5eed0002);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const Fe& a = xs[i];
    // With 71 samples and a step of 7, which shares no factor with 71, b takes every sample once.
    // Only sample 35 meets itself: 35·7 + 3 = 248 = 3·71 + 35.
    const Fe& b = xs[(i * 7 + 3) % xs.size()];
    const Gf ma = model_of(a);
    const Gf mb = model_of(b);
    SCOPED_TRACE(i);
    expect_value(fe_add(a, b), test::gf_add(ma, mb), "add");
    expect_value(fe_sub(a, b), test::gf_sub(ma, mb), "sub");
    expect_value(fe_neg(a), test::gf_neg(ma), "neg");
    expect_value(fe_mul(a, b), test::gf_mul(ma, mb), "mul");
    expect_value(fe_sq(a), test::gf_mul(ma, ma), "sq");
    expect_value(fe_sq2(a), test::gf_add(test::gf_mul(ma, ma), test::gf_mul(ma, ma)), "sq2");
    const auto n = static_cast<std::uint32_t>(i == 0 ? 0xffffffffu : gen());
    expect_value(fe_mul_small(a, n), test::gf_mul(ma, test::gf(n)), "mul_small");

    // Loose sums at their largest feed the multiplications directly.
    const FeLoose sum = fe_add_loose(a, b);
    const FeLoose diff = fe_sub_loose(a, b);
    const FeLoose sum_diff = fe_sub_loose(sum, b);  // a
    const FeLoose sum_sum = fe_add_loose(sum, b);   // a + 2b
    EXPECT_EQ(model_of(sum), test::gf_add(ma, mb));
    EXPECT_EQ(model_of(diff), test::gf_sub(ma, mb));
    expect_value(fe_carry(sum_diff), ma, "carry");
    expect_value(fe_mul(sum, diff), test::gf_sub(test::gf_mul(ma, ma), test::gf_mul(mb, mb)),
                 "mul loose");
    expect_value(fe_mul(sum_sum, b), test::gf_mul(test::gf_add(ma, test::gf_add(mb, mb)), mb),
                 "mul loose tight");
    expect_value(fe_mul(a, diff), test::gf_mul(ma, test::gf_sub(ma, mb)), "mul tight loose");
    expect_value(fe_sq(diff), test::gf_mul(test::gf_sub(ma, mb), test::gf_sub(ma, mb)), "sq loose");
  }
}

TEST(Field, LooseExtremesStayExact) {
  // The largest loose limbs the type allows: a - b + 4p with a at the tight maximum and
  // b = 0, and a loose sum plus a tight maximum.
  const Fe top{{kMaxTight, kMaxTight, kMaxTight, kMaxTight, kMaxTight}};
  const FeLoose big = fe_sub_loose(fe_add_loose(top, top), fe_zero());
  const FeLoose big2 = fe_add_loose(fe_add_loose(top, top), top);
  // m is read from the limbs of big itself, so the checks below judge the multiplication, squaring
  // and carry on the operand they really get, not the loose operations that made it.
  const Gf m = model_of(big);
  expect_value(fe_mul(big, big), test::gf_mul(m, m), "mul");
  expect_value(fe_sq(big), test::gf_mul(m, m), "sq");
  expect_value(fe_mul(big2, big), test::gf_mul(model_of(big2), m), "mul");
  expect_value(fe_carry(big), m, "carry");
}

TEST(Field, InversionAndPowers) {
  const std::vector<Fe> samples = sample_elements();
  // The batched exponentiation on the fastest backend, over every sample at once.
  std::vector<Fe> powers = samples;
  // Works in place, hence the copy: samples must keep the inputs for the model. The count, 71 =
  // 8·8 + 7, leaves a partial group when taken in eights.
  fes_pow22523(powers);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Fe& a = samples[i];
    const Gf ma = model_of(a);
    // The exponent is (p - 5)/8 = 2^252 - 3 in little-endian words; the top word holds the
    // remaining 252 - 192 = 60 bits.
    const Gf power = test::gf_pow(ma, {0xfffffffffffffffdULL, 0xffffffffffffffffULL,
                                       0xffffffffffffffffULL, 0x0fffffffffffffffULL});
    expect_value(fe_invert(a), test::gf_inv(ma), "invert");  // 0 -> 0 included
    expect_value(fe_pow22523(a), power, "pow22523");
    expect_value(powers[i], power, "fes_pow22523");
  }
}

TEST(Field, BytesAreReadModuloPAndWrittenCanonically) {
  struct Case {
    const char* in;   // 32 bytes
    const char* out;  // canonical bytes
  };
  const Case cases[] = {
      // p reads as 0, p + 1 as 1, 2^255 - 1 as 18; bit 255 is ignored.
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"0500000000000000000000000000000000000000000000000000000000000080",
       "0500000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::to_hex(fe_to_bytes(fe_from_bytes(test::bytes32(c.in)))), c.out) << c.in;
  }
  std::mt19937_64 gen(0x5eed0003);
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> bytes;
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(gen());
    }
    std::array<std::uint8_t, 32> low = bytes;
    // gf_from_bytes reads all 256 bits and would count bit 255 as 2^255 = 19 mod p, while
    // fe_from_bytes has to ignore it.
    low[31] &= 0x7f;
    EXPECT_EQ(test::to_hex(fe_to_bytes(fe_from_bytes(bytes))),
              test::to_hex(test::gf_to_bytes(test::gf_from_bytes(low))));
  }
}

TEST(Field, PredicatesAndConditionalMoves) {
  for (const Fe& a : sample_elements()) {
    const Gf ma = model_of(a);
    // Taken from the model, so the sample with the limbs of p counts as zero. Its lowest limb,
    // 2^51 - 19, is odd although its value 0 is even, so a sign read from the raw limbs would fail
    // the check below.
    const bool zero = ma == Gf{};
    EXPECT_EQ(fe_is_zero(a), zero);
    EXPECT_EQ(fe_is_zero_ct(a), zero ? 1u : 0u);
    EXPECT_EQ(fe_is_negative(a), test::gf_is_odd(ma) ? 1u : 0u);
    EXPECT_TRUE(fe_equal(a, fe_add(fe_sub(a, fe_one()), fe_one())));
    // a = -a means 2a = 0, and p is odd, so only 0 equals its own negative.
    EXPECT_EQ(fe_equal(a, fe_neg(a)), zero);
    const Gf abs = test::gf_is_odd(ma) ? test::gf_neg(ma) : ma;
    expect_value(fe_abs(a), abs, "abs");
    expect_value(fe_cneg(a, 1), test::gf_neg(ma), "cneg 1");
    expect_value(fe_cneg(a, 0), ma, "cneg 0");
    Fe moved = fe_one();
    fe_cmov(moved, a, 0);
    expect_value(moved, test::gf(1), "cmov 0");
    fe_cmov(moved, a, 1);
    expect_value(moved, ma, "cmov 1");
    const Gf legendre = test::gf_legendre(ma);
    // The symbol is p - 1 only for a non-square; 0 gives 0 and therefore counts as a square.
    EXPECT_EQ(fe_is_square(a), legendre == test::gf_neg(test::gf(1)) ? 0u : 1u);
  }
}

TEST(Field, SqrtRatioFollowsTheNonNegativeRule) {
  const Gf i = test::gf_sqrtm1();
  std::vector<std::pair<Fe, Fe>> cases = {
      {fe_zero(), fe_zero()},       {fe_one(), fe_zero()},
      {fe_zero(), fe_one()},        {fe_one(), fe_one()},
      {fe_neg(fe_one()), fe_one()}, {fe_from_u64(2), fe_one()},
      {fe_from_u64(4), fe_one()},   {fe_one(), fe_from_u64(2)},
      {fe_sqrtm1(), fe_one()},      {fe_from_u64(9), fe_from_u64(4)},
  };
  const std::vector<Fe> xs = sample_elements();
  // The 71 samples make 35 pairs and the last one is left over. The pair (p, p - 1) brings in a
  // zero numerator in non-canonical form.
  for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
    cases.emplace_back(xs[k], xs[k + 1]);
  }
  for (const auto& [u, v] : cases) {
    const Gf mu = model_of(u);
    const Gf mv = model_of(v);
    const SqrtRatio got = fe_sqrt_ratio(u, v);
    const Gf root = model_of(got.root);
    SCOPED_TRACE(test::to_hex(test::gf_to_bytes(mu)) + " / " + test::to_hex(test::gf_to_bytes(mv)));
    EXPECT_FALSE(test::gf_is_odd(root));
    // A zero denominator must be settled before the division: gf_inv(0) is 0, so 1/0 would become
    // ratio 0 and pass for a square, while the rule here wants was_square 0 and root 0.
    if (mv == Gf{}) {
      EXPECT_EQ(got.was_square, mu == Gf{} ? 1u : 0u);
      EXPECT_EQ(root, Gf{});
      continue;
    }
    const Gf ratio = test::gf_mul(mu, test::gf_inv(mv));
    const bool square = test::gf_legendre(ratio) != test::gf_neg(test::gf(1));
    EXPECT_EQ(got.was_square, square ? 1u : 0u);
    // i is itself a non-square, so i times a non-square ratio is a square and gf_sqrt has a value
    // on both paths. For u = 2 and v = 1 the ratio 2 is a non-square and (1 + i)^2 = 2i; i is
    // even, so 1 + i is odd and the expected even root is -(1 + i).
    const Gf want = *test::gf_sqrt(square ? ratio : test::gf_mul(i, ratio));
    EXPECT_EQ(root, want);
  }
}

}  // namespace
}  // namespace velmora::ed25519

// The AVX2 field (radix 2^25.5, four elements per vector) against the independent model in
// model.hpp: every operation on edge and random elements, the loose forms at the largest limbs
// their bounds allow, and the conversions to and from radix 2^51. Skipped without AVX2.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "ed25519/backend/avx2/field.hpp"
#include "ed25519/model.hpp"

namespace velmora::ed25519::avx2 {
namespace {

using test::Gf;
using Limbs = std::array<std::uint64_t, kLimbs>;

// Plain limbs in and out of lane 0 (the other lanes hold the same element).
__attribute__((target("avx2"))) FeQuad quad(const Limbs& limbs) {
  FeQuad out;
  for (int k = 0; k < kLimbs; ++k) {
    out.l[k] = splat(limbs[static_cast<std::size_t>(k)]);
  }
  return out;
}
template <typename Q>
__attribute__((target("avx2"))) Limbs lane(const Q& a, int i) {
  Limbs out;
  for (int k = 0; k < kLimbs; ++k) {
    out[static_cast<std::size_t>(k)] = a.l[k][i];
  }
  return out;
}

Gf model_of(const Limbs& limbs) {
  Gf acc;
  for (int k = kLimbs - 1; k >= 0; --k) {
    acc = test::gf_mul(acc, test::gf(std::uint64_t{1} << limb_bits(k)));
    acc = test::gf_add(acc, test::gf(limbs[static_cast<std::size_t>(k)]));
  }
  return acc;
}

// Each result must be tight and have the model's value, in all four lanes.
void expect_tight(const FeQuad& got, const Gf& want, const char* what) {
  for (int i = 0; i < kQuadLanes; ++i) {
    const Limbs limbs = lane(got, i);
    for (int k = 0; k < kLimbs; ++k) {
      EXPECT_LT(limbs[static_cast<std::size_t>(k)], (std::uint64_t{1} << limb_bits(k)) + (1 << 17))
          << what << ": limb " << k << " not tight";
    }
    EXPECT_EQ(model_of(limbs), want) << what << " lane " << i;
  }
}

// The tight maximum in every limb, zero, p written with full limbs, and random tight ones.
std::vector<Limbs> sample_elements() {
  Limbs top;
  Limbs p;
  for (int k = 0; k < kLimbs; ++k) {
    top[static_cast<std::size_t>(k)] = (std::uint64_t{1} << limb_bits(k)) + (1 << 17) - 1;
    p[static_cast<std::size_t>(k)] = limb_mask(k);
  }
  p[0] -= 18;
  std::vector<Limbs> out = {top, Limbs{}, p, Limbs{1}};
  std::mt19937_64 gen(0x5eed00a2);
  while (out.size() < 40) {
    Limbs a;
    for (int k = 0; k < kLimbs; ++k) {
      a[static_cast<std::size_t>(k)] = gen() & limb_mask(k);
    }
    out.push_back(a);
  }
  return out;
}

__attribute__((target("avx2"))) void check_ring(const Limbs& la, const Limbs& lb) {
  const FeQuad a = quad(la);
  const FeQuad b = quad(lb);
  const Gf ma = model_of(la);
  const Gf mb = model_of(lb);
  expect_tight(add(a, b), test::gf_add(ma, mb), "add");
  expect_tight(sub(a, b), test::gf_sub(ma, mb), "sub");
  expect_tight(neg(a), test::gf_neg(ma), "neg");
  expect_tight(mul(a, b), test::gf_mul(ma, mb), "mul");
  expect_tight(sq(a), test::gf_mul(ma, ma), "sq");
  // Loose forms at their largest: a sum of two and a difference plus 2p, into the products.
  const FeQuadLoose sum = add_loose(a, b);
  const FeQuadLoose diff = sub_loose(a, b);
  const Gf msum = test::gf_add(ma, mb);
  const Gf mdiff = test::gf_sub(ma, mb);
  EXPECT_EQ(model_of(lane(sum, 3)), msum);
  EXPECT_EQ(model_of(lane(diff, 2)), mdiff);
  expect_tight(carry(diff), mdiff, "carry");
  expect_tight(mul(sum, diff), test::gf_mul(msum, mdiff), "mul loose");
  expect_tight(mul(diff, diff), test::gf_mul(mdiff, mdiff), "mul loose loose");
  expect_tight(sq(sum), test::gf_mul(msum, msum), "sq sum");
  expect_tight(sq(diff), test::gf_mul(mdiff, mdiff), "sq diff");
}

TEST(Avx2Field, RingOperationsMatchTheModel) {
  if (__builtin_cpu_supports("avx2") == 0) {
    GTEST_SKIP() << "no AVX2 here";
  }
  const std::vector<Limbs> xs = sample_elements();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    SCOPED_TRACE(i);
    check_ring(xs[i], xs[(i * 7 + 3) % xs.size()]);
    check_ring(xs[i], xs[0]);  // against the tight maximum, whose difference is the largest
  }
}

// Radix 2^51 limbs up to the Fe bound (< 2^52) in, tight Fe limbs out, the value kept.
__attribute__((target("avx2"))) void check_radix51(const Fe& a) {
  U64x4 in[5];
  for (int k = 0; k < 5; ++k) {
    in[k] = splat(a.v[k]);
  }
  const FeQuad q = from_radix51(in);
  Gf want;
  for (int k = 4; k >= 0; --k) {
    want = test::gf_add(test::gf_mul(want, test::gf(std::uint64_t{1} << 51)), test::gf(a.v[k]));
  }
  expect_tight(q, want, "from radix 2^51");
  U64x4 out[5];
  to_radix51(q, out);
  Fe back;
  for (int k = 0; k < 5; ++k) {
    back.v[k] = out[k][1];
    EXPECT_LT(back.v[k], std::uint64_t{1} << 52);
  }
  EXPECT_EQ(fe_to_bytes(back), test::gf_to_bytes(want));
}

TEST(Avx2Field, Radix51ConversionsKeepTheValue) {
  if (__builtin_cpu_supports("avx2") == 0) {
    GTEST_SKIP() << "no AVX2 here";
  }
  constexpr std::uint64_t kMaxTight = (std::uint64_t{1} << 52) - 1;
  constexpr std::uint64_t kLimb51 = (std::uint64_t{1} << 51) - 1;
  std::vector<Fe> cases = {fe_zero(), fe_one(), fe_d2(),
                           Fe{{kMaxTight, kMaxTight, kMaxTight, kMaxTight, kMaxTight}},
                           Fe{{kLimb51 - 18, kLimb51, kLimb51, kLimb51, kLimb51}}};
  std::mt19937_64 gen(0x5eed00a3);
  for (int i = 0; i < 20; ++i) {
    cases.push_back(Fe{{gen() & kMaxTight, gen() & kMaxTight, gen() & kMaxTight, gen() & kMaxTight,
                        gen() & kMaxTight}});
  }
  for (const Fe& a : cases) {
    check_radix51(a);
  }
}

}  // namespace
}  // namespace velmora::ed25519::avx2

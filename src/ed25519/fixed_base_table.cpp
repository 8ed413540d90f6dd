#include <memory>
#include <vector>

#include "ed25519/formulas.hpp"
#include "ed25519/point.hpp"

namespace velmora::ed25519 {

namespace {

constexpr int kEntries = kScalarDigits * kDigitEntries;

// Montgomery's trick: all inverses for the price of one inversion and 3(n-1)
// multiplications. Inputs are never 0 (Z of a curve point).
void invert_all(std::vector<Fe>& values) {
  std::vector<Fe> prefix(values.size());
  Fe acc = fe_one();
  for (std::size_t i = 0; i < values.size(); ++i) {
    prefix[i] = acc;
    acc = fe_mul(acc, values[i]);
  }
  acc = fe_invert(acc);
  for (std::size_t i = values.size(); i-- > 0;) {
    const Fe inverse = fe_mul(acc, prefix[i]);
    acc = fe_mul(acc, values[i]);
    values[i] = inverse;
  }
}

}  // namespace

// Row i holds 1..8 times 16^i·P. 8·16^i·P is the last entry of row i, so each row start
// costs one doubling. The 512 points are made affine with one shared inversion.
void fixed_base_table_build(FixedBaseTable& table, const ExtendedPoint& p) {
  std::vector<ExtendedPoint> points(kEntries);
  ExtendedPoint row_base = p;
  for (int i = 0; i < kScalarDigits; ++i) {
    ExtendedPoint* row = &points[static_cast<std::size_t>(i * kDigitEntries)];
    const CachedPoint cached = formulas::to_cached(row_base);
    row[0] = row_base;
    for (int j = 1; j < kDigitEntries; ++j) {
      row[j] = formulas::to_extended(formulas::add(row[j - 1], cached));
    }
    row_base =
        formulas::to_extended(formulas::dbl(formulas::to_projective(row[kDigitEntries - 1])));
  }

  std::vector<Fe> z_inverse(kEntries);
  for (int n = 0; n < kEntries; ++n) {
    z_inverse[static_cast<std::size_t>(n)] = points[static_cast<std::size_t>(n)].Z;
  }
  invert_all(z_inverse);

  for (int n = 0; n < kEntries; ++n) {
    const ExtendedPoint& q = points[static_cast<std::size_t>(n)];
    const Fe& z_inv = z_inverse[static_cast<std::size_t>(n)];
    const Fe x = fe_mul(q.X, z_inv);
    const Fe y = fe_mul(q.Y, z_inv);
    table.rows[n / kDigitEntries][n % kDigitEntries] =
        NielsPoint{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), fe_d2()), 0};
  }
}

const FixedBaseTable& base_table() {
  static const std::unique_ptr<const FixedBaseTable> table = [] {
    auto built = std::make_unique<FixedBaseTable>();
    fixed_base_table_build(*built, point_base());
    return built;
  }();
  return *table;
}

}  // namespace velmora::ed25519

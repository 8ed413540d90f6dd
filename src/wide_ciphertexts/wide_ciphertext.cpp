#include "wide_ciphertexts/wide_ciphertext.hpp"

#include <algorithm>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora {

namespace {

Point decode_or_fault(const PointBytes& bytes) {
  std::optional<Point> point = decode_point(bytes);
  if (!point) {
    fail(std::string(messages::kAbsentValue));
  }
  return *point;
}

}  // namespace

WideCiphertext build_query(const Ciphertext& sender, const Ciphertext& receiver,
                           const Point& tessara_pk) {
  // rho is a Scalar, wiped when it leaves scope.
  const Scalar rho = random_scalar();
  const auto [s1, s2] = ciphertext_points(sender);
  const auto [r1, r2] = ciphertext_points(receiver);
  WideCiphertext out;
  out.alpha = encode_point(mul_point(s1, rho));
  out.beta = encode_point(mul_point(r1, rho));
  out.gamma = encode_point(mul_base(rho));
  out.delta = encode_point(mul_point(add_points(add_points(s2, r2), tessara_pk), rho));
  return out;
}

WideCiphertext parse_wide(std::span<const std::uint8_t> bytes) {
  WideCiphertext out;
  PointBytes* const parts[] = {&out.alpha, &out.beta, &out.gamma, &out.delta};
  std::size_t end = 0;
  for (PointBytes* part : parts) {
    end += kPointBytes;
    if (end > bytes.size()) {
      fail(messages::fill(messages::kRangeEnd, {std::uint64_t{end}, std::uint64_t{bytes.size()}}));
    }
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(end - kPointBytes),
              bytes.begin() + static_cast<std::ptrdiff_t>(end), part->begin());
  }
  return out;
}

void encode_wide(const WideCiphertext& wide, std::span<std::uint8_t, kWideCiphertextBytes> out) {
  std::copy(wide.alpha.begin(), wide.alpha.end(), out.begin());
  std::copy(wide.beta.begin(), wide.beta.end(), out.begin() + 32);
  std::copy(wide.gamma.begin(), wide.gamma.end(), out.begin() + 64);
  std::copy(wide.delta.begin(), wide.delta.end(), out.begin() + 96);
}

std::array<std::uint8_t, kWideCiphertextBytes> encode_wide(const WideCiphertext& wide) {
  std::array<std::uint8_t, kWideCiphertextBytes> out;
  encode_wide(wide, out);
  return out;
}

WideCiphertext rerandomize(const WideCiphertext& wide) {
  const Scalar sigma = random_scalar();
  WideCiphertext out;
  out.alpha = encode_point(mul_point(decode_or_fault(wide.alpha), sigma));
  out.beta = encode_point(mul_point(decode_or_fault(wide.beta), sigma));
  out.gamma = encode_point(mul_point(decode_or_fault(wide.gamma), sigma));
  out.delta = encode_point(mul_point(decode_or_fault(wide.delta), sigma));
  return out;
}

WideCiphertext add_wide(const WideCiphertext& a, const WideCiphertext& b) {
  const auto sum = [](const PointBytes& x, const PointBytes& y) {
    const Point px = decode_or_fault(x);
    const Point py = decode_or_fault(y);
    return encode_point(add_points(px, py));
  };
  WideCiphertext out;
  out.alpha = sum(a.alpha, b.alpha);
  out.beta = sum(a.beta, b.beta);
  out.gamma = sum(a.gamma, b.gamma);
  out.delta = sum(a.delta, b.delta);
  return out;
}

}  // namespace velmora

#include "wide_ciphertexts/wide_ciphertext.hpp"

#include <algorithm>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/scratch.hpp"

namespace velmora {

namespace {

Point decode_or_fault(const PointBytes& bytes) {
  std::optional<Point> point = decode_point(bytes);
  if (!point) {
    fail(std::string(messages::kAbsentValue));
  }
  return *point;
}

WideCiphertext encode_single(const WidePoints& points) {
  WideCiphertext out;
  encode_wide_many(std::span<const WidePoints>(&points, 1), std::span<WideCiphertext>(&out, 1));
  return out;
}

}  // namespace

WidePoints build_query_points(const Ciphertext& sender, const Ciphertext& receiver,
                              const Point& tessara_pk) {
  // rho is a Scalar, wiped when it leaves scope.
  const Scalar rho = random_scalar();
  const auto [s1, s2] = ciphertext_points(sender);
  const auto [r1, r2] = ciphertext_points(receiver);
  return WidePoints{mul_point(mul_by_cofactor(s1), rho), mul_point(mul_by_cofactor(r1), rho),
                    mul_by_cofactor(mul_base(rho)),
                    mul_point(mul_by_cofactor(add_points(add_points(s2, r2), tessara_pk)), rho)};
}

WideCiphertext build_query(const Ciphertext& sender, const Ciphertext& receiver,
                           const Point& tessara_pk) {
  return encode_single(build_query_points(sender, receiver, tessara_pk));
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

WidePoints rerandomize_points(const WideCiphertext& wide) {
  const Scalar sigma = random_scalar();
  WidePoints out;
  out.alpha = mul_point(decode_or_fault(wide.alpha), sigma);
  out.beta = mul_point(decode_or_fault(wide.beta), sigma);
  out.gamma = mul_point(decode_or_fault(wide.gamma), sigma);
  out.delta = mul_point(decode_or_fault(wide.delta), sigma);
  return out;
}

WidePoints decode_wide(const WideCiphertext& wide) {
  WidePoints out;
  out.alpha = decode_or_fault(wide.alpha);
  out.beta = decode_or_fault(wide.beta);
  out.gamma = decode_or_fault(wide.gamma);
  out.delta = decode_or_fault(wide.delta);
  return out;
}

void decode_wide_many(std::span<const WideCiphertext> records, std::span<WidePoints> out) {
  constexpr std::size_t kGroup = 8;
  for (std::size_t i = 0; i < records.size(); i += kGroup) {
    const std::size_t count = std::min(kGroup, records.size() - i);
    const PointBytes* bytes[4 * kGroup];
    for (std::size_t j = 0; j < count; ++j) {
      const WideCiphertext& record = records[i + j];
      bytes[4 * j] = &record.alpha;
      bytes[4 * j + 1] = &record.beta;
      bytes[4 * j + 2] = &record.gamma;
      bytes[4 * j + 3] = &record.delta;
    }
    scratch::Frame frame;
    const std::span<std::optional<Point>> points = frame.take<std::optional<Point>>(4 * count);
    decode_points(std::span<const PointBytes* const>(bytes, 4 * count), points);
    for (std::size_t j = 0; j < count; ++j) {
      for (std::size_t c = 0; c < 4; ++c) {
        if (!points[4 * j + c]) {
          fail(std::string(messages::kAbsentValue));
        }
      }
      out[i + j] =
          WidePoints{*points[4 * j], *points[4 * j + 1], *points[4 * j + 2], *points[4 * j + 3]};
    }
  }
}

WideCiphertext rerandomize(const WideCiphertext& wide) {
  return encode_single(rerandomize_points(wide));
}

WidePoints add_wide_points(const WideCiphertext& a, const WideCiphertext& b) {
  const auto sum = [](const PointBytes& x, const PointBytes& y) {
    const Point px = decode_or_fault(x);
    const Point py = decode_or_fault(y);
    return add_points(px, py);
  };
  WidePoints out;
  out.alpha = sum(a.alpha, b.alpha);
  out.beta = sum(a.beta, b.beta);
  out.gamma = sum(a.gamma, b.gamma);
  out.delta = sum(a.delta, b.delta);
  return out;
}

WideCiphertext add_wide(const WideCiphertext& a, const WideCiphertext& b) {
  return encode_single(add_wide_points(a, b));
}

void add_wide_points_many(std::span<const WideCiphertext> a, std::span<const WideCiphertext> b,
                          std::span<WidePoints> out) {
  constexpr std::size_t kGroup = 8;
  for (std::size_t i = 0; i < a.size(); i += kGroup) {
    const std::size_t count = std::min(kGroup, a.size() - i);
    scratch::Frame frame;
    const std::span<WidePoints> pa = frame.take<WidePoints>(count);
    const std::span<WidePoints> pb = frame.take<WidePoints>(count);
    decode_wide_many(a.subspan(i, count), pa);
    decode_wide_many(b.subspan(i, count), pb);
    for (std::size_t j = 0; j < count; ++j) {
      out[i + j] =
          WidePoints{add_points(pa[j].alpha, pb[j].alpha), add_points(pa[j].beta, pb[j].beta),
                     add_points(pa[j].gamma, pb[j].gamma), add_points(pa[j].delta, pb[j].delta)};
    }
  }
}

void encode_wide_many(std::span<const WidePoints> records, std::span<WideCiphertext> out) {
  static_assert(sizeof(WidePoints) == 4 * sizeof(Point) &&
                sizeof(WideCiphertext) == 4 * sizeof(PointBytes));
  if (records.empty()) {
    return;
  }
  // Both structs are four members of one type in component order, without padding.
  encode_points(std::span<const Point>(&records.data()->alpha, 4 * records.size()),
                std::span<PointBytes>(&out.data()->alpha, 4 * out.size()));
}

}  // namespace velmora

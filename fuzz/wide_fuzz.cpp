// Blobs of 128-byte query records from another party: the record loops of randomize and
// combine. Either the call faults, or every output is a valid point encoding.

#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "group/group.hpp"
#include "protocol/operations.hpp"
#include "wide_ciphertexts/wide_ciphertext.hpp"

namespace {

void check_points(std::span<const std::uint8_t> blob) {
  FUZZ_CHECK(blob.size() % 32 == 0);
  for (std::size_t i = 0; i < blob.size(); i += 32) {
    FUZZ_CHECK(velmora::decode_point(blob.subspan(i).first<32>()).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size == 0) {
    return 0;
  }
  // The first byte splits the rest into the two blobs of combine.
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(rest.size(), std::size_t{data[0]} * 4);

  velmora::fuzz::faults([&] {
    WideCiphertext w = parse_wide(rest);
    FUZZ_CHECK(rest.size() >= 128);
    (void)w;
  });
  velmora::fuzz::faults([&] {
    protocol::Bytes out = protocol::randomize(rest);
    FUZZ_CHECK(out.size() == (rest.size() + 127) / 128 * 128);
    check_points(out);
  });
  velmora::fuzz::faults([&] {
    auto parts = protocol::combine(rest.first(split), rest.subspan(split));
    for (const auto& part : parts) {
      check_points(part);
    }
  });
  return 0;
}

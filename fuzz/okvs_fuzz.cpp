// Serialized stores from another party: parse them, check that the view reads exactly the
// bytes the serialized form assigns to each field, and decode at keys cut from the input.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.hpp"
#include "okvs/paxos.hpp"

namespace {

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::span<const std::uint8_t> bytes(data, size);
  if (velmora::fuzz::faults([&] { okvs::parse_okvs(bytes); })) {
    FUZZ_CHECK(size < 2072);
    return 0;
  }
  FUZZ_CHECK(size >= 2072);
  const okvs::OkvsView view = okvs::parse_okvs(bytes);
  FUZZ_CHECK(view.m() == (size - 2072) / 64);
  FUZZ_CHECK(view.seed1() == le64(data) && view.seed2() == le64(data + 8) &&
             view.seed3() == le64(data + 16));
  FUZZ_CHECK(view.sparse_cells() == data + 24);
  FUZZ_CHECK(view.dense_cells() == data + size - 2048);

  // Keys: the empty key and a few slices of the input itself.
  const std::size_t cuts[] = {0, 1, 7, 33, 241, 300};
  for (std::size_t cut : cuts) {
    std::span<const std::uint8_t> key = bytes.first(std::min(cut, size));
    if (velmora::fuzz::faults([&] { okvs::decode_okvs(view, key); })) {
      FUZZ_CHECK(view.m() == 0);
      continue;
    }
    FUZZ_CHECK(view.m() > 0);
    // Decoding only reads: the same key gives the same value twice.
    FUZZ_CHECK(okvs::decode_okvs(view, key) == okvs::decode_okvs(view, key));
  }
  return 0;
}

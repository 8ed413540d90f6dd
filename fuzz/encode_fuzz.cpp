// The encoder on small key sets cut from the input (keys separated by 0xff bytes): equal
// keys are reported as a duplicate pair; otherwise every key decodes to its value.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "okvs/paxos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  okvs::KeyTable keys;
  std::vector<std::vector<std::uint8_t>> plain(1);
  for (std::size_t i = 0; i < size && plain.size() <= 64; ++i) {
    if (data[i] == 0xff) {
      plain.emplace_back();
    } else {
      plain.back().push_back(data[i]);
    }
  }
  std::map<std::string, std::size_t> first_seen;
  std::size_t dup_first = 0, dup_second = 0;
  bool has_duplicate = false;
  std::vector<Ciphertext> values;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    keys.append(std::span<const std::uint8_t>(plain[i]));
    keys.finish_row();
    auto [it, inserted] = first_seen.emplace(std::string(plain[i].begin(), plain[i].end()), i);
    if (!inserted && !has_duplicate) {
      has_duplicate = true;
      dup_first = it->second;
      dup_second = i;
    }
    Ciphertext value{};
    value[0] = static_cast<std::uint8_t>(i);
    value[63] = static_cast<std::uint8_t>(plain[i].size());
    values.push_back(value);
  }
  try {
    const okvs::Okvs store = okvs::encode_okvs(keys, values);
    FUZZ_CHECK(!has_duplicate);
    const okvs::OkvsView view = okvs::view_of(store);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      FUZZ_CHECK(okvs::decode_okvs(view, keys.key(i)) == values[i]);
    }
  } catch (const DuplicateKeyFault& fault) {
    FUZZ_CHECK(has_duplicate && fault.first() == dup_first && fault.second() == dup_second);
  }
  return 0;
}

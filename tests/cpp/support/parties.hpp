#pragma once

// What the protocol tests share: key tables from strings and the three parties' keys.

#include <string>
#include <vector>

#include "okvs/key_table.hpp"
#include "protocol/operations.hpp"

namespace velmora::test {

inline okvs::KeyTable rows_of(const std::vector<std::string>& keys) {
  return okvs::KeyTable::from_keys(keys);
}

struct Parties {
  KeyPair sender = protocol::key_gen();
  KeyPair receiver = protocol::key_gen();
  KeyPair tessara = protocol::key_gen();
};

}  // namespace velmora::test

#include <algorithm>
#include <string>
#include <utility>

#include "ciphertexts/elgamal.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"
#include "platform/parallel.hpp"
#include "protocol/operations.hpp"

namespace velmora::protocol {

std::uint64_t store_size(std::size_t rows) { return okvs::store_bytes(rows); }

namespace {

// spent, when given, is rows itself, which the encoder frees once it no longer reads them.
void build_into(const Point& public_key, const okvs::KeyTable& rows, okvs::KeyTable* spent,
                StoredValueForm form, const StoreMemory& memory, const Checkpoint& checkpoint) {
  // Both checks come before any randomness is drawn and before the store's memory is taken:
  // no multiple of such a key has a representative, and equal keys can never share a store,
  // so either would only retry.
  if (!can_encrypt_to(public_key)) {
    throw Fault(std::string(messages::kPublicKeyUnusable));
  }
  const std::size_t n = rows.size();
  // Progress: the duplicate check, then the encryptions, which take nearly all the time.
  const std::size_t checking = n / 16;
  const std::size_t total = checking + n;
  const PhaseCheckpoint check_phase{checkpoint, 0, checking, total};
  okvs::require_distinct_keys(rows, Checkpoint(check_phase));
  const std::span<std::uint8_t> out = memory(okvs::store_bytes(n));

  // The encryptions are made in blocks as the encoder places them (interchangeable fresh
  // encryptions of the identity), on the pool, so no value per row is held. Pieces of a
  // quarter of a block, 32 windows of open slots (two pieces for each of two workers): the
  // last rounds of a piece, whose groups run short and multiply one product at a time, are
  // then a small share of it.
  constexpr std::size_t kPiece = okvs::kValueSourceBlock / 4;
  static_assert(kPiece % kEncryptWindow == 0);
  const PointTable table = build_point_table(public_key);
  std::size_t made = 0;
  // A piece that would start after a stop was asked for is skipped: the checkpoint right
  // after the block ends the build, so its values are never used.
  const okvs::ValueSource encrypt = [&](std::span<Ciphertext> block) {
    parallel::for_ranges(block.size(), kPiece, [&](std::size_t begin, std::size_t end) {
      if (!checkpoint.stop_requested()) {
        encrypt_identities(table, block.subspan(begin, end - begin), form);
      }
    });
    made += block.size();
    checkpoint(checking + std::min(made, n), total);
  };
  // The encoder's own calls (hashing, peeling, filling) only give a chance to cancel.
  const auto between = [&](std::size_t, std::size_t) {
    checkpoint(checking + std::min(made, n), total);
  };
  if (spent != nullptr) {
    okvs::encode_okvs_into(std::move(*spent), encrypt, out, Checkpoint(between));
  } else {
    okvs::encode_okvs_into(rows, encrypt, out, Checkpoint(between));
  }
  checkpoint(total, total);
}

}  // namespace

void build_okvs_into(const Point& public_key, const okvs::KeyTable& rows, StoredValueForm form,
                     const StoreMemory& memory, const Checkpoint& checkpoint) {
  build_into(public_key, rows, nullptr, form, memory, checkpoint);
}

void build_okvs_into(const Point& public_key, okvs::KeyTable&& rows, StoredValueForm form,
                     const StoreMemory& memory, const Checkpoint& checkpoint) {
  build_into(public_key, rows, &rows, form, memory, checkpoint);
}

void build_store(const Point& public_key, const okvs::KeyTable& rows, StoredValueForm form,
                 std::span<std::uint8_t> out, const Checkpoint& checkpoint) {
  const StoreMemory given = [out](std::size_t bytes) {
    if (out.size() != bytes) {
      fail(messages::fill(messages::kOutputLength, {out.size(), bytes}));
    }
    return out;
  };
  build_okvs_into(public_key, rows, form, given, checkpoint);
}

Bytes build_okvs(const Point& public_key, const okvs::KeyTable& rows, StoredValueForm form) {
  Bytes store;
  const StoreMemory vector = [&store](std::size_t bytes) {
    store.resize(bytes);
    return std::span<std::uint8_t>(store);
  };
  build_okvs_into(public_key, rows, form, vector);
  return store;
}

}  // namespace velmora::protocol

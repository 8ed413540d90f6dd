#pragma once

// The per-thread random generator: one instance per thread, created on first use, a
// ChaCha20 keystream seeded from the operating system (getrandom) and re-seeded after every
// 64 KiB of output. It erases its keys as it goes: what it holds at any moment makes only
// output still to come, never an earlier draw. After fork both the parent and the child
// seed afresh before their next draw, so that neither can predict the other.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::rng {

// Fills the buffer with the next bytes of the calling thread's stream.
void fill(std::span<std::uint8_t> out);

// The next 32 or 64 bits of the stream, little-endian.
std::uint32_t next_u32();
std::uint64_t next_u64();

// For tests only: a copy of what the calling thread's generator holds at this moment, its
// key and the keystream it has made but not handed out yet (both empty before its first
// draw). Tests check that nothing in it gives back an earlier draw, or another process's.
struct HeldState {
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> unused;
};
HeldState held_state_for_testing();

}  // namespace velmora::rng

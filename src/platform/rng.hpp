#pragma once

// The per-thread random generator: one instance per thread, created on first use, a
// ChaCha20 keystream keyed from the operating system (getrandom) and re-keyed after every
// 64 KiB of output. A child made by fork re-keys before its first draw, so that it never
// continues its parent's stream.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::rng {

// Fills the buffer with the next bytes of the calling thread's stream.
void fill(std::span<std::uint8_t> out);

// The next 32 or 64 bits of the stream, little-endian.
std::uint32_t next_u32();
std::uint64_t next_u64();

}  // namespace velmora::rng

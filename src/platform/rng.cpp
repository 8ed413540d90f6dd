#include "platform/rng.hpp"

#include <pthread.h>
#include <sodium.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ct.hpp"
#include "platform/fault.hpp"
#include "platform/messages.hpp"

namespace velmora::rng {

namespace {

constexpr std::size_t kRekeyInterval = 64 * 1024;
constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kBufferBytes = 16 * kBlockBytes;

// Bumped in every child after fork; each thread's generator compares it before drawing.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void start_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      throw Fault(messages::fill(messages::kRngFailed, {std::string_view("sodium_init failed")}));
    }
    pthread_atfork(nullptr, nullptr, on_fork_child);
  });
}

void os_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      int error = errno;
      throw Fault(messages::fill(messages::kRngFailed, {std::string_view(std::strerror(error))}));
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

class Generator {
 public:
  ~Generator() {
    ct::wipe(key_, sizeof key_);
    ct::wipe(buffer_, sizeof buffer_);
  }

  void fill(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      if (!keyed_ || generation_ != fork_generation.load(std::memory_order_relaxed) ||
          emitted_ >= kRekeyInterval) {
        rekey();
      }
      if (position_ == kBufferBytes) {
        refill();
      }
      std::size_t take = kBufferBytes - position_;
      if (take > size) {
        take = size;
      }
      if (take > kRekeyInterval - emitted_) {
        take = kRekeyInterval - emitted_;
      }
      std::memcpy(out, buffer_ + position_, take);
      ct::wipe(buffer_ + position_, take);
      position_ += take;
      emitted_ += take;
      out += take;
      size -= take;
    }
  }

 private:
  void rekey() {
    start_once();
    generation_ = fork_generation.load(std::memory_order_relaxed);
    os_random(key_, sizeof key_);
    counter_ = 0;
    emitted_ = 0;
    keyed_ = true;
    refill();
  }

  void refill() {
    // The IETF variant with a zero nonce; the key is fresh for every 64 KiB, so the block
    // counter never comes close to wrapping.
    static const std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    std::memset(buffer_, 0, sizeof buffer_);
    crypto_stream_chacha20_ietf_xor_ic(buffer_, buffer_, sizeof buffer_, nonce, counter_, key_);
    counter_ += static_cast<std::uint32_t>(kBufferBytes / kBlockBytes);
    position_ = 0;
  }

  std::uint8_t key_[crypto_stream_chacha20_ietf_KEYBYTES] = {};
  std::uint8_t buffer_[kBufferBytes] = {};
  std::size_t position_ = kBufferBytes;
  std::size_t emitted_ = 0;
  std::uint32_t counter_ = 0;
  std::uint64_t generation_ = 0;
  bool keyed_ = false;
};

Generator& this_thread_generator() {
  thread_local Generator generator;
  return generator;
}

}  // namespace

void fill(std::span<std::uint8_t> out) {
  this_thread_generator().fill(out.data(), out.size());
  // Everything the generator hands out is secret until a caller publishes it; the
  // constant-time check build tracks it from here.
  ct::mark_secret(out.data(), out.size());
}

std::uint32_t next_u32() {
  std::uint8_t bytes[4];
  fill(bytes);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint64_t next_u64() {
  std::uint8_t bytes[8];
  fill(bytes);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | bytes[i];
  }
  return value;
}

}  // namespace velmora::rng

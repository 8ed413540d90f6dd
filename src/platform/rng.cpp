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

constexpr std::size_t kReseedInterval = 64 * 1024;
constexpr std::size_t kKeyBytes = crypto_stream_chacha20_ietf_KEYBYTES;
constexpr std::size_t kBufferBytes = 1024;

// Bumped in the parent and in the child after every fork; each thread's generator compares
// it before drawing, so that on both sides every thread seeds afresh.
std::atomic<std::uint64_t> fork_generation{0};

void forget_this_thread();

void on_fork_prepare() { forget_this_thread(); }

void after_fork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void start_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      throw Fault(messages::fill(messages::kRngFailed, {std::string_view("sodium_init failed")}));
    }
    pthread_atfork(on_fork_prepare, after_fork, after_fork);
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

// Fast key erasure. Each refill runs ChaCha20 under the current key over the whole buffer,
// makes the first 32 bytes of that keystream the next key (overwriting the old one at once)
// and hands out the rest, wiping every byte as it goes out. What the generator holds at any
// moment, a key and keystream not yet handed out, makes only output still to come: a later
// read of this memory gives back no earlier draw. Every key makes one buffer, so the block
// counter always starts at zero under a zero nonce.
class Generator {
 public:
  ~Generator() { forget(); }

  HeldState held() const {
    HeldState state;
    std::memcpy(state.key.data(), key_, sizeof key_);
    state.unused.assign(buffer_ + position_, buffer_ + kBufferBytes);
    return state;
  }

  void fill(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      if (!seeded_ || generation_ != fork_generation.load(std::memory_order_relaxed) ||
          emitted_ >= kReseedInterval) {
        reseed();
      }
      if (position_ == kBufferBytes) {
        refill();
      }
      std::size_t take = kBufferBytes - position_;
      if (take > size) {
        take = size;
      }
      if (take > kReseedInterval - emitted_) {
        take = kReseedInterval - emitted_;
      }
      std::memcpy(out, buffer_ + position_, take);
      ct::wipe(buffer_ + position_, take);
      position_ += take;
      emitted_ += take;
      out += take;
      size -= take;
    }
  }

  // Wipes the key and the unused keystream; the next draw seeds afresh.
  void forget() {
    ct::wipe(key_, sizeof key_);
    ct::wipe(buffer_, sizeof buffer_);
    position_ = kBufferBytes;
    seeded_ = false;
  }

 private:
  void reseed() {
    start_once();
    forget();
    generation_ = fork_generation.load(std::memory_order_relaxed);
    os_random(key_, sizeof key_);
    emitted_ = 0;
    seeded_ = true;
  }

  void refill() {
    static const std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    crypto_stream_chacha20_ietf(buffer_, sizeof buffer_, nonce, key_);
    std::memcpy(key_, buffer_, kKeyBytes);
    ct::wipe(buffer_, kKeyBytes);
    position_ = kKeyBytes;
  }

  std::uint8_t key_[kKeyBytes] = {};
  std::uint8_t buffer_[kBufferBytes] = {};
  std::size_t position_ = kBufferBytes;
  std::size_t emitted_ = 0;
  std::uint64_t generation_ = 0;
  bool seeded_ = false;
};

Generator& this_thread_generator() {
  thread_local Generator generator;
  return generator;
}

// Before fork, the forking thread drops its key and keystream, so that neither process
// keeps a copy of a state the other could go on drawing from.
void forget_this_thread() { this_thread_generator().forget(); }

}  // namespace

void fill(std::span<std::uint8_t> out) {
  this_thread_generator().fill(out.data(), out.size());
  // Everything the generator hands out is secret until a caller publishes it; the
  // constant-time check build tracks it from here.
  ct::mark_secret(out.data(), out.size());
}

HeldState held_state_for_testing() { return this_thread_generator().held(); }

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

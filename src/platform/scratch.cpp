#include "platform/scratch.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ct.hpp"

namespace velmora::scratch {

namespace {

// Blocks are never moved or freed while the thread lives, so arrays handed out stay valid
// when a later take needs a new block.
constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr std::size_t kBlockAlign = 64;

struct Block {
  std::unique_ptr<std::byte[]> storage;
  std::byte* data;  // storage rounded up to kBlockAlign
  std::size_t size;
  std::size_t used;
};

class Arena {
 public:
  ~Arena() {
    for (Block& block : blocks_) {
      ct::wipe(block.data, block.size);
    }
  }

  std::size_t block() const { return current_; }
  std::size_t offset() const { return blocks_.empty() ? 0 : blocks_[current_].used; }

  void* take(std::size_t bytes, std::size_t align) {
    for (;;) {
      if (current_ < blocks_.size()) {
        Block& block = blocks_[current_];
        const std::size_t start = (block.used + align - 1) / align * align;
        if (start + bytes <= block.size) {
          block.used = start + bytes;
          return block.data + start;
        }
        if (current_ + 1 < blocks_.size() && blocks_[current_ + 1].size >= bytes) {
          ++current_;
          blocks_[current_].used = 0;
          continue;
        }
      }
      add_block(std::max(kBlockBytes, bytes + align));
    }
  }

  // Wipes and gives back everything taken since (block, offset).
  void release(std::size_t block, std::size_t offset) {
    if (blocks_.empty()) {
      return;
    }
    for (std::size_t b = current_; b > block; --b) {
      ct::wipe(blocks_[b].data, blocks_[b].used);
      blocks_[b].used = 0;
    }
    Block& first = blocks_[block];
    ct::wipe(first.data + offset, first.used - offset);
    first.used = offset;
    current_ = block;
  }

 private:
  // A larger block than the next one in line goes right after the current one.
  void add_block(std::size_t size) {
    Block block{std::make_unique<std::byte[]>(size + kBlockAlign), nullptr, size, 0};
    const auto address = reinterpret_cast<std::uintptr_t>(block.storage.get());
    block.data = block.storage.get() + (kBlockAlign - address % kBlockAlign) % kBlockAlign;
    const std::size_t at = blocks_.empty() ? 0 : current_ + 1;
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(block));
    current_ = at;
  }

  std::vector<Block> blocks_;
  std::size_t current_ = 0;
};

Arena& this_thread_arena() {
  thread_local Arena arena;
  return arena;
}

}  // namespace

Frame::Frame() noexcept
    : block_(this_thread_arena().block()), offset_(this_thread_arena().offset()) {}

Frame::~Frame() { this_thread_arena().release(block_, offset_); }

void* Frame::raw(std::size_t bytes, std::size_t align) {
  return this_thread_arena().take(bytes, align);
}

}  // namespace velmora::scratch

// Append-only storage for many short strings. Views into it stay valid until
// the arena is cleared, which the maps of the engine rely on while a pass
// appends to them; and a path costs its bytes and no allocation of its own.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace brenvo {

class StringArena {
 public:
  std::string_view add(std::string_view text) {
    char* data;
    if (text.size() > kBlockSize / 4) {
      large_.push_back(std::make_unique<char[]>(text.size()));
      data = large_.back().get();
    } else {
      if (blocks_.empty() || used_ + text.size() > kBlockSize) {
        blocks_.push_back(std::make_unique<char[]>(kBlockSize));
        used_ = 0;
      }
      data = blocks_.back().get() + used_;
      used_ += text.size();
    }
    if (!text.empty()) std::memcpy(data, text.data(), text.size());
    return {data, text.size()};
  }

  void clear() {
    blocks_.clear();
    large_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;
  size_t used_ = 0;
};

}  // namespace brenvo

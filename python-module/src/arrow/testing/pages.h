// Pages of memory whose protection a test chooses, page by page: the
// foreign-memory checks are tested against real unmapped and PROT_NONE
// pages, not against a fake.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace velquorin::test::arrow {

class Pages {
 public:
  explicit Pages(std::size_t count) : size_(static_cast<std::size_t>(getpagesize())), count_(count) {
    void* at = mmap(nullptr, size_ * count_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(at);
    mapped_.assign(count_, true);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  // Unmaps only the pages still ours: a page unmapped earlier may since
  // hold someone else's mapping (a sanitizer's, say).
  ~Pages() {
    for (std::size_t i = 0; i < count_; ++i) {
      if (mapped_[i]) munmap(page(i), size_);
    }
  }

  std::size_t page_size() const { return size_; }
  char* page(std::size_t i) const { return base_ + i * size_; }
  // The byte just before page i.
  char* before(std::size_t i) const { return page(i) - 1; }
  // Leaves a hole after page i - 1. Tests unmap right before they check:
  // the hole is ours only until someone maps into it.
  void unmap(std::size_t i) {
    munmap(page(i), size_);
    mapped_[i] = false;
  }
  void forbid(std::size_t i) { mprotect(page(i), size_, PROT_NONE); }

 private:
  std::size_t size_;
  std::size_t count_;
  char* base_ = nullptr;
  std::vector<bool> mapped_;
};

// An address on a page no process maps: below the kernel's lowest mapping
// address, so that no later mapping can fill it during a test.
inline const void* never_mapped() { return reinterpret_cast<const void*>(0x1000); }

}  // namespace velquorin::test::arrow

#include "storage/memory/huge_page_arena.hpp"

#include <sys/mman.h>

#include <jemalloc/jemalloc.h>

namespace pernu {

namespace {

constexpr size_t kHugePage = 2 << 20;

extent_hooks_t* defaultHooks = nullptr;
extent_hooks_t hugePageHooks;

// The allocator's own mapping, aligned to huge pages when it is that large, with huge pages asked for.
void* allocateHuge(extent_hooks_t*, void* at, size_t size, size_t alignment, bool* zero, bool* commit,
                   unsigned arena) {
  if (at == nullptr && size >= kHugePage && alignment < kHugePage) alignment = kHugePage;
  void* memory = defaultHooks->alloc(defaultHooks, at, size, alignment, zero, commit, arena);
  if (memory != nullptr) ::madvise(memory, size, MADV_HUGEPAGE);
  return memory;
}

// The arena's index, made on first use; 0 (the first arena) when it cannot be made.
unsigned hugePageArena() {
  static const unsigned index = [] {
    size_t size = sizeof defaultHooks;
    if (mallctl("arena.0.extent_hooks", &defaultHooks, &size, nullptr, 0) != 0 || defaultHooks == nullptr) return 0u;
    hugePageHooks = *defaultHooks;
    hugePageHooks.alloc = allocateHuge;
    extent_hooks_t* hooks = &hugePageHooks;
    unsigned made = 0;
    size = sizeof made;
    if (mallctl("arenas.create", &made, &size, &hooks, sizeof hooks) != 0) return 0u;
    return made;
  }();
  return index;
}

// The thread's cache holds memory of the arena it was filled from; emptied, it refills from the new one.
void switchArena(unsigned to, unsigned* from) {
  size_t size = sizeof(unsigned);
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  mallctl("thread.arena", from, from ? &size : nullptr, &to, sizeof to);
}

}  // namespace

HugePageArena::HugePageArena() {
  unsigned arena = hugePageArena();
  if (arena == 0) return;
  switchArena(arena, &previous_);
  switched_ = true;
}

HugePageArena::~HugePageArena() {
  if (switched_) switchArena(previous_, nullptr);
}

}  // namespace pernu

/*
 * Checks that a thread allocates from one shared arena while a HugePageArena lives on it, and from
 * its previous arena once the outermost one ends. Two jemalloc queries tell which arena the
 * calling thread uses and which one owns an address, and the kernel's mapping flags show whether
 * huge pages were asked for. The two blocks made inside outlive the scope on purpose, so that
 * another thread can free them.
 */
#include "storage/memory/huge_page_arena.hpp"

#include <gtest/gtest.h>

#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace pernu {
namespace {

unsigned threadArena() {
  unsigned arena = 0;
  size_t size = sizeof arena;
  EXPECT_EQ(mallctl("thread.arena", &arena, &size, nullptr, 0), 0);
  return arena;
}

unsigned arenaOf(const void* p) {
  unsigned arena = 0;
  size_t size = sizeof arena;
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &size, &p, sizeof p), 0);
  return arena;
}

// The flags the kernel keeps for the mapping that holds p ("hg": huge pages asked for).
std::string mappingFlags(const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    // A mapping's header line, such as 7f00-7f80, parses as two hex numbers around a dash. The
    // field lines below it do not and leave inside unchanged, so a VmFlags line belongs to the
    // last header read. The end address is exclusive.
    if (range >> std::hex >> from >> dash >> to && dash == '-') inside = from <= at && at < to;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

TEST(HugePageArena, TheThreadAllocatesFromItWhileItLivesAndFromItsOwnArenaAfter) {
  const unsigned before = threadArena();
  std::unique_ptr<char[]> small, large;
  unsigned inside = 0;
  {
    HugePageArena scope;
    inside = threadArena();
    EXPECT_NE(inside, before);
    {
      HugePageArena nested;
      EXPECT_EQ(threadArena(), inside);
    }
    EXPECT_EQ(threadArena(), inside) << "a nested one gives back the outer one's arena";
    small.reset(new char[64]);
    large.reset(new char[16 << 20]);  // past the size the allocator otherwise gives its own arena
    EXPECT_EQ(arenaOf(small.get()), inside);
    EXPECT_EQ(arenaOf(large.get()), inside);
  }
  EXPECT_EQ(threadArena(), before);
  std::unique_ptr<char[]> after(new char[64]);
  EXPECT_EQ(arenaOf(after.get()), before);

  // A kernel without transparent huge pages has no such directory, and the flag is not checked
  // there.
  if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    EXPECT_NE(mappingFlags(large.get()).find(" hg"), std::string::npos) << mappingFlags(large.get());
  }
  // Its memory is memory like any other, freed from anywhere.
  std::memset(large.get(), 1, 16 << 20);
  std::thread([&] {
    large.reset();
    small.reset();
    HugePageArena other;
    EXPECT_EQ(threadArena(), inside) << "one arena for every thread";
  }).join();
}

}  // namespace
}  // namespace pernu

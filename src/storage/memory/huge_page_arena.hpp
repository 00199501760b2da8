#pragma once

namespace pernu {

// While one is alive, its thread allocates from an allocator arena whose memory asks the kernel for
// transparent huge pages. For bulk loads, which fill hundreds of MB at once: with 4 KiB pages each
// one is a fault, and under virtualisation a fault costs 10 µs and more; huge pages also spare the
// reading threads most of their TLB misses. What is allocated inside stays in that arena and is
// freed as anything else; the arena returns unused memory to the system as the others do.
class HugePageArena {
 public:
  HugePageArena();
  ~HugePageArena();
  HugePageArena(const HugePageArena&) = delete;
  HugePageArena& operator=(const HugePageArena&) = delete;

 private:
  unsigned previous_ = 0;
  bool switched_ = false;
};

}  // namespace pernu

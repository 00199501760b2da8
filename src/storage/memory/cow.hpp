#pragma once

#include <atomic>
#include <memory>

namespace pernu {

// A value shared with snapshot writers until its owner changes it: copies share the value, and
// mut() makes the owner's copy private first when anyone else still holds it. Starts absent, as a
// store member that was never written; get() then sees an empty value. Only the owning thread calls
// mut(); other threads only read the copies they were given.
template <class T>
class Cow {
 public:
  bool present() const { return value_ != nullptr; }
  const T& get() const {
    static const T empty{};
    return value_ ? *value_ : empty;
  }
  // Whether both hold the very same value: while one of them is kept, the other cannot have been
  // changed in place (mut() makes a shared value private first).
  bool shares(const Cow& other) const { return value_ == other.value_; }
  T& mut() {
    if (!value_) {
      value_ = std::make_shared<T>();
    } else if (value_.use_count() > 1) {
      value_ = std::make_shared<T>(*value_);
    } else {
      // The last other holder may have just let go on another thread: see its reads finished
      // before writing.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *value_;
  }

 private:
  std::shared_ptr<T> value_;
};

}  // namespace pernu

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pernu {

// An append-only journal of records in numbered segment files (<base>.1, <base>.2, ...). Each
// record is framed by its length and CRC-32, so a record torn by a crash is recognised and ignored.
// Records are appended by one thread; any thread may wait until a record is on disk, and concurrent
// waiters share one fdatasync. A segment is closed when a snapshot starts and removed once that
// snapshot is in place, so the journal holds only what the last snapshot may lack.
class Journal {
 public:
  struct Replayed {
    size_t records = 0;
    uint64_t lastSegment = 0;  // 0: none found
  };
  // Hands every intact record of every segment to `apply`, oldest first. A segment that ends in a
  // torn or damaged record is read up to it (with a warning when more than a torn tail follows).
  static Result<Replayed> replay(const std::string& base, const std::function<Error(std::string_view)>& apply);

  // Starts segment `segment` for appending (a new, empty file).
  static Result<std::unique_ptr<Journal>> open(const std::string& base, uint64_t segment);
  ~Journal();

  // Writes the record to the current segment; the answer is its ticket for waitDurable.
  Result<uint64_t> append(std::string_view record);
  // Returns once the record of the ticket is on disk (or why it cannot be).
  Error waitDurable(uint64_t ticket);
  // Closes the current segment, when it holds records, and starts the next. The answer is the
  // number of the last segment a snapshot started now will cover.
  Result<uint64_t> rotate();
  // Removes the segments up to the number, oldest first.
  Error removeThrough(uint64_t segment);

  static std::string segmentPath(const std::string& base, uint64_t segment);

 private:
  Journal(std::string base, uint64_t segment, int fd) : base_(std::move(base)), segment_(segment), fd_(fd) {}
  Error syncDirectory() const;

  std::string base_;
  uint64_t segment_;
  int fd_;
  bool empty_ = true;  // the current segment holds no record

  std::mutex mu_;
  std::condition_variable synced_;
  uint64_t appended_ = 0;  // tickets handed out
  uint64_t durable_ = 0;   // tickets on disk
  bool syncing_ = false;
  Error failed_;  // a failed write or sync: nothing later can be durable
};

}  // namespace pernu

/*
 * Exercises the open-file limit of the test process itself, then the warning computed from a
 * device count and a limit passed in as plain numbers.
 */
#include "core/file_limit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace pernu {
namespace {

TEST(FileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 128) GTEST_SKIP() << "a hard limit too low to lower the soft one";
  // Copied so that the hard limit stays as it was; an unprivileged process cannot raise it again
  // once lowered.
  rlimit lowered = files;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(openFileLimit(), 64u);
  EXPECT_EQ(raiseOpenFileLimit(), uint64_t(files.rlim_max));
  EXPECT_EQ(openFileLimit(), uint64_t(files.rlim_max));
}

// The middle rows sit on the boundary: devices plus kFilesBesideDevices may equal the limit, and
// one more device brings the warning.
TEST(FileLimit, AWarningOnlyWhenTheFleetNeedsMoreThanTheLimit) {
  struct Case {
    size_t devices;
    uint64_t limit;
    bool warns;
  } cases[] = {
      {0, 1024, false},
      {1024 - kFilesBesideDevices, 1024, false},
      {1024 - kFilesBesideDevices + 1, 1024, true},
      {100000, 20000, true},
      {100000, RLIM_INFINITY, false},
  };
  for (const auto& c : cases) EXPECT_EQ(openFileLimitWarning(c.devices, c.limit).has_value(), c.warns) << c.devices;
  EXPECT_EQ(*openFileLimitWarning(20000, 20000),
            "Warning: 20000 devices need about 20256 open files, but the limit is 20000: devices beyond it cannot "
            "be reached (raise LimitNOFILE, or ulimit -n)");
}

}  // namespace
}  // namespace pernu

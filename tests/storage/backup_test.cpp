/*
 * Checks that createBackup stops at the first listing the store fails to give, names it in the
 * error and leaves no file behind, first for the devices, then for the templates.
 */
#include "storage/backup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/unreachable_db.hpp"

namespace pernu {
namespace {

TEST(Backup, AFailedReadFailsTheBackupAndWritesNothing) {
  testing::TempDir dir;
  testing::UnreachableDb store;
  Error e = createBackup(dir / "backup", store);
  EXPECT_EQ(e.text(), "listing devices: store unreachable");
  EXPECT_FALSE(std::filesystem::exists(dir / "backup"));

  store.devicesFail = false;
  e = createBackup(dir / "backup", store);
  EXPECT_EQ(e.text(), "listing templates: store unreachable");
  EXPECT_FALSE(std::filesystem::exists(dir / "backup"));
}

}  // namespace
}  // namespace pernu

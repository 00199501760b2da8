/*
 * Checks that loadOrCreateSystemKey creates a key file of 96 bytes once and from then on only
 * reads it. The tests work in temporary home directories, with a file, a directory or nothing at
 * system-id.pem, and compare the result and what is on disk after the call. What is already there
 * has to stay as it is, whether its content is wrong or it cannot be read.
 */
#include "server/system_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "core/pem.hpp"
#include "support/process.hpp"

namespace pernu {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

TEST(SystemKey, CreatedOnceAsTwoBase64LinesOwnerOnlyThenReused) {
  TempDir home;
  auto key = loadOrCreateSystemKey(home.path());
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(key->size(), 96u);

  std::string text = readText(home / "system-id.pem");
  EXPECT_TRUE(text.starts_with("-----BEGIN SYSTEM ID-----\n"));
  // 96 bytes are 128 base64 characters: two lines of 64.
  auto body = text.substr(text.find('\n') + 1);
  // Offsets 0 to 63 hold the first line and 64 its newline; the second line fills 65 to 128, so
  // its newline is at 129.
  EXPECT_EQ(body.find('\n'), 64u);
  EXPECT_EQ(body.find('\n', 65), 129u);
  struct stat st;
  ASSERT_EQ(stat((home / "system-id.pem").c_str(), &st), 0);
  // The mask drops the file type, which st_mode holds as well, and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = loadOrCreateSystemKey(home.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(readText(home / "system-id.pem"), text);
}

TEST(SystemKey, WrongLengthOrNoBlockIsFatal) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"64 bytes", encodePem({"SYSTEM ID", "", std::string(64, 'k')})},
      {"no PEM block", "just some text\n"},
      {"empty file", ""},
      {"broken base64", "-----BEGIN SYSTEM ID-----\n!!!!\n-----END SYSTEM ID-----\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    writeText(home / "system-id.pem", c.content);
    auto key = loadOrCreateSystemKey(home.path());
    ASSERT_FALSE(key.ok()) << c.what;
    // Content that cannot be decoded gets the same error as a key of the wrong size.
    EXPECT_EQ(key.error().text(), "System ID length mismatch") << c.what;
    EXPECT_EQ(readText(home / "system-id.pem"), c.content) << c.what;
  }
  // Any block type is accepted when it holds 96 bytes.
  TempDir home;
  writeText(home / "system-id.pem", encodePem({"OTHER", "", std::string(96, 'x')}));
  auto key = loadOrCreateSystemKey(home.path());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, std::string(96, 'x'));
}

TEST(SystemKey, AKeyFileThatIsThereButUnreadableIsNeverReplaced) {
  TempDir home;
  // A directory in its place cannot be read, even by root.
  std::filesystem::create_directory(home / "system-id.pem");
  auto key = loadOrCreateSystemKey(home.path());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "Reading system ID file: read " + (home / "system-id.pem") + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(home / "system-id.pem"));
}

TEST(SystemKey, UncreatableFileNamesTheStep) {
  // A missing directory fails the same way for root and everyone else.
  TempDir home;
  // Reading finds no file, which is no error yet, so the call goes on to create one and fails
  // there.
  auto key = loadOrCreateSystemKey(home / "missing");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(),
            "Creating system ID file: open " + (home / "missing") + "/system-id.pem: no such file or directory");
}

}  // namespace
}  // namespace pernu

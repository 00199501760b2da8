/*
 * Tests reading, streaming and replacing files on the real file system. The fixture gives each
 * test its own directory, and the error cases come from real conditions: missing directories, a
 * full device, and a directory sitting where a temporary file should go. A returned Error converts
 * to true when something failed, so EXPECT_FALSE around a call means it succeeded.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace pernu {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pernu-files-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

size_t openDescriptors() {
  // The iterator's own descriptor is counted too. That adds the same one to each call, so only
  // differences between two counts mean anything.
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(Files, AWriterAppendsInOrderAndTruncatesWhatWasThere) {
  ASSERT_FALSE(writeFile(dir_ + "/f", "an older and longer content", 0600));
  auto file = FileWriter::create(dir_ + "/f", 0600);
  ASSERT_TRUE(file.ok()) << file.error().text();
  // The empty part must be accepted and leave no trace in the content.
  for (const char* part : {"one ", "", "two ", "three"}) ASSERT_FALSE(file->append(part));
  ASSERT_FALSE(file->close(true));
  EXPECT_EQ(*readFile(dir_ + "/f"), "one two three");
}

TEST_F(Files, AReadReturnsTheWholeFileWhateverItsSizeSays) {
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200001)}) {
    std::string text(size, '\0');
    // The letters repeat every 23 bytes, which does not divide 65536, so a block of that size lost
    // or read twice would shift the pattern and show up in the comparison.
    for (size_t i = 0; i < size; ++i) text[i] = char('a' + i % 23);
    ASSERT_FALSE(writeFile(dir_ + "/r", text, 0600));
    auto read = readFile(dir_ + "/r");
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, text) << size << " bytes";
  }
  // Files of the kernel's say they are empty and are not.
  auto status = readFile("/proc/self/status");
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_EQ(readFile(dir_ + "/none").error().text(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(Files, ErrorsNameTheStepAndThePath) {
  auto missing = FileWriter::create(dir_ + "/no/such/dir", 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/no/such/dir: no such file or directory");

  // The flag lets a caller tell a failed open from a later failure, which the returned Error alone
  // gives only as text.
  bool openFailed = false;
  EXPECT_TRUE(writeFile(dir_ + "/no/such/dir", "x", 0600, {.openFailed = &openFailed}));
  EXPECT_TRUE(openFailed);

  // /dev/full opens normally and fails each write with ENOSPC, so the error comes from append and
  // not from create.
  auto full = FileWriter::create("/dev/full", 0600);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->append("x").text(), "write /dev/full: no space left on device");
}

TEST_F(Files, AReplacementIsWholeOrNotAtAll) {
  const std::string path = dir_ + "/cfg";
  ASSERT_FALSE(writeFile(path, "old content", 0640));
  ::chmod(path.c_str(), 0640);

  // The temporary file cannot be made: the old content stays.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  // A directory under the temporary name makes creating that file fail. The name must match the
  // one replaceFile builds, process id included.
  std::filesystem::create_directory(tmp);
  EXPECT_TRUE(replaceFile(path, "new", 0600));
  EXPECT_EQ(*readFile(path), "old content");
  std::filesystem::remove(tmp);

  // Replaced, keeping the mode whatever the creation mask; no temporary file is left.
  mode_t mask = ::umask(077);
  // The old file has mode 0640 and the argument says 0600, while the mask would strip the group
  // bit. Ending at 0640 shows that the mode is taken from the old file and set past the mask.
  EXPECT_FALSE(replaceFile(path, "new", 0600));
  ::umask(mask);
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // Through a symbolic link, the file it points at is replaced and the link stays.
  std::filesystem::create_symlink(path, dir_ + "/link");
  EXPECT_FALSE(replaceFile(dir_ + "/link", "linked", 0600));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/link"));
  EXPECT_EQ(*readFile(path), "linked");

  // A new file gets the mode given.
  EXPECT_FALSE(replaceFile(dir_ + "/fresh", "x", 0600));
  EXPECT_EQ(std::filesystem::status(dir_ + "/fresh").permissions(), std::filesystem::perms(0600));
}

TEST_F(Files, AWriterDroppedUnclosedClosesItsFile) {
  size_t before = openDescriptors();
  {
    auto file = FileWriter::create(dir_ + "/g", 0600);
    ASSERT_TRUE(file.ok());
    // Moving must hand over the one descriptor: the count below stays at one more than before, and
    // falls back once both writers are gone.
    FileWriter moved = std::move(file).value();
    ASSERT_FALSE(moved.append("kept"));
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(*readFile(dir_ + "/g"), "kept");
}

}  // namespace
}  // namespace pernu

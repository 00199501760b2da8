#include "core/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace pernu {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pernu-files-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

size_t openDescriptors() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(Files, AWriterAppendsInOrderAndTruncatesWhatWasThere) {
  ASSERT_FALSE(writeFile(dir_ + "/f", "an older and longer content", 0600));
  auto file = FileWriter::create(dir_ + "/f", 0600);
  ASSERT_TRUE(file.ok()) << file.error().text();
  for (const char* part : {"one ", "", "two ", "three"}) ASSERT_FALSE(file->append(part));
  ASSERT_FALSE(file->close(true));
  EXPECT_EQ(*readFile(dir_ + "/f"), "one two three");
}

TEST_F(Files, AReadReturnsTheWholeFileWhateverItsSizeSays) {
  for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200001)}) {
    std::string text(size, '\0');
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

  bool openFailed = false;
  EXPECT_TRUE(writeFile(dir_ + "/no/such/dir", "x", 0600, {.openFailed = &openFailed}));
  EXPECT_TRUE(openFailed);

  auto full = FileWriter::create("/dev/full", 0600);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->append("x").text(), "write /dev/full: no space left on device");
}

TEST_F(Files, AWriterDroppedUnclosedClosesItsFile) {
  size_t before = openDescriptors();
  {
    auto file = FileWriter::create(dir_ + "/g", 0600);
    ASSERT_TRUE(file.ok());
    FileWriter moved = std::move(file).value();
    ASSERT_FALSE(moved.append("kept"));
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(*readFile(dir_ + "/g"), "kept");
}

}  // namespace
}  // namespace pernu

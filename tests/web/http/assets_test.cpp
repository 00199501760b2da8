/*
 * Checks where the web console's files come from and how they are served. A small zip archive is
 * built behind some filler bytes, opened through ZipAssetFS and read directly, then put behind
 * fileServer to check redirects, ranges and modification times. The search for the archive's end
 * record is also fed hand-made blocks, and DirectoryFS is tried with paths and a symlink that
 * point outside its root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"
#include "web/http/asset_fs.hpp"
#include "web/http/file_server.hpp"
#include "web/web_support.hpp"

namespace pernu::web {
namespace {

using testing::answer;
using testing::request;
using testing::TempDir;

// An "executable": some bytes, then a zip of the files with the comment, as the build appends it.
std::string executableWithArchive(const TempDir& dir, const std::string& comment) {
  std::string exe = dir / "program";
  // The zip is finished in memory before the filler goes in front, so the offsets inside it count
  // from the archive's start and not from the start of the file; a reader has to add the
  // difference. The seconds are even because zip timestamps have a resolution of two seconds.
  auto made = testing::runProcess(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile, io\n"
       "buf = io.BytesIO()\n"
       "with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr(zipfile.ZipInfo('index.html', (2020, 1, 2, 3, 4, 6)), "
       "'<html><body>console</body></html>')\n"
       "    z.writestr('dist/', '')\n"
       "    z.writestr(zipfile.ZipInfo('dist/main.js', (2020, 1, 2, 3, 4, 6)), 'console.log(1);' * 10)\n"
       "    z.writestr('dist/css/site.css', 'body{}')\n"
       "    z.comment = sys.argv[2].encode()\n"
       "open(sys.argv[1], 'wb').write(b'\\x7fELF' + b'\\0' * 5000 + buf.getvalue())\n",
       exe, comment});
  EXPECT_EQ(made.status, 0) << made.err;
  return exe;
}

TEST(AssetFS, FindsTheAppendedArchiveEvenWithTheLongestComment) {
  TempDir dir;
  // 65535 is the most a 16-bit comment length can hold. It puts the 22-byte end record 65557 bytes
  // before the end of the file, the furthest back a search has to look.
  for (size_t commentSize : {size_t(0), size_t(65535)}) {
    auto fs = ZipAssetFS::openAppended(executableWithArchive(dir, std::string(commentSize, 'c')));
    ASSERT_TRUE(fs.ok()) << fs.error().text();
    auto& assets = *fs.value();
    // Only dist/ has an entry of its own; the root and dist/css must be derived from the names of
    // the files below them.
    for (std::string d : {"/", "/dist", "/dist/css"}) EXPECT_TRUE(assets.open(d).value()->directory) << d;
    auto js = assets.open("/dist/main.js").value();
    ASSERT_TRUE(js);
    EXPECT_FALSE(js->directory);
    // The 15 characters of console.log(1); ten times over: the size after inflating, not the
    // stored one.
    EXPECT_EQ(js->content.size(), 150u);
    EXPECT_FALSE(assets.open("dist/main.js").value());  // no leading slash
    EXPECT_FALSE(assets.open("/missing").value());
    EXPECT_FALSE(assets.open("/dist/").value());
  }
}

TEST(AssetFS, AnExecutableWithoutArchiveSaysSo) {
  TempDir dir;
  testing::writeText(dir / "plain", std::string(100000, 'x'));
  EXPECT_EQ(ZipAssetFS::openAppended(dir / "plain").error().text(),
            "could not locate zip file, no end-of-central-directory signature found");
  testing::writeText(dir / "tiny", "PK\x05\x06");
  EXPECT_FALSE(ZipAssetFS::openAppended(dir / "tiny").ok());
  EXPECT_FALSE(ZipAssetFS::openAppended(dir / "absent").ok());
}

TEST(AssetFS, TheSignatureSearchTakesTheLastRecordThatFits) {
  // An end record is 22 bytes: the 4-byte signature and 18 more, the last two of which hold the
  // comment length.
  std::string record("PK\x05\x06", 4);
  record += std::string(18, '\0');  // comment length 0
  std::string block = record + "xx" + record;
  // The second record starts after 22 bytes of the first and the two x, at 24. Both fit, and the
  // later one wins.
  EXPECT_EQ(findSignatureInBlock(block), 24u);
  // A record whose comment would run past the block does not count.
  std::string overlong = record;
  // Byte 20 is the low byte of the comment length. The record now claims 10 bytes that the block
  // does not have, so the search falls back to the earlier one at 0, or finds nothing.
  overlong[20] = 10;
  EXPECT_EQ(findSignatureInBlock(record + overlong), 0u);
  EXPECT_EQ(findSignatureInBlock(overlong), std::nullopt);
  EXPECT_EQ(findSignatureInBlock("PK\x05\x06"), std::nullopt);
}

TEST(AssetFS, TheLocalDirectoryCannotBeLeft) {
  TempDir dir;
  std::filesystem::create_directories(dir / "gui/dist");
  testing::writeText(dir / "gui/index.html", "<html>");
  testing::writeText(dir / "secret", "key");
  // The link's own path lies inside the root, so checking the text of the path would not be
  // enough; its target has to be looked at too.
  std::filesystem::create_symlink(dir / "secret", dir / "gui/dist/link");
  DirectoryFS fs(dir / "gui");
  EXPECT_EQ(fs.open("/index.html").value()->content, "<html>");
  EXPECT_TRUE(fs.open("/dist").value()->directory);
  for (std::string escape : {"/../secret", "/dist/../../secret", "/dist/link", "../secret"}) {
    EXPECT_FALSE(fs.open(escape).value()) << escape;
  }
}

TEST(FileServer, ServesFilesDirectoriesRedirectsAndRanges) {
  TempDir dir;
  auto fs = ZipAssetFS::openAppended(executableWithArchive(dir, "")).value();
  Handler files = fileServer(fs);
  // Only ranges that start at 0 are served, with an inclusive end: bytes=0-1 yields "bo".
  // Redirects are relative and keep the query. An If-Modified-Since equal to the file's time gives
  // 304, one second earlier gives the file again.
  struct Case {
    std::string target, range, ifModifiedSince;
    unsigned status;
    std::string body, location, contentType;
  } cases[] = {
      {"/", "", "", 200, "<html><body>console</body></html>", "", "text/html; charset=utf-8"},
      {"/index.html", "", "", 301, "", "./", ""},
      {"/dist", "", "", 301, "", "dist/", ""},
      {"/dist?x=1", "", "", 301, "", "dist/?x=1", ""},
      {"/dist/", "", "", 200, "<pre>\n</pre>\n", "", "text/html; charset=utf-8"},
      {"/dist/main.js/", "", "", 301, "", "../main.js", ""},
      {"/dist/css/site.css", "", "", 200, "body{}", "", "text/css; charset=utf-8"},
      {"/dist/css/site.css", "bytes=0-1", "", 206, "bo", "", "text/css; charset=utf-8"},
      {"/dist/css/site.css", "bytes=0-", "", 206, "body{}", "", "text/css; charset=utf-8"},
      {"/dist/css/site.css", "bytes=2-3", "", 416, "seek only partially supported\n", "",
       "text/plain; charset=utf-8"},
      {"/dist/css/site.css", "bytes=-2", "", 416, "seek only partially supported\n", "",
       "text/plain; charset=utf-8"},
      {"/dist/main.js", "", "Thu, 02 Jan 2020 03:04:06 GMT", 304, "", "", ""},
      {"/dist/main.js", "", "Thu, 02 Jan 2020 03:04:05 GMT", 200, std::string(150, 'x'), "",
       "text/javascript; charset=utf-8"},
      {"/missing.js", "", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto req = request("GET", c.target);
    if (!c.range.empty()) req.headers.set("Range", c.range);
    if (!c.ifModifiedSince.empty()) req.headers.set("If-Modified-Since", c.ifModifiedSince);
    auto res = answer(files, req);
    SCOPED_TRACE(c.target + " " + c.range + " " + c.ifModifiedSince);
    EXPECT_EQ(res.status, c.status);
    // The 150 x stand for a body that is not compared; that row is about the status and the type.
    if (c.body != std::string(150, 'x')) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.value("Location"), c.location);
    EXPECT_EQ(res.headers.value("Content-Type"), c.contentType);
  }
  auto js = answer(files, request("GET", "/dist/main.js"));
  EXPECT_EQ(js.headers.value("Last-Modified"), "Thu, 02 Jan 2020 03:04:06 GMT");
}

}  // namespace
}  // namespace pernu::web

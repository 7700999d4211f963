/*
 * Tests the file helpers inside a fresh temporary folder made for each test and removed after it.
 * They cover atomic writes, which must replace symlinks instead of writing through them, and
 * appends that refuse links. Reads are checked for every byte, with an option to refuse links,
 * along with nested folder creation and the single-component name check. mode_of and slurp inspect
 * the results without going through the code under test.
 */
#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace agent {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-fs-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    // lstat reports the link itself, not its target, and the 07777 mask keeps only the permission
    // and special bits.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  stdfs::path dir_;
};

TEST_F(FsTest, AtomicWriteReplacesTheContentWithAPrivateFileAndLeavesNoTemporary) {
  const auto file = dir_ / "a.md";
  ASSERT_TRUE(write_file_atomic(file, "first\r\nline").ok());
  // The second write carries an embedded NUL and must fully replace the first content.
  ASSERT_TRUE(write_file_atomic(file, std::string("x\0y", 3)).ok());
  EXPECT_EQ(slurp(file), std::string("x\0y", 3));
  EXPECT_EQ(mode_of(file), 0600u);
  // A single entry means the file exists and no temporary file was left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

TEST_F(FsTest, AtomicWriteReplacesALinkAndNeverWritesThroughIt) {
  const auto target = dir_ / "target";
  { std::ofstream(target) << "keep"; }
  const auto file = dir_ / "todo.md";
  stdfs::create_symlink(target, file);
  ASSERT_TRUE(write_file_atomic(file, "new").ok());
  EXPECT_EQ(slurp(target), "keep");
  // The link itself is replaced by a regular file, and its target stays untouched.
  EXPECT_FALSE(stdfs::is_symlink(file));
  EXPECT_EQ(slurp(file), "new");
}

TEST_F(FsTest, AtomicWriteIntoAMissingFolderFailsWithTheReason) {
  auto r = write_file_atomic(dir_ / "gone" / "x", "y");
  ASSERT_FALSE(r.ok());
  // The error message carries the system's reason text for the missing folder.
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos);
}

TEST_F(FsTest, AppendCreatesPrivatelyAddsAtTheEndAndRefusesALink) {
  const auto file = dir_ / "m.md";
  ASSERT_TRUE(append_file(file, "1. a\n").ok());
  ASSERT_TRUE(append_file(file, "2. b\n").ok());
  EXPECT_EQ(slurp(file), "1. a\n2. b\n");
  EXPECT_EQ(mode_of(file), 0600u);

  const auto target = dir_ / "target";
  { std::ofstream(target) << "keep"; }
  stdfs::create_symlink(target, dir_ / "link");
  // Appending through a link must fail and leave the target's content as it was.
  EXPECT_FALSE(append_file(dir_ / "link", "x").ok());
  EXPECT_EQ(slurp(target), "keep");
}

TEST_F(FsTest, ReadGivesEveryByteAndCanRefuseALink) {
  const auto file = dir_ / "bin";
  const std::string bytes("\xff\0\r\n", 4);
  { std::ofstream(file, std::ios::binary) << bytes; }
  EXPECT_EQ(read_whole_file(file).value(), bytes);
  stdfs::create_symlink(file, dir_ / "link");
  EXPECT_EQ(read_whole_file(dir_ / "link").value(), bytes);
  // With false as the second argument, a link is refused even though its target reads fine.
  EXPECT_FALSE(read_whole_file(dir_ / "link", false).ok());
  EXPECT_FALSE(read_whole_file(dir_ / "missing").ok());
  // Reading a folder fails like reading a missing file.
  EXPECT_FALSE(read_whole_file(dir_).ok());
}

TEST_F(FsTest, MakeDirsCreatesEveryMissingLevelWithTheMode) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(make_dirs(deep, 0700).ok());
  // The intermediate level gets the requested mode too, not only the deepest one.
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(make_dirs(deep, 0700).ok());  // already there
  { std::ofstream(dir_ / "file") << "x"; }
  // A regular file in the middle of the path makes creation fail.
  EXPECT_FALSE(make_dirs(dir_ / "file" / "sub", 0700).ok());
}

TEST(PlainName, OnlyOneOrdinaryComponentPasses) {
  EXPECT_TRUE(is_plain_name("skills.md"));
  EXPECT_TRUE(is_plain_name(".hidden"));
  for (std::string_view bad : {"", ".", "..", "a/b", "/etc/passwd", "../x"}) {
    EXPECT_FALSE(is_plain_name(bad)) << bad;
  }
  // The explicit length keeps the embedded NUL, which must be rejected.
  EXPECT_FALSE(is_plain_name(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace agent

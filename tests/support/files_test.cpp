#include "agent/support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.hpp"

namespace qox::support {
namespace {

namespace fs = std::filesystem;

TEST(Files, WritesAndReadsBackEveryByte) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "record.json";
  // The length is given because building the string from the bare literal would stop at the NUL
  // after "a".
  const std::string bytes("a\0b\xFF\r\n得物", 11);
  write_file(file, bytes);
  EXPECT_EQ(read_file(file), bytes);
  write_file(file, "short");  // an existing file is truncated, not overwritten in place
  EXPECT_EQ(read_file(file), "short");
  write_file(file, "");
  EXPECT_EQ(read_file(file), "");
}

TEST(Files, AtomicWriteReplacesTheFileAndLeavesNoTemporaryBehind) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "pending_result_1.json";
  write_file(file, "old");
  // The 7 extra bytes make the size no multiple of 65536, so the end of the file falls in a partly
  // filled block.
  const std::string big(3 * 65536 + 7, 'x');  // more than one read of the reader's buffer
  write_file_atomic(file, big);
  EXPECT_EQ(read_file(file), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailuresNameTheActionThePathAndTheSystemsReason) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "no-such-folder" / "file.json";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"read missing", [&] { read_file(missing); },
       "cannot open " + missing.string() + ": No such file or directory"},
      {"write into missing folder", [&] { write_file(missing, "x"); },
       "cannot create " + missing.string() + ": No such file or directory"},
      // /dev/full takes the open and refuses every write, as a full disk does.
      {"full disk", [] { write_file("/dev/full", "x"); }, "cannot write /dev/full: No space left on device"},
  };
  // ADD_FAILURE does not throw, so a call that wrongly succeeds is recorded and the remaining
  // cases still run.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      // The reason has to be the tail of the message: for the full disk, reason() gives "No space
      // left on device" without the action or path.
      EXPECT_TRUE(c.message.ends_with(": " + e.reason())) << c.name;
    }
  }
}

TEST(Files, NewFilesGetTheReadersAskedForAndExistingFilesKeepTheirMode) {
  testing::TempDir dir;
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto everyone_reads = owner_rw | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* name;
    // Both writers fit one pointer type. A function pointer carries no default arguments, so the
    // loop passes the readers explicitly.
    void (*write)(const fs::path&, std::string_view, Readers);
  } cases[] = {{"in place", write_file}, {"atomic", write_file_atomic}};
  for (const auto& c : cases) {
    const fs::path secret = dir.path() / (std::string(c.name) + "-secret");
    const fs::path shared = dir.path() / (std::string(c.name) + "-shared");
    c.write(secret, "token", Readers::owner_only);
    c.write(shared, "data", Readers::everyone);
    EXPECT_EQ(mode(secret), owner_rw) << c.name;
    // Group write is masked out because it depends on the umask: 0664 and 0644 both compare as
    // 0644.
    EXPECT_EQ(mode(shared) & ~fs::perms::group_write, everyone_reads) << c.name;  // whatever the umask
  }
  // An existing file rewritten in place keeps the permissions its owner gave it.
  const fs::path kept = dir.path() / "in place-shared";
  // This is the file the "in place" case created above, so the two names must stay in step. Under
  // another name a new owner-only file would appear and the check for others' read permission
  // would fail.
  write_file(kept, "again", Readers::owner_only);
  EXPECT_EQ(mode(kept) & fs::perms::others_read, fs::perms::others_read);
}

TEST(Files, FailedAtomicWriteKeepsTheOldFileAndRemovesItsTemporary) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "occupied";
  fs::create_directories(target / "child");  // a non-empty folder cannot be renamed over
  EXPECT_THROW(write_file_atomic(target, "new"), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  // The iterator does not descend, so the one entry is "occupied" itself and its child is not
  // counted.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "file", "x"), std::runtime_error);
}

// A file the user may have put anything in the place of: only a regular file within the cap is
// read, and nothing else makes the reader wait (a FIFO without a writer would block a plain open)
// or read on (a link to /dev/zero, a huge sparse file). Every refusal names the file in Chinese.
TEST(Files, RegularFileReadingRefusesWhatIsNoFileOrTooLargeWithoutWaiting) {
  testing::TempDir dir;
  const fs::path at_cap = dir.path() / "at_cap.json";
  write_file(at_cap, std::string(16, 'x'));
  EXPECT_EQ(read_regular_file(at_cap, 16), std::string(16, 'x'));
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(read_regular_file(dir.path() / "empty", 16), "");
  fs::create_symlink(at_cap, dir.path() / "link_to_file");
  EXPECT_EQ(read_regular_file(dir.path() / "link_to_file", 16), std::string(16, 'x'));  // followed by default

  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink(dir.path() / "fifo", dir.path() / "link_to_fifo");
  fs::create_directory(dir.path() / "folder");
  write_file(dir.path() / "over_cap", std::string(17, 'x'));
  {
    // 4 GiB that take no disk: refused from its size, never read.
    std::ofstream sparse(dir.path() / "sparse");
  }
  fs::resize_file(dir.path() / "sparse", 4ull << 30);
  using Reason = FileRefused::Reason;
  using Kind = FileRefused::Kind;
  const struct Case {
    const char* name;
    bool follow_links;
    Reason reason;
    Kind kind;
    const char* text;
  } cases[] = {
      {"fifo", true, Reason::not_regular, Kind::pipe, "这不是普通文件（是个管道），没有读它"},
      {"link_to_fifo", true, Reason::not_regular, Kind::pipe, "这不是普通文件（是个管道），没有读它"},
      {"zero", true, Reason::not_regular, Kind::device, "这不是普通文件（是个设备），没有读它"},
      {"folder", true, Reason::not_regular, Kind::folder, "这是个文件夹，不是文件"},
      {"over_cap", true, Reason::too_large, Kind::regular, "文件太大（最多 16 字节），没有读它"},
      {"sparse", true, Reason::too_large, Kind::regular, "文件太大（最多 16 字节），没有读它"},
      {"missing", true, Reason::missing, Kind::other, "找不到这个文件"},
      // Where links are not followed, a link is refused whatever it leads to.
      {"link_to_file", false, Reason::not_regular, Kind::link, "这是个链接，没有跟着它去读"},
      {"zero", false, Reason::not_regular, Kind::link, "这是个链接，没有跟着它去读"},
      {"fifo", false, Reason::not_regular, Kind::pipe, "这不是普通文件（是个管道），没有读它"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir.path() / c.name;
    testing::ends_within(10, std::string("reading ") + c.name, [&] {
      try {
        read_regular_file(path, ReadRules{16, c.follow_links});
        ADD_FAILURE() << c.name << ": read";
      } catch (const FileRefused& e) {
        EXPECT_EQ(e.reason(), c.reason) << c.name;
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.reason_text(), c.text) << c.name;
        EXPECT_EQ(std::string(e.what()), path.string() + "：" + c.text) << c.name;
      }
    });
  }
}

// A private file (a token): ours, and nobody else's business; checked on the file opened.
TEST(Files, PrivateFileReadingRefusesFilesOthersCanUseOrOwn) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "token";
  write_file(file, "secret", Readers::owner_only);
  const ReadRules private_file{64, true, true};
  EXPECT_EQ(read_regular_file(file, private_file), "secret");
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  try {
    read_regular_file(file, private_file);
    ADD_FAILURE() << "a group-readable file was read";
  } catch (const FileRefused& e) {
    EXPECT_EQ(e.reason(), FileRefused::Reason::open_to_others);
    EXPECT_EQ(e.detail(), "0440");
    EXPECT_EQ(e.reason_text(), "文件的权限是 0440，同组或其他用户也能访问，没有读它");
  }
  fs::permissions(file, fs::perms::owner_read);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);  // the tests run as root
  try {
    read_regular_file(file, private_file);
    ADD_FAILURE() << "another user's file was read";
  } catch (const FileRefused& e) {
    EXPECT_EQ(e.reason(), FileRefused::Reason::not_ours);
  }
}

TEST(Files, SizesAreWrittenForPeople) {
  EXPECT_EQ(size_text(16 * 1024 * 1024), "16 MB");
  EXPECT_EQ(size_text(64 * 1024), "64 KB");
  EXPECT_EQ(size_text(1536), "1536 字节");
  EXPECT_EQ(size_text(0), "0 字节");
}

}  // namespace
}  // namespace qox::support

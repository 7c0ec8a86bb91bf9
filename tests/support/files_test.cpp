/*
 * Checks reading and writing whole files against a real temporary folder: plain writes, atomic
 * replacement, permissions, error texts, and reads limited to regular files under a size cap.
 * Tests of atomic writes count the folder's entries afterwards, so a temporary file left beside
 * the target shows up as a second entry. Failure cases run from tables whose calls must throw, and
 * the exception's fields are compared as well as its text. The tests share no files, since each
 * makes its own folder.
 */
#include "agent/support/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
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
// read, and nothing else makes the reader wait (a FIFO without a writer would block a plain open).
TEST(Files, RegularFileReadingRefusesWhatIsNoFileOrTooLargeWithoutWaiting) {
  testing::TempDir dir;
  const fs::path at_cap = dir.path() / "at_cap.json";
  // The cap is inclusive: 16 bytes are read with a cap of 16, while the 17 bytes of over_cap below
  // are refused.
  write_file(at_cap, std::string(16, 'x'));
  EXPECT_EQ(read_regular_file(at_cap, 16), std::string(16, 'x'));
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(read_regular_file(dir.path() / "empty", 16), "");

  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The link is expected to be reported as a device, so the kind describes the link's target and
  // not the link.
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_directory(dir.path() / "folder");
  write_file(dir.path() / "over_cap", std::string(17, 'x'));
  using Reason = FileRefused::Reason;
  using Kind = FileRefused::Kind;
  // Each name is also the file name looked up in the folder, so it must match what was created
  // above. Nothing creates "missing", hence its kind is other.
  const struct Case {
    const char* name;
    Reason reason;
    Kind kind;
  } cases[] = {
      {"fifo", Reason::not_regular, Kind::pipe},     {"zero", Reason::not_regular, Kind::device},
      {"folder", Reason::not_regular, Kind::folder}, {"over_cap", Reason::too_large, Kind::regular},
      {"missing", Reason::missing, Kind::other},
  };
  for (const Case& c : cases) {
    try {
      read_regular_file(dir.path() / c.name, 16);
      ADD_FAILURE() << c.name << ": read";
    } catch (const FileRefused& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the path.
      EXPECT_EQ(std::string(e.what()).rfind((dir.path() / c.name).string() + ": ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace qox::support

// What adb prints, read without adb: the decoding every command's output goes through, the small
// parsers of the phone's answers, a streamed UI dump split from the dumper's own words, and the
// process adb against a stand-in program.
#include "agent/adb/adb_output.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/adb/adb.hpp"
#include "agent/adb/fake_adb.hpp"
#include "agent/support/process.hpp"
#include "test_support.hpp"

namespace qox::adb {
namespace {

// ---------------------------------------------------------------------------------------------
// decode_text, split_lines

TEST(DecodeText, LineEndsAndBadBytesAsAReaderSeesThem) {
  // CR LF counts as one break and a lone CR as another, so "b\r\r\nc" gives b, an empty line and
  // c. The last CR becomes a line end too and is then trimmed. 0xE9 opens a three-byte UTF-8
  // sequence that never comes, which yields a single U+FFFD.
  const struct {
    const char* name;
    std::string raw;
    std::string text;
  } cases[] = {
      {"CRLF and the CR CR LF some phones send", "a\r\nb\r\r\nc\r", "a\nb\n\nc"},
      {"blanks and a final line end trimmed", "  Physical size: 1080x2400 \n", "Physical size: 1080x2400"},
      {"an invalid byte becomes U+FFFD", "Caf\xE9", "Caf\uFFFD"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.raw), c.text) << c.name;
}

TEST(SplitLines, EveryLineBreakPythonKnowsAndNoEmptyLastLine) {
  // CR LF is a single break, or an empty line would stand between a and b, and the final LF closes
  // e instead of opening a sixth line. The result holds views, so the text split has to outlive
  // them; a literal does.
  const std::vector<std::string_view> lines = split_lines("a\r\nb\rc\nd\u2028e\n");
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "b", "c", "d", "e"}));
}

// ---------------------------------------------------------------------------------------------
// wm size

TEST(ParseWmSize, PhysicalAndOverride) {
  const struct {
    const char* name;
    std::string text;
    // Both numbers must be usable for a size to exist: 0x2400 gives nothing although its height is
    // good, and 99999999999, above the int limit of 2147483647, gives nothing rather than a
    // wrapped width. An override is reported beside the physical size and does not replace it.
    std::optional<std::pair<int, int>> physical;
    std::optional<std::pair<int, int>> override_size;
  } cases[] = {
      {"physical only", "Physical size: 1080x2400", std::pair{1080, 2400}, std::nullopt},
      {"with an override", "Physical size: 1440x3200\nOverride size: 1080x2400", std::pair{1440, 3200},
       std::pair{1080, 2400}},
      {"a zero is no size", "Physical size: 0x2400", std::nullopt, std::nullopt},
      {"too large for an int", "Physical size: 99999999999x2400", std::nullopt, std::nullopt},
      {"garbage", "wm: not found", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ScreenSizes sizes = parse_wm_size(c.text);
    EXPECT_EQ(sizes.physical, c.physical) << c.name;
    EXPECT_EQ(sizes.override_size, c.override_size) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// A UI dump streamed back by one command

TEST(SplitStreamedDump, TheDumpersWordsAndTheDocumentApart) {
  const std::string xml =
      "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\"></hierarchy>";
  const struct {
    const char* name;
    std::string raw;
    std::string message;
    // Inside the table's initialisers, xml still means the whole document declared above, not this
    // member.
    std::string xml;
  } cases[] = {
      {"a dump", "UI hierchary dumped to: /sdcard/__qox_ui.xml\n" + xml + "\n",
       "UI hierchary dumped to: /sdcard/__qox_ui.xml", xml},
      {"CRLF from an old adb, no final line end", "UI hierarchy dumped to: /sdcard/x.xml\r\n" + xml,
       "UI hierarchy dumped to: /sdcard/x.xml", xml},
      {"a dump without the declaration", "<hierarchy rotation=\"0\"/>", "", "<hierarchy rotation=\"0\"/>"},
      {"the dumper failed", "ERROR: could not get idle state.\n", "ERROR: could not get idle state.", ""},
      {"adb could not run it", "", "", ""},
  };
  for (const auto& c : cases) {
    // The document starts at its declaration or, without one, at the root element; what stands
    // before it is the message, and line ends around both are dropped. A failed dump is told by an
    // empty xml, with the dumper's reason in message.
    const StreamedDump dump = split_streamed_dump(c.raw);
    EXPECT_EQ(dump.message, c.message) << c.name;
    EXPECT_EQ(dump.xml, c.xml) << c.name;
  }
}

TEST(LooksLikePng, OnlyThePngSignature) {
  // The explicit length is needed because the literal holds zero bytes: built from the pointer
  // alone, the string would stop after the eight signature bytes.
  EXPECT_TRUE(looks_like_png(std::string("\x89PNG\r\n\x1a\n\0\0", 10)));
  EXPECT_FALSE(looks_like_png("\x89PNG\n\x1a\n"));  // a PNG whose line ends a pty turned into CR LF, undone
  EXPECT_FALSE(looks_like_png("error: closed"));
}

// ---------------------------------------------------------------------------------------------
// pm list packages, enabled input methods

using Names = std::set<std::string>;

// Expected values are sets, so neither the order of the output nor a name printed twice affects a
// comparison.
struct SetCase {
  const char* name;
  std::string text;
  Names expected;
};

// The prefix has to match exactly, in lower case and singular, once the blanks around the line are
// gone.
const SetCase PACKAGE_CASES[] = {
    {"one line", "package:com.example.app", {"com.example.app"}},
    {"CRLF, blanks, indentation and duplicates",
     "package:com.shizhuang.duapp\r\n\r\n  package:com.android.adbkeyboard  "
     "\r\npackage:com.shizhuang.duapp\r\n",
     {"com.shizhuang.duapp", "com.android.adbkeyboard"}},
    {"lines that are not package lines",
     "WARNING: linker: something\nPackage:com.upper.case\npackages:com.plural\npackage:com.real",
     {"com.real"}},
    {"empty output", "", {}},
};

TEST(ParsePackages, Table) {
  for (const auto& c : PACKAGE_CASES) {
    EXPECT_EQ(parse_packages(c.text), c.expected) << c.name;
  }
}

// Only the colon separates ids. The word null, printed by Android for a setting that was never
// set, comes through as an id like another, so an unset setting does not give an empty set.
const SetCase IME_CASES[] = {
    {"two ids", "com.a/.A:com.b/.B", {"com.a/.A", "com.b/.B"}},
    {"blanks around pieces and a CRLF end", "  com.a/.A : com.b/.B \r\n", {"com.a/.A", "com.b/.B"}},
    {"empty pieces dropped", "::com.a/.A::", {"com.a/.A"}},
    {"subtype codes stay part of the id",
     "com.android.adbkeyboard/.AdbIME;12345:com.b/.B",
     {"com.android.adbkeyboard/.AdbIME;12345", "com.b/.B"}},
    {"unset setting", "null\n", {"null"}},
    {"empty output", "", {}},
};

TEST(ParseEnabledImes, Table) {
  for (const auto& c : IME_CASES) {
    EXPECT_EQ(parse_enabled_imes(c.text), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The process adb

TEST(ProcessAdb, SerialTimeLimitAndCancel) {
  testing::TempDir dir;
  const auto adb = dir.path() / "adb";
  // The script drops "-s SERIAL", then echoes the remaining words with a CR LF, warns on standard
  // error and exits with 3. Its sleep uses exec, so the process started is the sleep itself; as a
  // child of the shell it could outlive a kill and keep the output pipes open.
  qox::testing::write_executable(adb,
                                 "#!/bin/sh\nif [ \"$1\" = -s ]; then shift 2; fi\n"
                                 "case \"$1\" in sleep) exec sleep 600 ;; esac\n"
                                 "printf '%s\\r\\n' \"$*\"; printf 'warn\\n' >&2; exit 3\n");
  const auto process = process_adb(adb.string());

  // A failing exit status comes back in the result and is not thrown.
  const CommandResult plain = process->run("R58", Command({"shell", "echo", "hi"}, 30));
  EXPECT_EQ(plain.exit_code, 3);
  EXPECT_EQ(plain.stdout_text, "shell echo hi");
  EXPECT_EQ(plain.stderr_text, "warn");
  EXPECT_EQ(join_words(process->command_line("R58", {"devices"})), adb.string() + " -s R58 devices");
  EXPECT_EQ(join_words(process->command_line("", {"devices"})), adb.string() + " devices");

  // The limit may be a fraction of a second. Running into it is also reported in the result, with
  // -1 in place of an exit status and the reason as the error text.
  const CommandResult slow = process->run("", Command({"sleep"}, 0.3));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  EXPECT_EQ(slow.stderr_text, "Timed out after 0.3s");

  // A stop cuts a running command at once: without it this one would run into its limit.
  Command cut({"sleep"}, 600);
  int asked = 0;
  // The first two polls answer false and the third true, so asking only once would not be enough
  // to stop the command.
  cut.cancel = [&] { return ++asked > 2; };
  // Unlike a timeout, a cancel is thrown. The second command has no cancel of its own and would
  // end quickly by itself, so its exception can only come from the condition with_cancel adds.
  EXPECT_THROW(process->run("", cut), Cancelled);
  EXPECT_THROW(with_cancel(process, [] { return true; })->run("", Command({"shell", "echo"}, 30)), Cancelled);
}

TEST(FakeAdb, AnswersByTextAndRecordsEveryCommand) {
  FakeAdb fake;
  fake.answer("wm size", "Physical size: 720x1600");
  fake.on("exec-out", [](const std::string&, const Command& command) {
    CommandResult result;
    // On the command raw_stdout is a flag asking for undecoded output; on the result it holds the
    // bytes.
    result.raw_stdout = command.raw_stdout ? "bytes" : "";
    return result;
  });
  EXPECT_EQ(fake.run("S1", Command({"shell", "wm", "size"}, 30)).stdout_text, "Physical size: 720x1600");
  Command raw({"exec-out", "screencap", "-p"}, 30);
  raw.raw_stdout = true;
  EXPECT_EQ(fake.run("S1", raw).raw_stdout, "bytes");
  // No answer was registered for this command, and it still succeeds; it is recorded below without
  // "-s" because its serial is empty.
  EXPECT_EQ(fake.run("", Command({"devices"}, 30)).exit_code, 0);
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"adb -s S1 shell wm size",
                                                    "adb -s S1 exec-out screencap -p", "adb devices"}));
}

}  // namespace
}  // namespace qox::adb

// Tests of the shared helpers: UTF-8, white space, shell words, JSON strings,
// the home folder, parent folders and the mount-point test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "brenvo_base/json.h"
#include "brenvo_base/paths.h"
#include "brenvo_base/text.h"

namespace brenvo {
namespace {

// Runs the word through /bin/sh and returns what printf writes. The word goes into the command
// line as it stands, so it must already be quoted as a single shell word. The format '%s' adds no
// line feed, so the result can be compared byte for byte.
std::string sh_echo(const std::string& word) {
  std::string command = "printf '%s' " + word;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// Each bad byte gets its own U+FFFD, not each bad sequence: the encoded surrogate ED A0 80 becomes
// three, and the cut-short E2 82 two. In a new row, the character right after a hex escape must
// not be a hex digit, or the compiler takes it into the escape; hence the "z" in "a\x80z".
TEST(Utf8, TellsWellFormedTextFromEveryKindOfBadByte) {
  static const struct {
    const char* name;
    std::string bytes;
    bool valid;
    const char* replaced;  // each bad byte as U+FFFD
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii", "plain text, more than eight bytes", true, "plain text, more than eight bytes"},
      {"two to four bytes", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short at the end", "ok \xE2\x82", false, "ok \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bad byte after eight ASCII", "12345678\xFF", false, "12345678\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
    EXPECT_EQ(valid_utf8(c.bytes), c.replaced);
  }
}

TEST(Utf8, DecodesAndEncodesEachLength) {
  // These encode to 1, 2, 3, 4 and 4 bytes; the last is the highest code point there is.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, cp);
    char32_t decoded = 0;
    // The returned length must equal the whole text, so a decoder that stopped early would fail
    // here even if it set a code point.
    EXPECT_EQ(utf8_sequence(text, 0, decoded), text.size());
    EXPECT_EQ(decoded, cp);
  }
}

TEST(Trim, DropsWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim(" \t\n a b \r\n\v\f"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("x"), "x");
}

// Inside single quotes the shell gives no character a special meaning, but a single quote can't
// appear there. So O'Brien closes the quotes, adds "'" in double quotes and opens them again.
// Words made only of harmless characters stay bare.
TEST(ShellQuote, GivesOneShellWordThatReadsBackUnchanged) {
  static const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"/Users/ann/.brenvo/remote", "/Users/ann/.brenvo/remote"},
      {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
      {"/Users/Ann Lee/.brenvo/remote", "'/Users/Ann Lee/.brenvo/remote'"},
      {"/Users/O'Brien/.brenvo/remote", "'/Users/O'\"'\"'Brien/.brenvo/remote'"},
      {"''", "''\"'\"''\"'\"''"},
      {"$HOME `id` \"x\" \\ * ? ; & | ~", "'$HOME `id` \"x\" \\ * ? ; & | ~'"},
      {"tab\there\nnew line", "'tab\there\nnew line'"},
      {"Zoë", "'Zoë'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.text), c.quoted) << c.text;
    // The literal above pins the spelling; this checks that a real shell reads it back as the same
    // text.
    EXPECT_EQ(sh_echo(shell_quote(c.text)), c.text) << "through /bin/sh: " << c.text;
  }
}

// U+1F600 lies 0xF600 past 0x10000, which gives the pair D800+3D and DC00+200. The bad byte FF
// becomes DC00+FF = DCFF, a lone surrogate that no well-formed UTF-8 text can produce.
TEST(JsonString, EscapesAllButPrintableAsciiAndKeepsBadBytesApart) {
  static const struct {
    std::string text;
    const char* literal;
  } cases[] = {
      {"plain/path.txt", "\"plain/path.txt\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t\x01\x7F", "\"\\b\\f\\n\\r\\t\\u0001\\u007f\""},
      {"\xC3\xA9", "\"\\u00e9\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {"a\xFFz", "\"a\\udcffz\""},  // not UTF-8: a lone low surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.literal);
  }
}

TEST(ParentOf, NamesTheFolderAbove) {
  static const struct {
    const char* path;
    const char* parent;
  } cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"a/b", "a"}, {"name", "."}};
  for (const auto& c : cases) EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
}

TEST(HomeDir, IsHomeWhenSetAndTheAccountsHomeOtherwise) {
  const char* saved = std::getenv("HOME");
  // Copied before the first change, since unsetenv and setenv may invalidate the pointer from
  // getenv.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("HOME");
  std::string account = home_dir();
  EXPECT_FALSE(account.empty());
  ::setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), account) << "an empty HOME names no folder";
  ::setenv("HOME", "/home/some one", 1);
  EXPECT_EQ(home_dir(), "/home/some one");
  // HOME belongs to the whole process, so it is put back for later tests, and an unset HOME stays
  // distinct from an empty one.
  if (old) {
    ::setenv("HOME", old->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(MountPoint, TellsPlainFoldersFromMountPoints) {
  std::string temp = std::filesystem::temp_directory_path().string();
  EXPECT_FALSE(is_mount_point(temp + "/brenvo-no-such-folder"));
  EXPECT_TRUE(is_mount_point("/proc"));
  // The root is its own parent, so comparing its device with its parent's shows no difference; it
  // must count all the same.
  EXPECT_TRUE(is_mount_point("/"));
  EXPECT_FALSE(is_mount_point("/proc/self/status"));  // a file, whatever its device
  EXPECT_FALSE(is_mount_point("/proc/self/fd"));      // a folder on its parent's device
}

}  // namespace
}  // namespace brenvo

/*
 * Checks the ordered table of synced paths and the JSON text it is saved as, without an engine or
 * files. States are built with state_of(), written by encode_state(), and read back by
 * decode_state() from whole text or by a StateReader fed in pieces. Damage has two grades: text
 * that is not one well-formed JSON object gives no state at all, while a well-formed member with
 * unusable contents is left out and its neighbours stay. The last tests put the table itself
 * through replacing, erasing and compaction.
 */
#include "brenvo_sync/sync_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brenvo_sync/state_codec.h"

namespace brenvo {
namespace {

using Entries = std::vector<std::pair<std::string, StateEntry>>;

// Flattens a state into a list that keeps its order. The paths are copied because the list
// outlives the state, as in decoded(), where the state is a local.
Entries entries_of(const SyncState& state) {
  Entries out;
  state.for_each([&](std::string_view path, const StateEntry& entry) {
    out.emplace_back(std::string(path), entry);
  });
  return out;
}

// Inserts in list order, which becomes the order of the state. A path listed twice would keep its
// first place and take the later values.
SyncState state_of(const Entries& entries) {
  SyncState state;
  for (const auto& [path, entry] : entries) state.set(path, entry);
  return state;
}

// Returns a value, so it cannot use ASSERT, which needs a void function. Text that fails to decode
// is reported here and gives an empty list, so the caller's comparison goes on without touching an
// empty optional.
Entries decoded(std::string_view text) {
  std::optional<SyncState> state = decode_state(text);
  EXPECT_TRUE(state.has_value()) << text;
  return state ? entries_of(*state) : Entries{};
}

// Four different numbers, so a mix-up of the local and remote pairs, or of the two numbers within
// a pair, shows in any comparison.
const StateEntry kEntry{{1, 2}, {3, 4}};

TEST(EncodeState, WritesOneLineWithFixedSeparators) {
  // Covers a negative number and the largest signed 64-bit value, both of which must be written as
  // plain integers without rounding or an exponent.
  SyncState state = state_of({{"a/b.txt", {{1700000000123456789, 42}, {1700000001000000000, 43}}},
                              {"c", {{-5, 0}, {0, 9223372036854775807}}}});
  EXPECT_EQ(encode_state(state),
            "{\"a/b.txt\": {\"local\": [1700000000123456789, 42], \"remote\": "
            "[1700000001000000000, 43]}, \"c\": {\"local\": [-5, 0], \"remote\": [0, "
            "9223372036854775807]}}");
  EXPECT_EQ(encode_state(SyncState{}), "{}");
}

TEST(EncodeState, EscapesEveryCharacterOutsidePrintableAscii) {
  static const struct {
    // The last rows look like UTF-8 but are not: a lead byte without its follower, a character cut
    // short, an encoded surrogate, and an overlong form of "/". Each must be kept as raw bytes,
    // because reading them as characters would bring back a different file name.
    const char* path;
    const char* json;
  } cases[] = {
      {"plain/path name.txt", "\"plain/path name.txt\""},
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"del\x7f", "\"del\\u007f\""},
      {"caf\xc3\xa9", "\"caf\\u00e9\""},
      {"\xe2\x82\xac\xef\xbf\xbf", "\"\\u20ac\\uffff\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
      // Bytes that are not UTF-8 travel one by one as lone low surrogates.
      {"bad\xff", "\"bad\\udcff\""},
      {"\xc3(", "\"\\udcc3(\""},
      {"\xe2\x82", "\"\\udce2\\udc82\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string text = encode_state(state_of({{c.path, kEntry}}));
    std::string expected = std::string("{") + c.json + ": {\"local\": [1, 2], \"remote\": [3, 4]}}";
    EXPECT_EQ(text, expected);
    // Holds whether char is signed or not: a byte of 0x80 or more is either negative or above
    // 0x7f, and fails both ways.
    for (char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "not printable ASCII";
    EXPECT_EQ(decoded(text), (Entries{{c.path, kEntry}})) << "the same bytes come back";
  }
}

TEST(DecodeState, KeepsExactIntegersAndFileOrder) {
  // 2^53 + 1 is the first positive integer a double cannot hold; it would come back as 2^53. A
  // decoder that goes through floating point fails here.
  const int64_t above_double = (int64_t{1} << 53) + 1;
  // The names are not in alphabetical order, so a decoder that sorts them fails the comparison.
  Entries entries = {
      {"z", {{above_double, 1}, {-above_double, 2}}},
      {"a", {{std::numeric_limits<int64_t>::min(), 0}, {std::numeric_limits<int64_t>::max(), 7}}},
      {"m", {{-1, 0}, {0, 0}}},
  };
  EXPECT_EQ(decoded(encode_state(state_of(entries))), entries);
}

TEST(DecodeState, AcceptsAnyValidSpellingOfTheSameState) {
  // The spellings differ in white space, in an escaped slash, in upper-case hex digits, in raw
  // against escaped characters, and in the order of "local" and "remote". The third also has an
  // unknown member, "note", which has to be skipped with all that is nested in it.
  static const char* const texts[] = {
      "{\"a/\\u00e9\": {\"local\": [1, 2], \"remote\": [3, 4]}}",
      " \t\r\n{\n  \"a\\/\\u00E9\" :\n {\"remote\":[3,4],\"local\":[1,2]}\t}\n ",
      "{\"a/\xc3\xa9\":{\"local\":[1,2],\"remote\":[3,4],\"note\":{\"x\":[null,true,1.5e3]}}}",
      "{\"a/\\u00e9\": {\"local\": [ 1 , 2 ], \"remote\": [ 3 , 4 ] } }",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decoded(text), (Entries{{"a/\xc3\xa9", kEntry}}));
  }
}

TEST(DecodeState, RejectsTextThatIsNotAJsonObject) {
  // A syntax error inside one entry still costs the whole text: 01 is not a JSON number, so
  // nothing is kept, whereas 1.5 is one and in the next test costs only its own entry. The last
  // five rows are valid JSON, but no object.
  static const char* const texts[] = {
      "",
      "{",
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}",
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}} x",
      "{\"a\": {\"local\": [01, 2], \"remote\": [3, 4]}}",
      "{'a': {}}",
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4],}}",
      "{\"tab\tin name\": {\"local\": [1, 2], \"remote\": [3, 4]}}",
      "{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}}\xff",
      "{\"caf\xc3\": {\"local\": [1, 2], \"remote\": [3, 4]}}",
      "[]",
      "[{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}}]",
      "null",
      "42",
      "\"text\"",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_state(text).has_value());
  }
}

TEST(DecodeState, LeavesOutDamagedEntriesAndKeepsTheRest) {
  static const char* const damaged[] = {
      "\"x\": null",
      "\"x\": [1, 2]",
      "\"x\": {\"local\": [1, 2]}",
      "\"x\": {\"remote\": [3, 4]}",
      "\"x\": {\"local\": [1], \"remote\": [3, 4]}",
      "\"x\": {\"local\": [1, 2, 3], \"remote\": [3, 4]}",
      "\"x\": {\"local\": [1.5, 2], \"remote\": [3, 4]}",
      "\"x\": {\"local\": [1, 2e0], \"remote\": [3, 4]}",
      "\"x\": {\"local\": [\"1\", 2], \"remote\": [3, 4]}",
      "\"x\": {\"local\": [1, 2], \"remote\": null}",
      "\"x\": {\"local\": [9223372036854775808, 2], \"remote\": [3, 4]}",
      "\"x\": {\"local\": {\"0\": 1, \"1\": 2}, \"remote\": [3, 4]}",
      "\"\\ud800x\": {\"local\": [1, 2], \"remote\": [3, 4]}",
  };
  for (const char* member : damaged) {
    SCOPED_TRACE(member);
    // The damaged member sits between two good ones, so the decoder has to find its exact end to
    // pick up "after".
    std::string text = std::string("{\"before\": {\"local\": [1, 2], \"remote\": [3, 4]}, ") +
                       member + ", \"after\": {\"local\": [1, 2], \"remote\": [3, 4]}}";
    EXPECT_EQ(decoded(text), (Entries{{"before", kEntry}, {"after", kEntry}}));
  }
}

TEST(StateReader, GivesTheWholeTextsAnswerForPiecesOfEverySize) {
  const std::string escaped = encode_state(state_of({{"quote\"back\\slash", kEntry},
                                                     {"\xf0\x9f\x98\x80 smile", {{5, 6}, {7, 8}}},
                                                     {"bad\xff", kEntry},
                                                     {"caf\xc3\xa9/\b\t", kEntry}}));
  // Two rows are aimed at skipping values: one has brackets and a comma inside a string, where
  // they must not count, and one closes "[" with "}", which a mere count of brackets would let
  // through.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {escaped, true},
      {"{}", true},
      {" \t{ }\n", true},
      {"{\"\\ud83d\\ude00\": {\"local\": [1, 2], \"remote\": [3, 4]}}", true},
      {"{\"\\ud83d x\": {\"local\": [1, 2], \"remote\": [3, 4]}, \"y\": {\"local\": [1, 2], "
       "\"remote\": [3, 4]}}",
       true},
      {" \t\r\n{\n  \"a\\/\\u00E9\" :\n {\"remote\":[3,4],\"local\":[1,2]}\t}\n ", true},
      {"{\"a/\xc3\xa9\":{\"local\":[1,2],\"remote\":[3,4],\"note\":{\"x\":[null,\"}],\",1.5e3]}}}",
       true},
      {"{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]}", false},
      {"{\"a\": {\"local\": [1, 2], \"remote\": [3, 4]},}", false},
      {"{,}", false},
      {"{\"a\": [1}, \"b\": 2]}", false},
      {"[]", false},
      {"{}\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<SyncState> whole = decode_state(c.text);
    ASSERT_EQ(whole.has_value(), c.valid);
    // Size 1 cuts between all bytes, and so inside escapes, surrogate pairs, UTF-8 characters and
    // numbers. The largest size feeds the text in one go.
    for (size_t piece = 1; piece <= c.text.size(); ++piece) {
      StateReader reader;
      for (size_t at = 0; at < c.text.size(); at += piece)
        reader.feed(std::string_view(c.text).substr(at, piece));
      std::optional<SyncState> read = reader.finish();
      ASSERT_EQ(read.has_value(), c.valid) << "pieces of " << piece << " bytes";
      if (read) {
        EXPECT_EQ(entries_of(*read), entries_of(*whole)) << "pieces of " << piece << " bytes";
      }
    }
  }
}

TEST(StateReader, StopsAtTheFirstByteThatNoStateHolds) {
  const std::string entry = "{\"local\": [1, 2], \"remote\": [3, 4]}";
  const struct {
    // A std::string with its own length, because several rows hold a zero byte, which would end a
    // C string.
    std::string text;
    bool damaged;  // else only cut short: a later piece may still make it whole
  } cases[] = {
      {"x", true},
      {std::string(1, '\0'), true},
      {"{\"a\": " + entry + "} x", true},
      {"{\"a\": " + entry + "}" + std::string(1, '\0'), true},
      {"{\"a\": " + entry + std::string(1, '\0'), true},
      {"{\"a\": {\"local\": [1, x", true},
      {"{\"a\": " + entry + ", \"b\": nul!", true},
      {"{\"a" + std::string(1, '\0'), true},
      {"{\"a\\q", true},
      {"{\"a\": " + entry + ", \"b\": {\"local\": [1, 2], \"rem", false},
      {"{\"a\": tr", false},
      {"{\"\\ud83d", false},
      {"{\"a\\u00", false},
      {"{\"a\": {\"local\": [1", false},
      {"{\"a\": {\"local\": [-", false},
      {"{\"a\": {\"local\": [1.", false},
      {"{\"a\": {\"x\": [1e", false},
      {" \n{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StateReader reader;
    reader.feed(c.text);
    // failed() must be set by feed() itself, so that a caller can stop reading at once. After "[1,
    // x" nothing can repair the text, but after "[1" a piece such as ", 2]" may still follow.
    // finish() gives no state in either case.
    EXPECT_EQ(reader.failed(), c.damaged);
    EXPECT_FALSE(reader.finish().has_value());
  }
}

TEST(StateReader, GivesUpOnAMemberLongerThanAnyStateHoldsAfterReadingLittleOfIt) {
  // 128 MiB of one unterminated name: neither held whole nor read to its end.
  const std::string piece(256 * 1024, 'a');
  StateReader reader;
  reader.feed("{\"");
  size_t fed = 0;
  // The second condition only bounds the test if the reader never gives up.
  while (!reader.failed() && fed < 128 * 1024 * 1024) {
    reader.feed(piece);
    fed += piece.size();
  }
  EXPECT_TRUE(reader.failed());
  // At most 4 MiB, or 16 pieces, may go in before the reader gives up. With the name of 64 KiB
  // below, this fixes the range in which its limit may lie.
  EXPECT_LE(fed, size_t{4} << 20);
  EXPECT_FALSE(reader.finish().has_value());

  // A name of 64 KiB, longer than any path a system allows, still loads.
  const std::string name(64 * 1024, 'n');
  const std::string text = "{\"" + name + "\": {\"local\": [1, 2], \"remote\": [3, 4]}}";
  StateReader long_name;
  // The name is spread over many pieces, so the reader has to join them, and its limit must still
  // let the total length through.
  for (size_t at = 0; at < text.size(); at += 1000)
    long_name.feed(std::string_view(text).substr(at, 1000));
  std::optional<SyncState> state = long_name.finish();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(entries_of(*state), (Entries{{name, kEntry}}));
}

TEST(SyncState, KeepsInsertionOrderAcrossReplaceAndErase) {
  SyncState state;
  for (const char* path : {"c", "a", "b"}) state.set(path, kEntry);
  // Replacing keeps "c" in first place with its new values. "a", erased and set again, goes behind
  // "b", and the second erase() returns false because the path is already gone.
  state.set("c", {{9, 9}, {9, 9}});
  EXPECT_TRUE(state.erase("a"));
  EXPECT_FALSE(state.erase("a"));
  state.set("a", kEntry);
  EXPECT_EQ(entries_of(state), (Entries{{"c", {{9, 9}, {9, 9}}}, {"b", kEntry}, {"a", kEntry}}));
  EXPECT_EQ(state.size(), 3u);
  ASSERT_NE(state.find("b"), nullptr);
  EXPECT_EQ(*state.find("b"), kEntry);
  EXPECT_EQ(state.find("nothing"), nullptr);
}

TEST(SyncState, StaysConsistentThroughManyErasesAndCompaction) {
  // Enough churn to grow, rebuild and compact the table several times.
  SyncState state;
  Entries expected;
  // Each round adds 3000 paths and erases the 2400 whose number is not a multiple of 5, so 600
  // stay per round and 2400 in the end. Later rounds insert into a table that has already been
  // compacted.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3000; ++i)
      state.set("p" + std::to_string(round) + "/" + std::to_string(i), kEntry);
    for (int i = 0; i < 3000; ++i)
      if (i % 5 != 0) state.erase("p" + std::to_string(round) + "/" + std::to_string(i));
    state.compact();
  }
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 3000; i += 5)
      expected.emplace_back("p" + std::to_string(round) + "/" + std::to_string(i), kEntry);
  // Order has to survive as well: round by round, and by rising number within a round.
  EXPECT_EQ(entries_of(state), expected);
  EXPECT_EQ(state.size(), expected.size());
  // The list above comes from walking the table; this checks that lookup by path still reaches
  // each entry after entries have moved.
  for (const auto& [path, entry] : expected) EXPECT_NE(state.find(path), nullptr) << path;
  // Erased in the first round, this path must not reappear through the later growth and
  // compaction.
  EXPECT_EQ(state.find("p0/1"), nullptr);
}

}  // namespace
}  // namespace brenvo

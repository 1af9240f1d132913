/*
 * Writes text as a JSON literal by turns: `json_plain_run_end` finds how far the bytes can be
 * copied unchanged, then `append_json_string` copies them and escapes the one character that ended
 * the run. It goes on behind that character until the text is used up.
 */
#include "brenvo_base/json.h"

#include <cstdint>
#include <cstring>

#include "brenvo_base/text.h"

namespace brenvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {
      '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
      kHex[unit & 15]};
  out.append(buf, 6);
}

}  // namespace

size_t json_plain_run_end(std::string_view text, size_t pos, bool ascii_only) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  // XOR with a repeated character turns each match into a zero byte, which this test finds. A
  // borrow can mark a wrong byte only above a real match, so whether the result is zero is still
  // exact.
  auto has_zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
    uint64_t high = ascii_only ? (word & kHighs) | has_zero_byte(word ^ (kOnes * 0x7F)) : 0;
    // This tells that one of the eight bytes ends the run, not which; the loop below finds it, and
    // also handles a tail under eight bytes.
    if (has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) | control | high)
      break;
  }
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || (ascii_only && c >= 0x7F)) break;
    ++pos;
  }
  return pos;
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t run = json_plain_run_end(text, i, true);
    out.append(text.data() + i, run - i);
    if ((i = run) == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          append_u_escape(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t length = utf8_sequence(text, i, cp);
    if (length == 0) {
      append_u_escape(out, 0xDC00 + c);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += length;
  }
  out.push_back('"');
}

}  // namespace brenvo

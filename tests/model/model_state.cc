/*
 * Reads saved sync state, a JSON object that maps string keys to records holding a local and a
 * remote signature, each written as a two-number array. A load reads the whole file and hands the
 * text to a recursive-descent parser made for that one call. The parser's methods share a single
 * cursor that only moves forward, so they must run in the order of the grammar. A mismatch at any
 * level travels up as nullopt, and no partly filled result reaches the caller.
 */
#include "tests/model/model_state.h"

#include <cctype>

#include "tests/model/model_support.h"

namespace brenvo::model {
namespace {

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser; parsed strings are copies.
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<StateFile> state() {
    StateFile out;
    if (!consume('{')) return std::nullopt;
    // The empty object needs its own exit because the loop below demands an entry, which also
    // makes a trailing comma an error.
    if (consume('}')) return finished(out);
    do {
      std::optional<std::string> key = string();
      if (!key || !consume(':')) return std::nullopt;
      std::optional<StateRecord> record = entry();
      if (!record) return std::nullopt;
      out[*key] = *record;
    } while (consume(','));
    if (!consume('}')) return std::nullopt;
    return finished(out);
  }

 private:
  std::optional<StateFile> finished(StateFile& out) {
    space();
    // Anything but whitespace after the closing brace rejects the whole text.
    if (pos_ != text_.size()) return std::nullopt;
    return std::move(out);
  }

  void space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Skips whitespace even when the character does not match, but leaves the mismatching character
  // for the next attempt.
  bool consume(char c) {
    space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<StateRecord> entry() {
    StateRecord record;
    bool local = false, remote = false;
    if (!consume('{')) return std::nullopt;
    do {
      std::optional<std::string> key = string();
      if (!key || !consume(':')) return std::nullopt;
      std::optional<Sig> sig = signature();
      if (!sig) return std::nullopt;
      // The comma operator puts both assignments under the if. Other keys are dropped, though
      // their value must still be a valid signature.
      if (*key == "local") record.local = *sig, local = true;
      if (*key == "remote") record.remote = *sig, remote = true;
    } while (consume(','));
    if (!consume('}') || !local || !remote) return std::nullopt;
    return record;
  }

  std::optional<Sig> signature() {
    Sig sig;
    std::optional<int64_t> a, b;
    // Short-circuiting keeps the reads in text order: [5,7] gives mtime_ns 5 and size 7.
    if (!consume('[') || !(a = integer()) || !consume(',') || !(b = integer()) || !consume(']'))
      return std::nullopt;
    sig.mtime_ns = *a;
    sig.size = *b;
    return sig;
  }

  std::optional<int64_t> integer() {
    space();
    bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    size_t start = pos_;
    __int128 value = 0;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_++] - '0');
      // Checked after each digit, so the 128-bit accumulator cannot overflow however long the
      // number is.
      if (value > (static_cast<__int128>(1) << 64)) return std::nullopt;
    }
    // No digits were read, as with an empty field or a lone minus sign.
    if (pos_ == start) return std::nullopt;
    return static_cast<int64_t>(negative ? -value : value);
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // For example, 0xE9 becomes the bytes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<uint32_t> hex4() {
    // All four digits must be present before any is read, which keeps the indexing in bounds.
    if (pos_ + 4 > text_.size()) return std::nullopt;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : c >= 'a' && c <= 'f'                      ? c - 'a' + 10
                  : c >= 'A' && c <= 'F'                      ? c - 'A' + 10
                                                              : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
  }

  std::optional<std::string> string() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<uint32_t> unit = hex4();
          if (!unit) return std::nullopt;
          uint32_t cp = *unit;
          // The six characters are a backslash, the u and four hex digits of the second half of a
          // surrogate pair.
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            pos_ += 2;
            std::optional<uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            // A byte of a name that is not valid UTF-8, carried as a lone surrogate.
            out += static_cast<char>(cp - 0xDC00);
            break;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<StateFile> parse_state(std::string_view text) { return Parser(text).state(); }

// An unreadable file and malformed content both give nullopt, so callers cannot tell them apart.
std::optional<StateFile> load_state_file(const std::string& path) {
  std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  return parse_state(*text);
}

}  // namespace brenvo::model

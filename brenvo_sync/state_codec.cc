// The state file's JSON form: a writer of the one form the engine writes, and
// a strict reader of any JSON text.
#include "brenvo_sync/state_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "brenvo_base/json.h"
#include "brenvo_base/text.h"

namespace brenvo {

// ---- Writing ---------------------------------------------------------------

namespace {

void append_signature(std::string& out, const Signature& sig) {
  // "[", two numbers of at most 20 characters each, ", " and "]", appended at once.
  constexpr int kDigits = 20;
  char text[1 + kDigits + 2 + kDigits + 1];
  text[0] = '[';
  char* end = std::to_chars(text + 1, text + 1 + kDigits, sig.mtime_ns).ptr;
  end[0] = ',';
  end[1] = ' ';
  end = std::to_chars(end + 2, end + 2 + kDigits, sig.size).ptr;
  *end++ = ']';
  out.append(text, static_cast<size_t>(end - text));
}

}  // namespace

void encode_state(const SyncState& state, const std::function<void(std::string_view)>& sink) {
  constexpr size_t kPiece = 256 * 1024;
  std::string out;
  out.reserve(kPiece + 1024);
  out.push_back('{');
  bool first = true;
  state.for_each([&](std::string_view path, const StateEntry& entry) {
    if (!first) out.append(", ");
    first = false;
    append_json_string(out, path);
    out.append(": {\"local\": ");
    append_signature(out, entry.local);
    out.append(", \"remote\": ");
    append_signature(out, entry.remote);
    out.push_back('}');
    if (out.size() >= kPiece) {
      sink(out);
      out.clear();
    }
  });
  out.push_back('}');
  sink(out);
}

std::string encode_state(const SyncState& state) {
  // Paths but for rare escapes, and at most 84 bytes around each.
  size_t bytes = 2;
  state.for_each([&](std::string_view path, const StateEntry&) { bytes += path.size() + 84; });
  std::string text;
  text.reserve(bytes);
  encode_state(state, [&](std::string_view piece) { text.append(piece); });
  return text;
}

// ---- Reading ---------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A strict JSON reader (RFC 8259) that keeps only what the state needs.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  /// Reads one member of the state object, `"path": entry`, with white space
  /// before it and up to the ',' or '}' that follows it. A member whose key
  /// is no path or whose value is no StateEntry is valid JSON that says
  /// nothing, and is left out of `state`. Returns false for a text that
  /// does not hold such a member, cut short or not.
  bool parse_member(SyncState& state, std::string& key, bool& last) {
    skip_space();
    key.clear();
    bool key_ok;
    if (!parse_string(key, key_ok)) return false;
    StateEntry entry;
    bool entry_ok = true;
    if (!parse_written_entry(entry)) {
      skip_space();
      if (!consume(':')) return false;
      skip_space();
      if (!parse_entry(entry, entry_ok)) return false;
    }
    skip_space();
    last = peek('}');
    if (!last && !peek(',')) return false;
    ++pos_;
    if (key_ok && entry_ok) state.set(key, entry);
    return true;
  }

  size_t position() const { return pos_; }
  /// Whether the reader met the end of the text: a member that failed then
  /// may only be cut short; one that failed before it never can be whole.
  bool ran_out() const { return ran_out_; }

 private:
  static constexpr int kMaxDepth = 512;

  /// Reads the rest of a member as the engine writes it,
  /// `: {"local": [t, s], "remote": [t, s]}`, and nothing else: any other
  /// spelling leaves the position where it was, for the general reader.
  bool parse_written_entry(StateEntry& entry) {
    size_t start = pos_;
    if (consume_word(": {\"local\": [") && parse_integer(entry.local.mtime_ns) &&
        consume_word(", ") && parse_integer(entry.local.size) && consume_word("], \"remote\": [") &&
        parse_integer(entry.remote.mtime_ns) && consume_word(", ") &&
        parse_integer(entry.remote.size) && consume_word("]}"))
      return true;
    pos_ = start;
    return false;
  }

  /// Reads a whole number that fits 64 bits, written without fraction or exponent.
  bool parse_integer(int64_t& value) {
    if (at_end() || (text_[pos_] != '-' && !is_digit(text_[pos_]))) return false;
    bool integer;
    return parse_number(value, integer) && integer;
  }

  bool at_end() {
    if (pos_ < text_.size()) return false;
    ran_out_ = true;
    return true;
  }
  bool peek(char c) { return !at_end() && text_[pos_] == c; }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Inlined, so that each comparison with a fixed word stays a few instructions.
  [[gnu::always_inline]] bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      note_word_cut_short(word);
      return false;
    }
    pos_ += word.size();
    return true;
  }
  /// Out of line, so that the busy path of consume_word stays small.
  [[gnu::noinline, gnu::cold]] void note_word_cut_short(std::string_view word) {
    std::string_view rest = text_.substr(pos_);
    if (rest.size() < word.size() && word.starts_with(rest)) ran_out_ = true;
  }

  /// Reads a JSON string. `ok` is false when it holds an unpaired surrogate
  /// that is not one of our escaped bytes: valid JSON, but no path of ours.
  bool parse_string(std::string& out, bool& ok) {
    ok = true;
    if (!consume('"')) return false;
    for (;;) {
      // A run of characters that stand for themselves is copied at once.
      size_t run = json_plain_run_end(text_, pos_, false);
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return false;
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (at_end()) return false;
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t unit;
          if (!parse_hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            size_t saved = pos_;
            pos_ += 2;
            uint32_t low;
            if (!parse_hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            pos_ = saved;
          }
          if (unit >= 0xDC80 && unit <= 0xDCFF) {
            out.push_back(static_cast<char>(unit - 0xDC00));
          } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            ok = false;
          } else {
            append_utf8(out, unit);
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool parse_hex4(uint32_t& unit) {
    if (pos_ + 4 > text_.size()) {
      ran_out_ = true;
      return false;
    }
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      char h = text_[pos_++];
      unit <<= 4;
      if (h >= '0' && h <= '9')
        unit |= h - '0';
      else if (h >= 'a' && h <= 'f')
        unit |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        unit |= h - 'A' + 10;
      else
        return false;
    }
    return true;
  }

  /// Reads a JSON number; `integer` is set when it is a whole number that fits 64 bits.
  bool parse_number(int64_t& value, bool& integer) {
    bool negative = consume('-');
    // The value is gathered while the digits are read: four numbers per
    // synced path make this the busiest loop of a load.
    uint64_t magnitude = 0;
    bool overflow = false;
    if (consume('0')) {
    } else if (!at_end() && text_[pos_] >= '1' && text_[pos_] <= '9') {
      const char* first = text_.data() + pos_;
      const char* end = text_.data() + text_.size();
      const char* digit = first;
      for (; digit != end && is_digit(*digit); ++digit)
        magnitude = magnitude * 10 + static_cast<uint64_t>(*digit - '0');
      // Nineteen digits always fit in 64 unsigned bits; twenty never fit 64 signed ones.
      overflow = digit - first > 19;
      pos_ += static_cast<size_t>(digit - first);
    } else {
      return false;
    }
    integer = true;
    if (consume('.')) {
      integer = false;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      integer = false;
      ++pos_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    if (integer) {
      constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
      integer = !overflow && magnitude <= kLargest + (negative ? 1 : 0);
      if (integer)
        value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ > start) return true;
    at_end();  // notes a text that ends where a digit must follow
    return false;
  }

  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (at_end()) return false;
    char c = text_[pos_];
    if (c == '"') {
      std::string ignored_text;
      bool ok;
      return parse_string(ignored_text, ok);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++pos_;
      skip_space();
      if (consume(close)) return true;
      for (;;) {
        if (c == '{') {
          std::string key;
          bool ok;
          if (!parse_string(key, ok)) return false;
          skip_space();
          if (!consume(':')) return false;
        }
        if (!skip_value(depth + 1)) return false;
        skip_space();
        if (consume(close)) return true;
        if (!consume(',')) return false;
        skip_space();
      }
    }
    if (c == 't') return consume_word("true");
    if (c == 'f') return consume_word("false");
    if (c == 'n') return consume_word("null");
    int64_t value;
    bool integer;
    return parse_number(value, integer);
  }

  /// Reads `[int, int]`; `ok` is false for any other valid value.
  bool parse_signature(Signature& sig, bool& ok) {
    size_t start = pos_;
    ok = false;
    if (consume('[')) {
      skip_space();
      int64_t a = 0, b = 0;
      bool a_int, b_int;
      if (!at_end() && (text_[pos_] == '-' || is_digit(text_[pos_])) && parse_number(a, a_int)) {
        skip_space();
        if (consume(',')) {
          skip_space();
          if (!at_end() && (text_[pos_] == '-' || is_digit(text_[pos_])) &&
              parse_number(b, b_int)) {
            skip_space();
            if (consume(']')) {
              ok = a_int && b_int;
              sig = {a, b};
              return true;
            }
          }
        }
      }
      pos_ = start;
    }
    return skip_value(1);
  }

  /// Reads an entry object; `ok` is false unless it holds both signatures.
  bool parse_entry(StateEntry& entry, bool& ok) {
    ok = false;
    if (!peek('{')) return skip_value(1);
    ++pos_;
    skip_space();
    bool have_local = false, have_remote = false, local_ok = false, remote_ok = false;
    if (!consume('}')) {
      for (;;) {
        std::string key;
        bool key_ok;
        if (!parse_string(key, key_ok)) return false;
        skip_space();
        if (!consume(':')) return false;
        skip_space();
        if (key == "local") {
          have_local = true;
          if (!parse_signature(entry.local, local_ok)) return false;
        } else if (key == "remote") {
          have_remote = true;
          if (!parse_signature(entry.remote, remote_ok)) return false;
        } else if (!skip_value(2)) {
          return false;
        }
        skip_space();
        if (consume('}')) break;
        if (!consume(',')) return false;
        skip_space();
      }
    }
    ok = have_local && have_remote && local_ok && remote_ok;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool ran_out_ = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// `"": {"local": [0, 0], "remote": [0, 0]}, `: no entry is written in fewer bytes.
constexpr size_t kShortestEntry = 42;
/// The most entries reserved ahead of a load. A file that claims more room
/// is more likely damaged than that large; a state that really is larger
/// grows as it is read.
constexpr size_t kMostReservedEntries = size_t{1} << 22;
/// The longest text of one member that a state may hold: a path far longer
/// than any a file system gives, every byte escaped, and its signatures.
/// Anything longer is damage, and is not held in memory to find that out.
constexpr size_t kLongestMember = size_t{1} << 20;

}  // namespace

StateReader::StateReader(size_t expected_bytes) {
  // Room not used is never touched, so the largest count the text can hold
  // costs nothing, up to a bound: a damaged file may claim any size.
  state_.reserve(std::min(expected_bytes / kShortestEntry, kMostReservedEntries));
}

void StateReader::feed(std::string_view piece) {
  if (failed_) return;
  if (pending_.empty()) {
    pending_.assign(piece.substr(parse(piece, false)));
  } else {
    pending_.append(piece);
    // A member cut short is read again from its start: only once its text
    // has doubled, so that a long one costs linear time, not quadratic.
    if (pending_.size() < retry_at_) return;
    pending_.erase(0, parse(pending_, false));
  }
  retry_at_ = 2 * pending_.size();
}

std::optional<SyncState> StateReader::finish() {
  if (!failed_) parse(pending_, true);
  if (failed_ || phase_ != Phase::kAfter) return std::nullopt;
  return std::move(state_);
}

size_t StateReader::parse(std::string_view text, bool whole) {
  size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  while (!failed_) {
    skip_space();
    if (phase_ == Phase::kAfter) {
      failed_ = pos < text.size();
      return pos;
    }
    // A decision on a byte not read yet waits for the next piece.
    if (pos == text.size() && !whole) return pos;
    if (phase_ == Phase::kBefore) {
      failed_ = pos == text.size() || text[pos] != '{';
      ++pos;
      phase_ = Phase::kFirst;
    } else if (phase_ == Phase::kFirst && pos < text.size() && text[pos] == '}') {
      ++pos;
      phase_ = Phase::kAfter;
    } else {
      // A member is taken only with the ',' or '}' after it, so every byte
      // the reader looked at belongs to the text; a member that fails may
      // only be cut short, and is read again with the next piece.
      Parser parser(text.substr(pos));
      bool last;
      if (!parser.parse_member(state_, key_, last)) {
        failed_ = whole || !parser.ran_out() || text.size() - pos > kLongestMember;
        return pos;
      }
      if (!is_utf8(text.substr(pos, parser.position()))) failed_ = true;
      pos += parser.position();
      phase_ = last ? Phase::kAfter : Phase::kMembers;
    }
  }
  return pos;
}

std::optional<SyncState> decode_state(std::string_view text) {
  StateReader reader(text.size());
  reader.feed(text);
  return reader.finish();
}

}  // namespace brenvo

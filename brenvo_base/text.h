// Text helpers: UTF-8, white space and shell words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvo {

/// Length of the well-formed UTF-8 sequence that starts at `text[i]`, its
/// code point in `cp`; 0 when the byte there starts none (overlong forms,
/// encoded surrogates and code points past U+10FFFF included).
size_t utf8_sequence(std::string_view text, size_t i, char32_t& cp);

/// True when all of `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

/// Bytes as UTF-8 text: each byte that is not part of a valid UTF-8 sequence
/// becomes U+FFFD.
std::string valid_utf8(std::string_view bytes);

/// Appends the UTF-8 encoding of `cp`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

/// True for the ASCII white space: space, tab, line feed, vertical tab, form
/// feed and carriage return.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// `text` without the ASCII white space at either end.
std::string_view trim(std::string_view text);

/// `text` as exactly one word of the POSIX shell: as it is when it holds only
/// characters that the shell never reads specially, else in single quotation
/// marks, each one inside it written as '"'"'.
std::string shell_quote(std::string_view text);

}  // namespace brenvo

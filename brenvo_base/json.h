// Writing JSON strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvo {

/// The end of the run from `pos` of bytes that a JSON string holds as they
/// are: anything but '"', '\\' and control characters; with `ascii_only`,
/// bytes from 0x7F up end the run too. Looks at eight bytes at a time.
size_t json_plain_run_end(std::string_view text, size_t pos, bool ascii_only);

/// Appends `text` as a JSON string literal of ASCII characters only: every
/// character outside printable ASCII is escaped, as a surrogate pair past
/// U+FFFF. A byte that is not part of valid UTF-8 travels as a lone low
/// surrogate, U+DC00 plus the byte, which no valid UTF-8 text can contain, so
/// that a reader can give the bytes back unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace brenvo

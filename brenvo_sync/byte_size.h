// Byte counts as people write them on a command line: "10G", "500MiB".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvo {

/// `text` as a number of bytes: a whole decimal number, then optionally a
/// unit, in any case: B; K, KB or KiB; M, MB or MiB; G, GB or GiB; T, TB or
/// TiB. Every step is 1024, as in the sizes that the window shows, so "KB"
/// and "KiB" are one unit. None for anything else: a sign, a fraction,
/// blanks, an unknown unit, or a count past the largest 64-bit number.
std::optional<int64_t> parse_byte_size(std::string_view text);

}  // namespace brenvo

// Byte counts as people write them on a command line ("10G", "500MiB") and
// as the window and the command show them ("1.2 GB").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo {

/// `text` as a number of bytes: a whole decimal number, then optionally a
/// unit, in any case: B; K, KB or KiB; M, MB or MiB; G, GB or GiB; T, TB or
/// TiB. Every step is 1024, as in the sizes that the window shows, so "KB"
/// and "KiB" are one unit. None for anything else: a sign, a fraction,
/// blanks, an unknown unit, or a count past the largest 64-bit number.
std::optional<int64_t> parse_byte_size(std::string_view text);

/// A byte count for display: steps of 1024, one decimal, ties to even
/// ("1.5 KB", "10.0 GB", "1024.0 PB").
std::string human(double bytes);

}  // namespace brenvo

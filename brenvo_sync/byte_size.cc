/*
 * Turns typed sizes into byte counts and byte counts into display text, both in steps of 1024.
 * Parsing splits the text after its leading digits, takes all the rest as the unit and multiplies
 * once per power; display divides until the value drops below 1024.
 */
#include "brenvo_sync/byte_size.h"

#include <array>
#include <charconv>
#include <limits>
#include <string>

namespace brenvo {
namespace {

bool same_letters(std::string_view text, std::string_view upper) {
  // Only `text` is folded, so `upper` must already be in capitals.
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

/// The power of 1024 that `unit` names, or -1.
int unit_power(std::string_view unit) {
  if (unit.empty() || same_letters(unit, "B")) return 0;
  static constexpr std::array<char, 4> kLetters = {'K', 'M', 'G', 'T'};
  for (size_t i = 0; i < kLetters.size(); ++i) {
    std::string letter(1, kLetters[i]);
    if (same_letters(unit, letter) || same_letters(unit, letter + "B") ||
        same_letters(unit, letter + "IB"))
      return static_cast<int>(i) + 1;
  }
  return -1;
}

std::string one_decimal(double value) {
  // to_chars, unlike printf, ignores the locale that Qt sets from the
  // environment, so the point stays a point; it rounds ties to even.
  char buffer[512];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

}  // namespace

std::optional<int64_t> parse_byte_size(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  int64_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + digits, count);
  // With at least one digit present, only a count too large for 64 bits fails here.
  if (error != std::errc()) return std::nullopt;
  int power = unit_power(text.substr(digits));
  if (power < 0) return std::nullopt;
  for (int i = 0; i < power; ++i) {
    // Tested before multiplying, since signed overflow is undefined: "8388607T" passes, while
    // "8388608T" reaches 2^53 and stops before its last step.
    if (count > std::numeric_limits<int64_t>::max() / 1024) return std::nullopt;
    count *= 1024;
  }
  return count;
}

std::string human(double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : kUnits) {
    // The unit is chosen before rounding, so 1048575 gives "1024.0 KB", not "1.0 MB".
    if (bytes < 1024) return one_decimal(bytes) + " " + unit;
    bytes /= 1024;
  }
  return one_decimal(bytes) + " PB";
}

}  // namespace brenvo

#include "tests/stand_ins/name_fold.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace brenvo::stand_in {
namespace {

/// utf8proc_map over `text`, or no value when it is not valid UTF-8.
std::optional<std::string> map(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &out,
                                         static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
}

}  // namespace

std::string fold_key(std::string_view name) {
  // Folding can turn a combining mark into a letter (the Greek iota
  // subscript into an iota), which then keeps its place among the marks
  // around it: the marks are put in canonical order before the folding.
  std::optional<std::string> decomposed = map(name, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  if (!decomposed) return std::string(name);
  std::optional<std::string> folded =
      map(*decomposed, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD);
  return folded ? *folded : std::string(name);
}

}  // namespace brenvo::stand_in

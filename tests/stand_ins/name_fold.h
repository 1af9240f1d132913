// How a case- and normalisation-insensitive file system tells names apart.
#pragma once

#include <string>
#include <string_view>

namespace brenvo::stand_in {

/// The key under which a file system that ignores case and Unicode
/// normalisation, as APFS does by default, files `name`: two names are one
/// name when their keys are equal. The key is Unicode's canonical caseless
/// form, NFD(casefold(NFD(name))), with full case folding. A name that is
/// not valid UTF-8 is its own key, which no valid name's key can equal.
std::string fold_key(std::string_view name);

}  // namespace brenvo::stand_in

/*
 * Derives a failure's one-line text and a side's count of held deletions from the stored fields,
 * afresh at each call.
 */
#include "brenvo_sync/pass_report.h"

#include <algorithm>

namespace brenvo {

std::string PathFailure::text() const {
  // Without a side, `where` stands alone, so the text gets no leading colon.
  std::string place = side.empty() ? where : side + ": " + where;
  if (operation.empty()) return place + ": " + description;
  return operation + "(" + place + "): " + description;
}

int PassReport::held_on(std::string_view side) const {
  return static_cast<int>(std::count_if(held_deletions.begin(), held_deletions.end(),
                                        [&](const HeldDeletion& h) { return h.side == side; }));
}

}  // namespace brenvo

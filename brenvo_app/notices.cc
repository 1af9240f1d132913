/*
 * Words desktop notices and thins out their stream. note either returns a notice to show at once
 * or keeps it in the single waiting place of its kind, and due later empties the places whose
 * quiet time is over. Both set last_shown, from which next_due works out when due will next have
 * something.
 */
#include "brenvo_app/notices.h"

namespace brenvo {
namespace {

std::string last_name(const std::string& rel) {
  size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

std::pair<std::string, std::string> notice_text(const Notice& notice) {
  switch (notice.kind) {
    case NoticeKind::kConflict: {
      std::string summary = "Kept both versions of " + last_name(notice.subject);
      // The named file is part of the count, so a count of 3 reads "and 2 other files".
      if (notice.count > 1) {
        int64_t others = notice.count - 1;
        summary +=
            " and " + std::to_string(others) + (others == 1 ? " other file" : " other files");
      }
      return {summary,
              "Edited offline and on the server; the offline edit is in a copy beside it. "
              "Click to show it."};
    }
    case NoticeKind::kHeldDeletions:
      return {
          std::to_string(notice.count) + (notice.count == 1 ? " deletion held until you agree"
                                                            : " deletions held until you agree"),
          "Open BrenvoDrive to review them."};
    case NoticeKind::kDriveSilent:
      return {"The drive isn't responding",
              "It hasn't answered since " + notice.subject +
                  ". Check the server, or Disconnect in BrenvoDrive."};
  }
  return {};
}

std::optional<Notice> NoticeThrottle::note(const Notice& notice, Clock::time_point now) {
  Kind& kind = kinds_[notice.kind];
  // A waiting notice bars direct showing even once the quiet time is over, so a newer one can't
  // overtake it.
  if (!kind.waiting && (!kind.last_shown || now - *kind.last_shown >= quiet_)) {
    kind.last_shown = now;
    return notice;
  }
  if (!kind.waiting || notice.kind != NoticeKind::kConflict) {
    kind.waiting = notice;
  } else {
    // Only the count grows: subject and reveal stay those of the first conflict gathered.
    kind.waiting->count += notice.count;
  }
  return std::nullopt;
}

std::vector<Notice> NoticeThrottle::due(Clock::time_point now) {
  std::vector<Notice> out;
  for (auto& [kind_id, kind] : kinds_) {
    if (!kind.waiting || (kind.last_shown && now - *kind.last_shown < quiet_)) continue;
    // Moving out of the optional leaves it engaged; without the reset that follows, the notice
    // would be handed out again.
    out.push_back(std::move(*kind.waiting));
    kind.waiting.reset();
    kind.last_shown = now;
  }
  return out;
}

void NoticeThrottle::drop(NoticeKind kind) {
  auto found = kinds_.find(kind);
  if (found != kinds_.end()) found->second.waiting.reset();
}

std::optional<NoticeThrottle::Clock::time_point> NoticeThrottle::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [kind_id, kind] : kinds_) {
    if (!kind.waiting) continue;
    Clock::time_point at = kind.last_shown ? *kind.last_shown + quiet_ : Clock::time_point{};
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace brenvo

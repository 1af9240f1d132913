#include "brenvo_sync/quick_pass.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

namespace brenvo {
namespace {

/// Status reads in flight at once: a far server answers many together, and
/// a few dozen offline changes then cost a round trip or two, not dozens.
constexpr size_t kStatusesInFlight = 16;

}  // namespace

std::vector<PathStatus> statuses_of(const Tree& tree, const std::vector<std::string_view>& rels,
                                    bool fresh) {
  std::vector<PathStatus> out(rels.size());
  std::atomic<size_t> next{0};
  std::exception_ptr other_error;
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; !failed.load() && (i = next.fetch_add(1)) < rels.size();) {
      try {
        out[i].st = fresh ? tree.fresh_status(rels[i]) : tree.status(rels[i]);
      } catch (const SystemError& error) {
        out[i].error = error;
      } catch (...) {
        // Only the first thread to fail gets here with failed still false.
        if (!failed.exchange(true)) other_error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  size_t threads = std::min(kStatusesInFlight, rels.size());
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (other_error) std::rethrow_exception(other_error);
  return out;
}

bool holds_a_recorded_file(const Tree& tree, const SyncState& state, size_t tries) {
  std::vector<std::string_view> rels;
  for (size_t p = 0; p < state.positions() && rels.size() < tries; ++p) {
    if (state.entry_at(p) != nullptr) rels.push_back(state.path_at(p));
  }
  for (const PathStatus& status : statuses_of(tree, rels))
    if (status.st && S_ISREG(status.st->st_mode)) return true;
  return false;
}

}  // namespace brenvo

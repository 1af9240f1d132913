#include "brenvo_app/progress_relay.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brenvo {
namespace {

struct Slot {
  std::mutex mutex;
  std::optional<ProgressFigures> newest;
  bool queued = false;
};

}  // namespace

std::function<void(const ProgressFigures&)> relay_to_ui(
    QPointer<QObject> guard, std::function<void(const ProgressFigures&)> show) {
  auto slot = std::make_shared<Slot>();
  return [slot, guard, show = std::move(show)](const ProgressFigures& figures) {
    {
      std::lock_guard lock(slot->mutex);
      slot->newest = figures;
      if (slot->queued) return;
      slot->queued = true;
    }
    // Posted to the application object, as the worker posts its results:
    // it outlives the window, and calls posted from one thread run in order,
    // so figures sent before a pass's result are shown before it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [slot, guard, show] {
          std::optional<ProgressFigures> newest;
          {
            std::lock_guard lock(slot->mutex);
            newest.swap(slot->newest);
            slot->queued = false;
          }
          if (guard && newest) show(*newest);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace brenvo

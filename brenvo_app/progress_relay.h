// Carries the progress figures of a sync pass from the pass's thread to the
// UI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "brenvo_sync/progress.h"

namespace brenvo {

/// A listener for the engine's `on_progress`, callable from any thread, that
/// has `show` run with the figures on the UI thread, unless `guard` is gone
/// by then. Coalesced: the newest figures wait in one slot, and at most one
/// call is queued at a time, so a UI thread that falls behind shows only
/// the newest figures and never works through old ones.
std::function<void(const ProgressFigures&)> relay_to_ui(
    QPointer<QObject> guard, std::function<void(const ProgressFigures&)> show);

}  // namespace brenvo

// The sync loop: a tick starts a pass on the passes' worker, its completion
// writes the status, the failures and the held deletions, and asks about
// those when there are many.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "brenvo_app/activity_menu.h"
#include "brenvo_app/brenvo_app.h"
#include "brenvo_app/opener.h"
#include "brenvo_app/progress_relay.h"
#include "brenvo_base/paths.h"
#include "brenvo_sync/drive_watch.h"
#include "brenvo_sync/fs.h"

namespace brenvo {
namespace {

std::string last_component(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  size_t slash = path.find_last_of('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

}  // namespace

bool BrenvoApp::paused_now() {
  bool paused = sync_pause.active(std::time(nullptr));
  resume_action->setEnabled(paused);
  if (paused) {
    showing_pause_ = true;
    show_sync_text(
        with_status_line(sync_text_, paused_line(sync_pause.until(), std::time(nullptr))));
  } else if (showing_pause_) {
    showing_pause_ = false;
    show_sync_text(sync_text_);
  }
  return paused;
}

void BrenvoApp::sync_tick() {
  // The drive's status goes on being refreshed while paused: only passes wait.
  if (!paused_now() && !busy && !syncing) {
    stop_pass_->store(false);
    syncing = true;
    bool quick =
        !std::exchange(full_pass_due_, false) && !schedule_.full_due(PassSchedule::Clock::now());
    in_background<SyncReport>(
        passes_,
        [engine = engine, stop = stop_pass_, drive = drive_status_, allow = allow_deletions,
         quick] { return run_sync(*engine, *drive, allow, quick); },
        [this](SyncReport report) { sync_done(report); },
        [](const std::string& message) {
          SyncReport report;
          report.error = message;
          return report;
        });
  }
  QTimer::singleShot(settings_.sync_period, context_, [this] { sync_tick(); });
}

SyncReport BrenvoApp::run_sync(SyncEngine& engine, MountStatus& drive, int allow_deletions,
                               bool quick) {
  SyncReport report;
  StatusSnapshot link;
  link.reachable = server_reachable(drive.settings());
  // The mount table is not read when the server does not answer.
  link.mounted = link.reachable && drive.mounted();
  report.online = link.online();
  std::optional<DriveWatch> watch;
  auto end_timing = [&](bool ran_to_end) {
    report.timing->ran_to_end = ran_to_end;
    report.timing->drive_stalled = watch->stalled();
    report.timing->ended = PassTiming::Clock::now();
  };
  try {
    if (report.online) {
      // A tick in which nothing could have changed runs no pass: no
      // listing, no save, no figures; the window keeps what it shows.
      NextPass next = engine.next_pass(!quick);
      if (next == NextPass::kNone) return report;
      quick = next == NextPass::kQuick;
      report.quick = quick;
      // The allowance waits for the full pass, which holds the deletions.
      report.allowed_deletions = quick ? 0 : allow_deletions;
      report.timing.emplace();
      report.timing->full = !quick;
      report.timing->started = PassTiming::Clock::now();
      watch.emplace(engine.remote_root);
      // The pass counts the offline folder from its own listing.
      PassReport pass = quick ? engine.quick_sync() : engine.sync(report.allowed_deletions);
      // A pass stopped by a pause did not run to its end: the next one is full.
      end_timing(engine.stop == nullptr || !engine.stop->load());
      // A full pass that listed only where the server changed is no whole
      // listing, which the schedule spaces.
      report.timing->full = !quick && !pass.patched;
      report.timing->moved_files = pass.changes != 0;
      report.timing->network_files = pass.server_on_network ? pass.server_files : 0;
      if (pass.changes != 0) drive.drive_written();
      for (const PathFailure& failure : pass.failures) {
        report.failed_paths.push_back(failure.rel);
        report.failed_sides.push_back(failure.side);
      }
      report.errors = std::move(pass.errors);
      report.held_deletions = std::move(pass.held_deletions);
      report.synced_files = pass.synced_files;
      report.kept_offline_bytes = pass.kept_offline_bytes;
      report.conflicts = pass.conflicts;
      report.files = pass.offline_files;
      report.size = pass.offline_bytes;
      return report;
    }
  } catch (const std::exception& error) {
    report.error = error.what();
    if (report.timing) end_timing(false);
  }
  // One walk of the offline folder counts the changes that wait and the
  // files; while the server stays away, its watch spares the next ticks
  // that walk until something in the folder changes.
  try {
    engine.watch_offline();
    OfflineStatus offline = engine.offline_status();
    if (!report.error) report.pending = offline.pending;
    report.files = offline.files;
    report.size = offline.bytes;
  } catch (const std::exception& error) {
    // The file count line keeps its last text.
    if (!report.error) report.error = error.what();
  }
  return report;
}

void BrenvoApp::sync_done(const SyncReport& result) {
  syncing = false;
  if (result.timing) schedule_.pass_done(*result.timing);
  if (result.errors) take_failures(result);
  if (result.conflicts) conflicts = *result.conflicts;
  if (!pass_conflicts_->empty()) {
    const auto& [rel, copy] = pass_conflicts_->front();
    notify({.kind = NoticeKind::kConflict,
            .count = static_cast<int64_t>(pass_conflicts_->size()),
            .subject = rel,
            .reveal = join(settings_.cache_dir, copy)});
    pass_conflicts_->clear();
    activity_menu->look_for_conflicts();
  }
  if (result.errors && !result.quick) full_pass_done(result);  // a full pass ran to its end
  if (result.files) {
    offline_label->setText(qs("Files: " + std::to_string(*result.files) + " (" +
                              human(static_cast<double>(result.size.value_or(0))) + ") in ~/" +
                              last_component(settings_.cache_dir)));
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  sync_text_ = with_held_line(sync_status_text(result, pass_errors, conflicts, local));
  // A task that ran no pass to its end while the drive is silent says
  // nothing of the drive; the wait is what the user needs to know.
  if (paused_now()) return;
  if (!drive_responding && mounted && !result.errors)
    show_sync_text(with_status_line(sync_text_, drive_wait_text(drive_silent_since_)));
  else
    show_sync_text(sync_text_);
}

void BrenvoApp::take_failures(const SyncReport& result) {
  if (result.quick) {
    // A quick pass saw only the offline changes: the failures of the full
    // pass before it stand until the next full pass.
    pass_errors = full_pass_errors_;
    for (const std::string& line : *result.errors)
      if (std::find(pass_errors.begin(), pass_errors.end(), line) == pass_errors.end())
        pass_errors.push_back(line);
  } else {
    pass_errors = full_pass_errors_ = *result.errors;
  }
  for (size_t i = 0; i < result.errors->size() && i < result.failed_paths.size(); ++i) {
    failed_path_of_[(*result.errors)[i]] = result.failed_paths[i];
    if (i < result.failed_sides.size())
      failed_side_of_[(*result.errors)[i]] = result.failed_sides[i];
  }
  log_new_failures();
}

void BrenvoApp::full_pass_done(const SyncReport& result) {
  // An allowance is for one pass; one given while this pass ran waits for the next.
  if (result.allowed_deletions != 0) allow_deletions = 0;
  bool news = std::any_of(result.held_deletions.begin(), result.held_deletions.end(),
                          [&](const HeldDeletion& deletion) {
                            return std::find(held_deletions.begin(), held_deletions.end(),
                                             deletion) == held_deletions.end();
                          });
  if (news)
    notify({.kind = NoticeKind::kHeldDeletions,
            .count = static_cast<int64_t>(result.held_deletions.size())});
  if (!held_deletions.empty() && result.held_deletions.empty())
    withdraw_notices(NoticeKind::kHeldDeletions);
  held_deletions = result.held_deletions;
  review_deletions->setEnabled(!held_deletions.empty());
  if (held_deletions.empty())
    answered_deletions.clear();
  else if (!asking_about_deletions_ && asks_by_itself(held_deletions, answered_deletions,
                                                      engine->max_delete, result.synced_files))
    ask_about_deletions(held_deletions);

  bool over = result.kept_offline_bytes > engine->cache_limit;
  if (over && !told_kept_over_limit_)
    show_box(QMessageBox::Information, "Folders Kept Offline",
             kept_over_limit_text(result.kept_offline_bytes, engine->cache_limit), [] {});
  told_kept_over_limit_ = over;
}

void BrenvoApp::show_progress(const ProgressFigures& figures) {
  // A pass's figures reach the UI thread before its completion does; a
  // pass that is over shows its own texts.
  if (!syncing || showing_pause_) return;
  // The progress stands in for the status line only: the failures and
  // conflicts lines of the last completion stay below it.
  show_sync_text(with_status_line(sync_text_, progress_text(figures)));
}
void BrenvoApp::ask_about_deletions(const std::vector<HeldDeletion>& held) {
  int offline = 0, server = 0;
  for (const HeldDeletion& deletion : held) ++(deletion.side == "offline" ? offline : server);
  auto* box = new QMessageBox(QMessageBox::Question, "Many Deletions", qs(deletions_question(held)),
                              QMessageBox::Yes | QMessageBox::No, &root);
  box->setDefaultButton(QMessageBox::No);
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  asking_about_deletions_ = true;
  QObject::connect(box, &QMessageBox::finished, context_,
                   [this, held, allow = std::max(offline, server)](int answer) {
                     asking_about_deletions_ = false;
                     // Answered: what the notice asked for is done.
                     withdraw_notices(NoticeKind::kHeldDeletions);
                     answered_deletions = held;
                     allow_deletions = answer == QMessageBox::Yes ? allow : 0;
                     sync_text_ = with_held_line(sync_text_);
                     show_sync_text(sync_text_);
                   });
  // A question that waits for a window that the user does not see must ask
  // for their attention: in the Dock, or in the task bar.
  if (root.isMinimized() || !root.isActiveWindow()) QApplication::alert(&root);
  show_over(root, box);
}

void BrenvoApp::review_held_deletions() {
  if (!held_deletions.empty() && !asking_about_deletions_) ask_about_deletions(held_deletions);
}

std::string BrenvoApp::with_held_line(const std::string& text) const {
  if (held_deletions.empty() || allow_deletions != 0 || asking_about_deletions_) return text;
  return text + "\n" + held_line(held_deletions.size());
}

void BrenvoApp::log_new_failures() {
  std::set<std::string> failing;
  for (const std::string& line : pass_errors) {
    auto path = failed_path_of_.find(line);
    if (path == failed_path_of_.end()) continue;
    failing.insert(path->second);
    if (logged_failures_.insert(path->second).second)
      ActivityLog(settings_.activity_log).append("couldn't sync " + line);
  }
  // A path that synced since is told of again when it fails again.
  std::erase_if(logged_failures_, [&](const std::string& rel) { return !failing.count(rel); });
  std::erase_if(failed_path_of_, [&](const auto& entry) {
    return std::find(pass_errors.begin(), pass_errors.end(), entry.first) == pass_errors.end();
  });
}

void BrenvoApp::list_problems() {
  problems_menu->clear();
  if (pass_errors.empty()) {
    problems_menu->addAction(QStringLiteral("No sync problems"))->setEnabled(false);
    return;
  }
  size_t listed = std::min(pass_errors.size(), CONFLICT_MENU_ITEMS);
  for (size_t i = 0; i < listed; ++i) {
    auto side = failed_side_of_.find(pass_errors[i]);
    QString text = qs(problem_entry(pass_errors[i],
                                    side == failed_side_of_.end() ? std::string() : side->second));
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));  // no keyboard shortcut
    QAction* entry = problems_menu->addAction(text);
    auto path = failed_path_of_.find(pass_errors[i]);
    if (path == failed_path_of_.end()) {
      entry->setEnabled(false);
      continue;
    }
    QObject::connect(entry, &QAction::triggered, context_,
                     [this, rel = path->second] { reveal_problem(rel); });
  }
  if (pass_errors.size() > listed)
    problems_menu->addAction(qs("…and " + std::to_string(pass_errors.size() - listed) + " more"))
        ->setEnabled(false);
}

void BrenvoApp::reveal_problem(const std::string& rel) {
  // The file may be on the server only; its folder offline, or a folder
  // above it, is where the user can look.
  const std::string& program = settings_.system.open_folder_program;
  std::string path = join(settings_.cache_dir, rel);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    opener->open(reveal_command(program, path), path);
    return;
  }
  do path = parent_of(path);
  while (path.size() > settings_.cache_dir.size() && ::lstat(path.c_str(), &st) != 0);
  opener->open({program, path}, path);
}

}  // namespace brenvo

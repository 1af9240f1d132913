// The controller's widgets, the sync loop and the texts it writes. The status
// loop and the mount button are in mount_control.cc.
#include "brenvo_app/brenvo_app.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSvgRenderer>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "brenvo_app/activity_menu.h"
#include "brenvo_app/kept_menu.h"
#include "brenvo_app/opener.h"
#include "brenvo_app/progress_relay.h"
#include "brenvo_base/paths.h"
#include "brenvo_sync/decision.h"
#include "brenvo_sync/drive_watch.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/kept_folders.h"

namespace brenvo {
namespace {

constexpr int kButtonChars = 16;
constexpr int kSyncWrapPixels = 360;

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string plural(int64_t count) { return count == 1 ? "" : "s"; }

std::string last_component(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  size_t slash = path.find_last_of('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
}

QLabel* add_label(QVBoxLayout* column, const QString& text, int space_above) {
  if (space_above > 0) column->addSpacing(space_above);
  auto* label = new QLabel(text);
  // Plain text: file names in the failures line must never be read as markup.
  label->setTextFormat(Qt::PlainText);
  column->addWidget(label, 0, Qt::AlignLeft);
  return label;
}

QPushButton* add_button(QHBoxLayout* row, const QString& text) {
  auto* button = new QPushButton(text);
  // Wide enough for 16 digits of the button's font, plus the style's bevel.
  QStyleOptionButton option;
  option.initFrom(button);
  QSize content(button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * kButtonChars,
                button->fontMetrics().height());
  button->setFixedWidth(
      button->style()->sizeFromContents(QStyle::CT_PushButton, &option, content, button).width());
  row->addWidget(button);
  return button;
}

/// One row of a line of text: where it starts in the line, and its text.
struct Row {
  qsizetype start = 0;
  QString text;
};

/// The rows of one line of text at `width` pixels: broken between words
/// where it can be, anywhere where a word is wider than a row.
std::vector<Row> wrap_line(const QString& line, const QFont& font, int width) {
  QTextLayout layout(line, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  std::vector<Row> rows;
  layout.beginLayout();
  for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
    row.setLineWidth(width);
    QString text = line.mid(row.textStart(), row.textLength());
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    rows.push_back({row.textStart(), text});
  }
  layout.endLayout();
  if (rows.empty()) rows.push_back({});
  return rows;
}

/// Shows a box as soon as the window it watches is on screen, then goes.
class ShowWhenExposed : public QObject {
 public:
  ShowWhenExposed(QWindow* window, QWidget* box) : QObject(box), box_(box) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      watched->removeEventFilter(this);
      box_->show();
      deleteLater();
    }
    return false;
  }

 private:
  QWidget* box_;
};

/// The program's icon, drawn from its SVG at the sizes that title bars,
/// task bars and switchers ask for.
QIcon app_icon() {
  QSvgRenderer drawing(QStringLiteral(":/brenvodrive.svg"));
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixels(size, size);
    pixels.fill(Qt::transparent);
    QPainter painter(&pixels);
    drawing.render(&painter);
    painter.end();
    icon.addPixmap(pixels);
  }
  return icon;
}

}  // namespace

std::string clock_text(const std::tm& time) {
  int hour = time.tm_hour % 12 == 0 ? 12 : time.tm_hour % 12;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %s", hour, time.tm_min, time.tm_sec,
                time.tm_hour < 12 ? "AM" : "PM");
  return buffer;
}

std::string sync_status_text(const SyncReport& report, const std::vector<std::string>& errors,
                             int64_t conflicts, const std::tm& now) {
  std::string text;
  if (report.error) {
    text = "Sync paused: " + *report.error;
  } else if (report.online) {
    text = "Synced ✓ " + clock_text(now);
  } else if (report.pending != 0) {
    text = "Offline — " + std::to_string(report.pending) + " change" + plural(report.pending) +
           " will upload when you reconnect";
  } else {
    text = "Offline — your offline copy is ready to use";
  }
  if (!errors.empty() && !report.error) {
    text += "\n" + std::to_string(errors.size()) + " file" +
            plural(static_cast<int64_t>(errors.size())) +
            " couldn't sync (will retry): " + errors.front();
  }
  if (conflicts != 0) {
    text += "\n" + std::to_string(conflicts) +
            " conflicting edit(s) kept as \"(offline edit …)\" copies";
  }
  return text;
}

std::string with_status_line(const std::string& text, const std::string& line) {
  size_t first_line_end = text.find('\n');
  return first_line_end == std::string::npos ? line : line + text.substr(first_line_end);
}

int storage_steps(long long used, long long total) {
  if (total <= 0) return 0;
  double fraction = static_cast<double>(used) / static_cast<double>(total);
  return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * STORAGE_BAR_STEPS));
}

QString fit_rows(const QString& text, const QFont& font, int width, int rows) {
  rows = std::max(rows, 1);
  const QStringList lines = text.split(QLatin1Char('\n'));
  std::vector<std::vector<Row>> wrapped;
  size_t needed = 0;
  for (const QString& line : lines) {
    wrapped.push_back(wrap_line(line, font, width));
    needed += wrapped.back().size();
  }
  QStringList shown;
  if (needed <= static_cast<size_t>(rows)) {
    for (const std::vector<Row>& line_rows : wrapped) {
      for (const Row& row : line_rows) shown.append(row.text);
    }
    return shown.join(QLatin1Char('\n'));
  }

  // One row for each line while rows last, then the spare rows in order.
  size_t lines_shown = std::min(wrapped.size(), static_cast<size_t>(rows));
  std::vector<size_t> budget(lines_shown, 1);
  size_t spare = static_cast<size_t>(rows) - lines_shown;
  for (size_t i = 0; i < lines_shown; ++i) {
    size_t more = std::min(spare, wrapped[i].size() - 1);
    budget[i] += more;
    spare -= more;
  }
  QFontMetrics metrics(font);
  for (size_t i = 0; i < lines_shown; ++i) {
    const std::vector<Row>& line_rows = wrapped[i];
    bool last = i + 1 == lines_shown;
    for (size_t row = 0; row + 1 < budget[i]; ++row) shown.append(line_rows[row].text);
    if (budget[i] == line_rows.size() &&
        !(last && lines_shown < static_cast<size_t>(lines.size()))) {
      shown.append(line_rows.back().text);
      continue;
    }
    // The rest of the line, and of the text when lines are left out, cut to
    // one row that ends in "…".
    QString rest = lines[i].mid(line_rows[budget[i] - 1].start);
    if (last) rest += QLatin1Char(' ') + lines.mid(static_cast<qsizetype>(i) + 1).join(' ');
    shown.append(metrics.elidedText(rest + QStringLiteral(" …"), Qt::ElideRight, width));
  }
  return shown.join(QLatin1Char('\n'));
}

void show_over(QWidget& window, QWidget* box) {
  QWindow* native = window.windowHandle();
  if (!window.isVisible() || native == nullptr || native->isExposed()) {
    box->show();
    return;
  }
  new ShowWhenExposed(native, box);
}

BrenvoApp::BrenvoApp(QMainWindow& root_window, AppSettings settings)
    : root(root_window),
      engine(std::make_shared<SyncEngine>(SyncOptions{.remote_root = settings.remote_root,
                                                      .cache_dir = settings.cache_dir,
                                                      .state_file = settings.state_file,
                                                      .cache_limit = settings.cache_limit,
                                                      .require_mount = settings.require_mount})),
      sync_pause(settings.state_file + ".paused"),
      login_item(settings.autostart_dir),
      settings_(std::move(settings)),
      notices_(settings_.notices ? settings_.notices() : nullptr),
      notice_throttle_(settings_.notice_quiet),
      context_(new QObject(&root_window)) {
  root.setWindowTitle("BrenvoDrive");
  root.setWindowIcon(app_icon());
  root.setFixedSize(400, 420);
  // A window of fixed size has nothing to maximise to.
  root.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                      Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                      Qt::WindowCloseButtonHint);
  engine->on_conflict = [conflicts = pass_conflicts_](std::string_view rel, std::string_view copy) {
    conflicts->emplace_back(rel, copy);
  };
  ActivityLog(settings_.activity_log).attach(*engine);
  notice_timer_ = new QTimer(context_);
  notice_timer_->setSingleShot(true);
  QObject::connect(notice_timer_, &QTimer::timeout, context_, [this] {
    for (const Notice& notice : notice_throttle_.due(NoticeThrottle::Clock::now()))
      show_notice(notice);
    arm_notice_timer();
  });
  engine->on_progress =
      relay_to_ui(context_, [this](const ProgressFigures& figures) { show_progress(figures); });
  build_widgets();
  opener = std::make_unique<Opener>(root, context_, settings_.open_wait);
  activity_menu = std::make_unique<ActivityMenu>(
      root, context_, ActivityLog(settings_.activity_log), settings_.cache_dir,
      settings_.system.open_folder_program, *opener);
  review_deletions = new QAction(QStringLiteral("Review Held Deletions…"), &root);
  review_deletions->setEnabled(false);
  QObject::connect(review_deletions, &QAction::triggered, context_,
                   [this] { review_held_deletions(); });
  activity_menu->add(review_deletions);
  problems_menu = new QMenu(QStringLiteral("Sync Problems"), &root);
  QObject::connect(problems_menu, &QMenu::aboutToShow, context_, [this] { list_problems(); });
  activity_menu->add(problems_menu->menuAction());
  kept_menu = std::make_unique<KeptMenu>(root, context_, kept_folders_file(settings_.state_file),
                                         settings_.cache_dir, settings_.remote_root);
  activity_menu->add(kept_menu->menu->menuAction());
  kept_menu->changed = [this] { full_pass_due_ = true; };
  build_pause_menu();
  build_login_entry();
  engine->stop = stop_pass_.get();
  start_up();
}

BrenvoApp::~BrenvoApp() { delete context_.data(); }

void BrenvoApp::build_widgets() {
  auto* frame = new QWidget;
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(0);

  QLabel* title = add_label(column, "BrenvoDrive", 0);
  title->setFont(QFont("Helvetica", 20, QFont::Bold));
  server_label = add_label(column, "Server: checking…", 12);
  mount_label = add_label(column, "Drive: checking…", 4);

  column->addSpacing(14);
  storage_bar = new QProgressBar;
  storage_bar->setRange(0, STORAGE_BAR_STEPS);
  storage_bar->setValue(0);
  storage_bar->setTextVisible(false);
  storage_bar->setFixedWidth(340);
  column->addWidget(storage_bar, 0, Qt::AlignLeft);
  column->addSpacing(4);
  storage_label = add_label(column, "Storage: —", 0);

  column->addSpacing(18);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  mount_button = add_button(row, "Connect");
  QPushButton* folder_button = add_button(row, "Open Folder");
  row->addStretch(1);
  column->addLayout(row);

  column->addSpacing(18);
  auto* separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  column->addWidget(separator);
  column->addSpacing(12);

  QLabel* heading = add_label(column, "Your Files", 0);
  heading->setFont(QFont("Helvetica", 14, QFont::Bold));
  offline_label = add_label(column, "Files: —", 6);
  sync_label = add_label(column, "Sync: waiting…", 4);
  sync_label->setWordWrap(true);
  sync_label->setFixedWidth(kSyncWrapPixels);

  QLabel* note = add_label(column,
                           qs("Keeps files used in the last " + std::to_string(RECENT_DAYS) +
                              " days, up to " + human(CACHE_LIMIT_BYTES) + "."),
                           4);
  QPalette grey = note->palette();
  grey.setColor(QPalette::WindowText, QColor(190, 190, 190));
  note->setPalette(grey);
  column->addStretch(1);

  root.setCentralWidget(frame);
  QObject::connect(mount_button, &QPushButton::clicked, context_, [this] { toggle_mount(); });
  QObject::connect(folder_button, &QPushButton::clicked, context_, [this] { open_folder(); });
}

void BrenvoApp::build_pause_menu() {
  pause_menu = new QMenu(QStringLiteral("Pause Syncing"), &root);
  const std::pair<const char*, PauseLength> lengths[] = {
      {"For 1 Hour", PauseLength::kOneHour},
      {"Until Tomorrow", PauseLength::kUntilTomorrow},
      {"Until I Resume", PauseLength::kUntilResumed}};
  for (const auto& [text, length] : lengths)
    QObject::connect(pause_menu->addAction(QString::fromUtf8(text)), &QAction::triggered, context_,
                     [this, length] { pause_sync(length); });
  activity_menu->add(pause_menu->menuAction());
  resume_action = new QAction(QStringLiteral("Resume Syncing"), &root);
  QObject::connect(resume_action, &QAction::triggered, context_, [this] { resume_sync(); });
  activity_menu->add(resume_action);
  resume_action->setEnabled(sync_pause.active(std::time(nullptr)));
}

void BrenvoApp::build_login_entry() {
  open_at_login = new QAction(QStringLiteral("Open at Login"), &root);
  open_at_login->setCheckable(true);
  open_at_login->setChecked(login_item.enabled());
  open_at_login->setVisible(login_item.available());
  QObject::connect(open_at_login, &QAction::toggled, context_, [this](bool on) {
    try {
      login_item.set(on);
    } catch (const std::exception& error) {
      QSignalBlocker quiet(open_at_login);
      open_at_login->setChecked(login_item.enabled());
      show_box(
          QMessageBox::Warning, "Open at Login",
          std::string("BrenvoDrive couldn't change whether it opens at login: ") + error.what(),
          [] {});
    }
  });
  activity_menu->add(open_at_login);
}

void BrenvoApp::pause_sync(PauseLength length) {
  // The pass under way stops at its next file; its completion then finds
  // the pause and says so.
  stop_pass_->store(true);
  try {
    sync_pause.pause(length, std::time(nullptr));
  } catch (const SystemError& error) {
    show_box(QMessageBox::Warning, "Pause Syncing",
             "Syncing is paused, but BrenvoDrive couldn't note the pause, so it ends when "
             "BrenvoDrive quits.\n\n" +
                 std::string(error.what()),
             [] {});
  }
  paused_now();
}

void BrenvoApp::resume_sync() {
  sync_pause.resume();
  stop_pass_->store(false);
  paused_now();
}

void BrenvoApp::notify(const Notice& notice) {
  if (std::optional<Notice> shown = notice_throttle_.note(notice, NoticeThrottle::Clock::now()))
    show_notice(*shown);
  arm_notice_timer();
}

void BrenvoApp::arm_notice_timer() {
  auto now = NoticeThrottle::Clock::now();
  if (std::optional<NoticeThrottle::Clock::time_point> next = notice_throttle_.next_due())
    notice_timer_->start(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(*next - now, NoticeThrottle::Clock::duration::zero())));
}

void BrenvoApp::show_notice(const Notice& notice) {
  if (!notices_) return;
  std::function<void()> clicked;
  if (!notice.reveal.empty())
    clicked = [this, guard = QPointer<QObject>(context_), path = notice.reveal] {
      if (guard) opener->open(reveal_command(settings_.system.open_folder_program, path), path);
    };
  notices_->show(notice, std::move(clicked));
}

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
        [engine = engine, stop = stop_pass_, system = settings_.system, allow = allow_deletions,
         quick] { return run_sync(*engine, system, allow, quick); },
        [this](SyncReport report) { sync_done(report); },
        [](const std::string& message) {
          SyncReport report;
          report.error = message;
          return report;
        });
  }
  QTimer::singleShot(settings_.sync_period, context_, [this] { sync_tick(); });
}

SyncReport BrenvoApp::run_sync(SyncEngine& engine, const SystemSettings& system,
                               int allow_deletions, bool quick) {
  SyncReport report;
  StatusSnapshot link;
  link.reachable = server_reachable(system);
  // The mount table is not read when the server does not answer.
  link.mounted = link.reachable && is_mounted(system);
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
      for (const PathFailure& failure : pass.failures) report.failed_paths.push_back(failure.rel);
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
  // One walk of the offline folder counts the changes that wait and the files.
  try {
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
  if (result.errors && result.quick) {
    // A quick pass saw only the offline changes: the failures of the full
    // pass before it stand until the next full pass.
    pass_errors = full_pass_errors_;
    for (const std::string& line : *result.errors)
      if (std::find(pass_errors.begin(), pass_errors.end(), line) == pass_errors.end())
        pass_errors.push_back(line);
  } else if (result.errors) {
    pass_errors = full_pass_errors_ = *result.errors;
  }
  if (result.errors) {
    for (size_t i = 0; i < result.errors->size() && i < result.failed_paths.size(); ++i)
      failed_path_of_[(*result.errors)[i]] = result.failed_paths[i];
    log_new_failures();
  }
  if (result.conflicts) conflicts = *result.conflicts;
  if (!pass_conflicts_->empty()) {
    const auto& [rel, copy] = pass_conflicts_->front();
    notify({.kind = NoticeKind::kConflict,
            .count = static_cast<int64_t>(pass_conflicts_->size()),
            .subject = rel,
            .reveal = join(settings_.cache_dir, copy)});
    pass_conflicts_->clear();
  }
  if (result.errors && !result.quick) {  // a full pass ran to its end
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
    held_deletions = result.held_deletions;
    review_deletions->setEnabled(!held_deletions.empty());
    if (held_deletions.empty())
      answered_deletions.clear();
    else if (!asking_about_deletions_ && asks_by_itself(held_deletions, answered_deletions,
                                                        engine->max_delete, result.synced_files))
      ask_about_deletions(held_deletions);
  }
  if (result.errors && !result.quick) {
    bool over = result.kept_offline_bytes > engine->cache_limit;
    if (over && !told_kept_over_limit_)
      show_box(QMessageBox::Information, "Folders Kept Offline",
               kept_over_limit_text(result.kept_offline_bytes, engine->cache_limit), [] {});
    told_kept_over_limit_ = over;
  }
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

void BrenvoApp::show_progress(const ProgressFigures& figures) {
  // A pass's figures reach the UI thread before its completion does; a
  // pass that is over shows its own texts.
  if (!syncing || showing_pause_) return;
  // The progress stands in for the status line only: the failures and
  // conflicts lines of the last completion stay below it.
  show_sync_text(with_status_line(sync_text_, progress_text(figures)));
}

void BrenvoApp::show_sync_text(const std::string& text) {
  // The window cannot grow: the label shows what fits, and the whole text
  // waits in its tooltip.
  QString whole = qs(text);
  sync_label->setText(fit_rows(whole, sync_label->font(), kSyncWrapPixels, sync_rows()));
  sync_label->setToolTip(Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal));
}

std::string deletions_question(const std::vector<HeldDeletion>& held) {
  std::string text;
  int sides = 0;
  for (const char* side : {"offline", "server"}) {
    std::vector<std::string_view> paths;
    for (const HeldDeletion& deletion : held)
      if (deletion.side == side) paths.push_back(deletion.rel);
    if (paths.empty()) continue;
    ++sides;
    int count = static_cast<int>(paths.size());
    text += std::to_string(count) + " file" + plural(count) +
            (side == std::string_view("offline")
                 ? " deleted offline would be moved to the server trash:\n"
                 : " deleted on the server would be removed from the offline folder:\n");
    size_t named = std::min(paths.size(), DELETIONS_NAMED);
    for (size_t i = 0; i < named; ++i) text += "    " + std::string(paths[i]) + "\n";
    if (paths.size() > named)
      text += "    …and " + std::to_string(paths.size() - named) + " more\n";
  }
  bool offline = std::any_of(held.begin(), held.end(), [](const HeldDeletion& deletion) {
    return deletion.side == "offline";
  });
  text += "\nCarry out these deletions? Until you agree, ";
  if (sides == 2)
    text +=
        "the files deleted offline stay on the server, and those deleted on the server "
        "stay in the offline folder.";
  else if (offline)
    text += "these files stay on the server.";
  else
    text += "these files stay in the offline folder.";
  return text;
}

bool asks_by_itself(const std::vector<HeldDeletion>& held,
                    const std::vector<HeldDeletion>& answered, int max_delete, int64_t synced) {
  auto unanswered = std::count_if(held.begin(), held.end(), [&](const HeldDeletion& deletion) {
    return std::find(answered.begin(), answered.end(), deletion) == answered.end();
  });
  return holds_deletions(unanswered, synced, max_delete, 0, true);
}

std::string held_line(size_t count) {
  return std::to_string(count) + " deletion" + plural(static_cast<int64_t>(count)) +
         " held until you agree";
}

std::string kept_over_limit_text(int64_t kept, int64_t limit) {
  return "The folders you keep offline hold " + human(static_cast<double>(kept)) +
         ", more than the " + human(static_cast<double>(limit)) +
         " that BrenvoDrive keeps offline. They stay offline all the same; other files leave "
         "the offline folder to make room.";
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
    QString text = qs(pass_errors[i]);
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

int BrenvoApp::sync_rows() const {
  QLayout* column = root.centralWidget()->layout();
  QMargins margins = column->contentsMargins();
  int room = root.height() - margins.top() - margins.bottom();
  for (int i = 0; i < column->count(); ++i) {
    QLayoutItem* item = column->itemAt(i);
    if (item->widget() != sync_label) room -= item->sizeHint().height();
  }
  return std::max(1, room / sync_label->fontMetrics().lineSpacing());
}

void BrenvoApp::open_folder() {
  try {
    make_dirs(settings_.cache_dir);
  } catch (const SystemError& error) {
    opener->failed("BrenvoDrive couldn't open " + settings_.cache_dir + ": " + error.what());
    return;
  }
  opener->open({settings_.system.open_folder_program, settings_.cache_dir}, settings_.cache_dir);
}

}  // namespace brenvo

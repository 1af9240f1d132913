// The controller's widgets, its menus, the pause and the desktop notices. The
// sync loop is in sync_loop.cc, its texts in window_texts.cc, the status loop
// and the mount button in mount_control.cc.
#include "brenvo_app/brenvo_app.h"

#include <QAction>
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
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <utility>

#include "brenvo_app/activity_menu.h"
#include "brenvo_app/conflicts_window.h"
#include "brenvo_app/kept_menu.h"
#include "brenvo_app/opener.h"
#include "brenvo_app/progress_relay.h"
#include "brenvo_app/trash_window.h"
#include "brenvo_base/paths.h"
#include "brenvo_sync/error.h"
#include "brenvo_sync/fs.h"
#include "brenvo_sync/kept_folders.h"

namespace brenvo {
namespace {

constexpr int kButtonChars = 16;
// The window is 400 wide with margins of 20 on both sides, which leaves 360 for text.
constexpr int kSyncWrapPixels = 360;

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
  // The width comes from the digit count and the style, not from the text, so buttons with the
  // same font get one width.
  button->setFixedWidth(
      button->style()->sizeFromContents(QStyle::CT_PushButton, &option, content, button).width());
  row->addWidget(button);
  return button;
}

/// Shows a box as soon as the window it watches is on screen, then goes.
class ShowWhenExposed : public QObject {
 public:
  // As a child of the box it goes with it if the box is destroyed before the window is exposed; Qt
  // then drops the event filter by itself.
  ShowWhenExposed(QWindow* window, QWidget* box) : QObject(box), box_(box) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // An expose event can also come when a window stops being visible, so isExposed() decides.
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      // The filter comes off first, so that later events do not show the box again while
      // deleteLater() waits for the event loop. Deleting at once would destroy the object inside
      // its own handler.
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
    // A new pixmap's contents are undefined, so it has to be cleared before the drawing is laid
    // over it.
    pixels.fill(Qt::transparent);
    QPainter painter(&pixels);
    drawing.render(&painter);
    // The painter has to let go of the pixmap before the icon takes it.
    painter.end();
    icon.addPixmap(pixels);
  }
  return icon;
}

}  // namespace

void show_over(QWidget& window, QWidget* box) {
  QWindow* native = window.windowHandle();
  // A hidden window, or one without a native window yet, might not be exposed at all, so the box
  // is shown without waiting; so it is when the window is already on screen. In the remaining case
  // ShowWhenExposed shows it at the first exposure.
  if (!window.isVisible() || native == nullptr || native->isExposed()) {
    box->show();
    return;
  }
  new ShowWhenExposed(native, box);
}

// settings is moved into settings_ while the members are set up. Members that read settings, such
// as engine and login_item, have to be declared before settings_, because members are initialised
// in the order of their declaration; those that read settings_, such as drive_status_, have to
// come after it. The body reads settings_ for the same reason.
BrenvoApp::BrenvoApp(QMainWindow& root_window, AppSettings settings)
    : root(root_window),
      engine(std::make_shared<SyncEngine>(SyncOptions{.remote_root = settings.remote_root,
                                                      .cache_dir = settings.cache_dir,
                                                      .state_file = settings.state_file,
                                                      .cache_limit = settings.cache_limit,
                                                      .require_mount = settings.require_mount,
                                                      .change_journal = true})),
      sync_pause(settings.state_file + ".paused"),
      login_item(settings.autostart_dir),
      settings_(std::move(settings)),
      drive_status_(std::make_shared<MountStatus>(settings_.system)),
      notices_(settings_.notices ? settings_.notices() : nullptr),
      notice_throttle_(settings_.notice_quiet),
      context_(new QObject(&root_window)) {
  engine->idle_settings = settings_.idle;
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
  // Notices that the throttle holds back come out here. The timer fires once and is then set again
  // for the next one due; what falls due while the window is active is not shown, since the user
  // already has the window in front.
  notice_timer_ = new QTimer(context_);
  notice_timer_->setSingleShot(true);
  QObject::connect(notice_timer_, &QTimer::timeout, context_, [this] {
    for (const Notice& notice : notice_throttle_.due(NoticeThrottle::Clock::now()))
      if (!root.isActiveWindow()) show_notice(notice);
    arm_notice_timer();
  });
  engine->on_progress =
      relay_to_ui(context_, [this](const ProgressFigures& figures) { show_progress(figures); });
  build_widgets();
  // The order matters from here on: ActivityMenu is given a reference to *opener, and the entries
  // below go in through activity_menu->add(), so both objects have to exist first.
  opener = std::make_unique<Opener>(root, context_, settings_.open_wait);
  activity_menu = std::make_unique<ActivityMenu>(
      root, context_, ActivityLog(settings_.activity_log), settings_.cache_dir,
      settings_.system.open_folder_program, *opener);
  trash_window = std::make_unique<TrashWindow>(root, context_, settings_.remote_root,
                                               [this] { return mounted; });
  recently_deleted = new QAction(QStringLiteral("Recently Deleted…"), &root);
  QObject::connect(recently_deleted, &QAction::triggered, context_,
                   [this] { trash_window->open(); });
  activity_menu->add(recently_deleted);
  conflicts_window =
      std::make_unique<ConflictsWindow>(root, context_, settings_.cache_dir, settings_.remote_root,
                                        settings_.system.open_folder_program, *opener);
  resolve_conflicts = new QAction(QStringLiteral("Resolve Conflicts…"), &root);
  QObject::connect(resolve_conflicts, &QAction::triggered, context_,
                   [this] { conflicts_window->open(); });
  activity_menu->add(resolve_conflicts);
  // What they changed on the server is read by a full pass at the next tick.
  trash_window->changed_server = [this] { full_pass_due_ = true; };
  conflicts_window->changed_server = [this] {
    full_pass_due_ = true;
    withdraw_notices(NoticeKind::kConflict);
    activity_menu->look_for_conflicts();
  };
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
  // The engine holds a plain pointer to the flag that pause_sync() sets, so the flag has to
  // outlive any pass that reads it.
  engine->stop = stop_pass_.get();
  // Last, so that the widgets, menus and callbacks set up above exist before anything starts.
  start_up();
}

// Deleting the context first ends the connections made with it, and its notice timer, before the
// members they use are destroyed. If the window has already deleted it as its child, the pointer
// is null and delete does nothing.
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
  // The window's menu is on a right click; this button shows that it exists.
  more_button = new QToolButton;
  more_button->setText(QStringLiteral("⋯"));
  more_button->setToolTip(
      QStringLiteral("More: the activity log, conflicts, recently deleted "
                     "files, pausing… (also on a right click)"));
  more_button->setAccessibleName(QStringLiteral("More"));
  more_button->setPopupMode(QToolButton::InstantPopup);
  more_button->setAutoRaise(true);
  auto* more_menu = new QMenu(more_button);
  // Runs at each opening, by which time the constructor has made activity_menu; it does not exist
  // yet when build_widgets() connects this.
  QObject::connect(more_menu, &QMenu::aboutToShow, context_, [this, more_menu] {
    // Its conflict copies' submenu is then filled before it opens.
    activity_menu->look_for_conflicts();
    // The actions are not owned by this menu, so clear() takes them out without deleting them; the
    // list is then read afresh from the window.
    more_menu->clear();
    more_menu->addActions(root.actions());
  });
  more_button->setMenu(more_menu);
  row->addWidget(more_button);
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
  // The width has to match the one show_sync_text() gives to fit_rows(), or the label would wrap
  // at other places than were counted.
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
  // A pause noted by an earlier run may still hold, so the entry starts from the stored state.
  resume_action->setEnabled(sync_pause.active(std::time(nullptr)));
}

void BrenvoApp::build_login_entry() {
  open_at_login = new QAction(QStringLiteral("Open at Login"), &root);
  open_at_login->setCheckable(true);
  // Set before toggled is connected, so showing the current state does not write it again.
  open_at_login->setChecked(login_item.enabled());
  open_at_login->setVisible(login_item.available());
  QObject::connect(open_at_login, &QAction::toggled, context_, [this](bool on) {
    try {
      login_item.set(on);
    } catch (const std::exception& error) {
      // Putting the check mark back would emit toggled and call this handler again; the blocker
      // holds that back.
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
  // A pause that cannot be written still holds for this run, so the box tells of it and
  // paused_now() follows either way.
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
  // Left set, the flag would stop the next pass as well.
  stop_pass_->store(false);
  paused_now();
}

void BrenvoApp::notify(const Notice& notice) {
  if (root.isActiveWindow()) return;
  // note() gives back what is to be shown now, or nothing when there is nothing to show yet. The
  // timer is set in both cases, because the throttle's next due time may have changed.
  if (std::optional<Notice> shown = notice_throttle_.note(notice, NoticeThrottle::Clock::now()))
    show_notice(*shown);
  arm_notice_timer();
}

void BrenvoApp::withdraw_notices(NoticeKind kind) {
  // The waiting ones go too, or the timer could bring up a notice of this kind after its cause is
  // gone.
  notice_throttle_.drop(kind);
  if (notices_) notices_->withdraw(kind);
}

void BrenvoApp::arm_notice_timer() {
  auto now = NoticeThrottle::Clock::now();
  // Rounded up, since a timer of whole milliseconds could fire too early: 0.4 ms left becomes 1
  // ms, not 0. A time already past becomes 0. With nothing due, the timer is left as it is.
  if (std::optional<NoticeThrottle::Clock::time_point> next = notice_throttle_.next_due())
    notice_timer_->start(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(*next - now, NoticeThrottle::Clock::duration::zero())));
}

void BrenvoApp::show_notice(const Notice& notice) {
  if (!notices_) return;
  // A notice may be clicked after this object is gone. The destructor deletes context_, so an
  // empty guard tells the handlers not to touch this.
  std::function<void()> clicked;
  if (notice.kind == NoticeKind::kConflict)
    clicked = [this, guard = QPointer<QObject>(context_)] {
      if (guard) conflicts_window->open();
    };
  else if (notice.kind == NoticeKind::kHeldDeletions)
    clicked = [this, guard = QPointer<QObject>(context_)] {
      if (!guard) return;
      // showNormal() brings back a minimised window, which raise() alone would not.
      root.showNormal();
      root.raise();
      root.activateWindow();
      review_held_deletions();
    };
  else if (!notice.reveal.empty())
    clicked = [this, guard = QPointer<QObject>(context_), path = notice.reveal] {
      if (guard) opener->open(reveal_command(settings_.system.open_folder_program, path), path);
    };
  notices_->show(notice, std::move(clicked));
}

void BrenvoApp::show_sync_text(const std::string& text) {
  // The window cannot grow: the label shows what fits, and the whole text
  // waits in its tooltip.
  QString whole = qs(text);
  sync_label->setText(fit_rows(whole, sync_label->font(), kSyncWrapPixels, sync_rows()));
  sync_label->setToolTip(Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal));
}

// Counts the text rows that fit in the fixed window: its height less the margins and the hinted
// height of each other item, spacers included. If 420 less 40 leaves 380 and the others take 320,
// 60 pixels at a line spacing of 17 give 3 rows. The result is at least 1, even with no room left.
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

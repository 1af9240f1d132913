// The texts that the window writes: the status lines, the question about held
// deletions, and the layout of a long text in the few rows the window has.
#include <QFont>
#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "brenvo_app/brenvo_app.h"
#include "brenvo_sync/decision.h"

namespace brenvo {
namespace {

// Chooses the ending for a count: 1 gives "", while 0 and 2 both give "s".
std::string plural(int64_t count) { return count == 1 ? "" : "s"; }

/// One row of a line of text: where it starts in the line, and its text.
struct Row {
  // Counted in the line before its trailing spaces are trimmed, so that `fit_rows` can cut the
  // rest of the line from exactly here.
  qsizetype start = 0;
  QString text;
};

/// The rows of one line of text at `width` pixels: broken between words
/// where it can be, anywhere where a word is wider than a row.
std::vector<Row> wrap_line(const QString& line, const QFont& font, int width) {
  // The layout takes its text as one paragraph, so `fit_rows` splits at line breaks before it
  // calls this.
  QTextLayout layout(line, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  std::vector<Row> rows;
  layout.beginLayout();
  // Setting the width is what breaks the row, so it has to come before the row's start and length
  // are read. An invalid row means that the text is used up.
  for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
    row.setLineWidth(width);
    // The spaces at which a row broke count towards its length; they are trimmed from the copy
    // alone, and `start` still points into the whole line.
    QString text = line.mid(row.textStart(), row.textLength());
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    rows.push_back({row.textStart(), text});
  }
  layout.endLayout();
  // Every line yields at least one row, even an empty one: `fit_rows` takes `size() - 1` and
  // `back()` of the result without checking.
  if (rows.empty()) rows.push_back({});
  return rows;
}

}  // namespace

// Hours 0 and 12 both show as 12, told apart by AM and PM: 00:05:09 gives "12:05:09 AM" and
// 13:05:09 gives "1:05:09 PM".
std::string clock_text(const std::tm& time) {
  int hour = time.tm_hour % 12 == 0 ? 12 : time.tm_hour % 12;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %s", hour, time.tm_min, time.tm_sec,
                time.tm_hour < 12 ? "AM" : "PM");
  return buffer;
}

// The first line takes the first case that holds: an error of the whole pass, then online, then
// offline with changes waiting, then plain offline. Further lines follow it, which
// `with_status_line` can keep while it swaps the first.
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
  // Failed files are left out when the pass itself failed. Otherwise the line counts them all but
  // quotes just the first error. Conflicts below are told in either case.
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

// Swaps the first line and keeps the rest, line break included: "Synced\n2 files" with "Syncing"
// gives "Syncing\n2 files". A text of one line is replaced whole.
std::string with_status_line(const std::string& text, const std::string& line) {
  size_t first_line_end = text.find('\n');
  return first_line_end == std::string::npos ? line : line + text.substr(first_line_end);
}

// An unknown or zero total gives an empty bar instead of a division by zero. The division is done
// in doubles, since whole numbers would give 0 until the drive is full; a use beyond the total
// stops at the full bar.
int storage_steps(long long used, long long total) {
  if (total <= 0) return 0;
  double fraction = static_cast<double>(used) / static_cast<double>(total);
  return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * STORAGE_BAR_STEPS));
}

// Wraps every line first to learn how many rows the text needs, and only when they exceed `rows`
// shares the rows out and cuts lines with "…".
QString fit_rows(const QString& text, const QFont& font, int width, int rows) {
  // Zero or fewer rows count as one, so that at least one line is shown and the unsigned sums
  // below don't wrap.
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
  // With 4 rows for lines that need 3, 1 and 2, each line gets one row and the spare one goes to
  // the first: the budgets are 2, 1 and 1. The first and third lines are then cut, and the second
  // is shown whole.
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
    // The last row of the budget is held back, as it may have to be the cut one.
    for (size_t row = 0; row + 1 < budget[i]; ++row) shown.append(line_rows[row].text);
    // A line whose rows all fit is shown as it is, except the last one shown when more lines
    // follow: that one has to end in "…" to tell that text is left out.
    if (budget[i] == line_rows.size() &&
        !(last && lines_shown < static_cast<size_t>(lines.size()))) {
      shown.append(line_rows.back().text);
      continue;
    }
    // The rest of the line, and of the text when lines are left out, cut to
    // one row that ends in "…".
    QString rest = lines[i].mid(line_rows[budget[i] - 1].start);
    if (last) rest += QLatin1Char(' ') + lines.mid(static_cast<qsizetype>(i) + 1).join(' ');
    // The added "…" is there even when the rest fits the width; when it doesn't, Qt cuts the text
    // and puts its own "…" at the cut.
    shown.append(metrics.elidedText(rest + QStringLiteral(" …"), Qt::ElideRight, width));
  }
  return shown.join(QLatin1Char('\n'));
}
// Lists the deletions by side, offline first, and words the closing sentence by which sides had
// any.
std::string deletions_question(const std::vector<HeldDeletion>& held) {
  std::string text;
  int sides = 0;
  for (const char* side : {"offline", "server"}) {
    std::vector<std::string_view> paths;
    for (const HeldDeletion& deletion : held)
      if (deletion.side == side) paths.push_back(deletion.rel);
    if (paths.empty()) continue;
    // Counts just the sides with deletions, so that 2 calls for the sentence that names both.
    ++sides;
    int count = static_cast<int>(paths.size());
    text += std::to_string(count) + " file" + plural(count) +
            (side == std::string_view("offline")
                 ? " deleted offline would be moved to the server trash:\n"
                 : " deleted on the server would be removed from the offline folder:\n");
    // The first paths in the order of `held` are named and the others counted: with 3 more than
    // the limit, the list ends in "…and 3 more".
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

// Puts only the deletions not yet answered to `holds_deletions`: with 5 held and 4 of them in
// `answered`, it is asked about 1. An answered deletion thus doesn't add to the count again.
bool asks_by_itself(const std::vector<HeldDeletion>& held,
                    const std::vector<HeldDeletion>& answered, int max_delete, int64_t synced) {
  auto unanswered = std::count_if(held.begin(), held.end(), [&](const HeldDeletion& deletion) {
    return std::find(answered.begin(), answered.end(), deletion) == answered.end();
  });
  return holds_deletions(unanswered, synced, max_delete, 0, true);
}

// A side other than these two leaves the line without a prefix.
std::string problem_entry(const std::string& line, const std::string& side) {
  if (side == "offline") return "In the offline folder: " + line;
  if (side == "server") return "On the server: " + line;
  return line;
}

std::string held_line(size_t count) {
  return std::to_string(count) + " deletion" + plural(static_cast<int64_t>(count)) +
         " held until you agree";
}

// The wording takes for granted that `kept` is above `limit`; the caller decides that, as nothing
// here compares them.
std::string kept_over_limit_text(int64_t kept, int64_t limit) {
  return "The folders you keep offline hold " + human(static_cast<double>(kept)) +
         ", more than the " + human(static_cast<double>(limit)) +
         " that BrenvoDrive keeps offline. They stay offline all the same; other files leave "
         "the offline folder to make room.";
}

}  // namespace brenvo

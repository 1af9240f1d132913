// The main of the Qt test binaries: one QApplication for every test, on the
// offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler qt_handler = nullptr;

// The offscreen platform says this of every window it shows; it tells
// nothing about the code under test and buries the test output.
void quieter(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == "This plugin does not support propagateSizeHints()") return;
  qt_handler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  qt_handler = qInstallMessageHandler(quieter);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // As the program does: background tasks of the last tests may still run,
  // so end here instead of destroying the application under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

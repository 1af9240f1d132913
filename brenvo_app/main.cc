// BrenvoDrive: the network drive and its offline copy, in one small window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "brenvo_app/startup.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int status = brenvo::run_program(
      brenvo::AppSettings{},
      brenvo::find_companion(QCoreApplication::applicationDirPath().toStdString()));
  // Background tasks may still be running and are abandoned: end the process
  // here rather than run destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}

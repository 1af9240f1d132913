// BrenvoDrive: the network drive and its offline copy, in one small window.
#include <QApplication>

#include "brenvo_app/startup.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int status = brenvo::run_program(
      brenvo::AppSettings{},
      brenvo::find_companion(QCoreApplication::applicationDirPath().toStdString()));
  brenvo::end_program(status);
}

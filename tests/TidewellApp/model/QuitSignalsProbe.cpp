// A program of the quit-signal tests: installs the application's quit signals, sends itself the
// signal named by its first argument (SIGHUP by default) once its event loop runs, and tells by
// its exit status how the loop ended: 0 when the signal quit it, 3 when it ran on to its
// one-second limit, 2 when the signals could not be installed.

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdlib>

#include "TidewellApp/QuitSignals.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (!tidewell::QuitSignals::install()) return 2;
  const int signal = argc > 1 ? std::atoi(argv[1]) : SIGHUP;
  QTimer::singleShot(0, [signal] { ::raise(signal); });
  QTimer::singleShot(1000, [] { QCoreApplication::exit(3); });
  return QCoreApplication::exec();
}

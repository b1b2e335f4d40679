// A check of the thread sanitizer's suppressions (tools/tsan-qt.supp), not of the program: a
// race planted between two functions of our own, shaped like the window's job runner (an event
// the loop delivers starts a thread, then writes a flag that thread reads). Both sides have Qt's
// frames below them. Run under the sanitizer with the suppressions, it must be reported: a
// suppression that matches Qt anywhere in a stack would hide it. tools/dev.sh runs it and fails
// when the sanitizer stays silent.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <thread>

namespace {

bool g_flag = false;  // unguarded on purpose

__attribute__((noinline)) void planted_reader() {
  for (int i = 0; i < 1000000 && !g_flag; ++i) std::this_thread::yield();
}

__attribute__((noinline)) void planted_writer() { g_flag = true; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::thread worker;
  QTimer::singleShot(0, [&] {
    worker = std::thread([] { planted_reader(); });
    QTimer::singleShot(10, [&] {
      planted_writer();
      worker.join();
      app.quit();
    });
  });
  const int code = app.exec();
  std::puts("planted race ran");
  return code;
}

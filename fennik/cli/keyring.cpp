#include "fennik/cli/keyring.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fennik/cli/args.h"
#include "fennik/cli/terminal.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::cli {

namespace {

// A keyring that answers at once takes well under this; the key derivation of the same call
// (a PIN's, about a second) too.
constexpr std::chrono::seconds NOTICE{3};

[[noreturn]] void end_now(const std::string& text, int code) {
  log_line(text, LogTag::err);
  std::fflush(stdout);
  std::fflush(stderr);
  // The call's thread still uses what this thread holds: no destructor may run under it.
  std::_Exit(code);
}

}  // namespace

std::chrono::seconds keyring_limit() {
  if (auto v = platform::env("FK_KEYRING_LIMIT_SECONDS")) {
    char* end = nullptr;
    const long n = std::strtol(v->c_str(), &end, 10);
    if (end && *end == 0 && !v->empty() && n > 0 && n <= 86400) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(60);
}

void with_keyring(const std::function<void()>& call) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([shared, &call] {
    std::exception_ptr failure;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(shared->mu);
    shared->failure = failure;
    shared->done = true;
    shared->cv.notify_all();
  });
  const auto limit = keyring_limit();
  // Said before the end even under a short limit.
  const auto notice =
      std::min<std::chrono::milliseconds>(NOTICE, std::chrono::milliseconds(limit) / 2);
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  std::unique_lock lock(shared->mu);
  // Woken often enough to hear Ctrl-C, which only sets g_stop.
  while (!shared->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared->done; })) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (g_stop) end_now(translate("cli", "已停止。"), ITEM_ERRORS);
    if (waited >= limit)
      end_now(fill(translate("cli",
                             "✘ 系統的鑰匙圈（keyring）%1 秒都沒有回應，沒有做完。"
                             "先在桌面上把鑰匙圈解鎖，再試一次。"),
                   {std::to_string(limit.count())}),
              VAULT_PROBLEM);
    if (!told && waited >= notice) {
      told = true;
      log_line(fill(translate("cli",
                              "正在等系統的鑰匙圈（keyring）回應…（它可能在等人解鎖；"
                              "最多等 %1 秒）"),
                    {std::to_string(limit.count())}),
               LogTag::warn);
    }
  }
  lock.unlock();
  worker.join();
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace fk::cli

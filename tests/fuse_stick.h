// A stick that can be made not to answer, for the tests that show the window waits for no
// drive: an exFAT image served by exfat-fuse (a FUSE daemon, which SIGSTOP holds), and a stop of
// that daemon that ends on its own after 20 s, saying so. Needs private_mounts() (mounts.h)
// first, so that the mount goes with the test's process.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fk::test {

// The process whose command line holds `word` and names `file` (a FUSE daemon by its image).
inline pid_t process_serving(const std::string& word, const std::string& file) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string part;
    bool named = false, serves = false;
    while (std::getline(in, part, '\0')) {
      named = named || part.find(word) != std::string::npos;
      serves = serves || part == file;
    }
    if (named && serves) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// An exFAT image served by exfat-fuse at `mnt`, its daemon known: a stick that can be made not
// to answer. Detached, with its loop device, when it goes. Needs private_mounts() first.
class FuseStick {
 public:
  FuseStick(const std::string& img, const std::string& mnt) : mnt_(mnt) {
    std::filesystem::create_directories(mnt);
    if (std::system(("truncate -s 32M '" + img + "' && mkfs.exfat '" + img + "' >/dev/null 2>&1")
                        .c_str()) == 0)
      if (FILE* p = ::popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r")) {
        char buf[256] = {};
        if (std::fgets(buf, sizeof buf, p)) {
          loop_ = buf;
          while (!loop_.empty() && std::isspace(static_cast<unsigned char>(loop_.back())))
            loop_.pop_back();
        }
        ::pclose(p);
      }
    const std::string serve = "mount.exfat-fuse '" + loop_ + "' '" + mnt + "' >/dev/null 2>&1";
    if (!loop_.empty() && std::system(serve.c_str()) == 0) {
      mounted_ = true;
      daemon_ = process_serving("exfat", loop_);
    }
  }
  ~FuseStick() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
    ::umount2(mnt_.c_str(), MNT_DETACH);
    if (!loop_.empty()) (void)std::system(("losetup -d '" + loop_ + "' 2>/dev/null").c_str());
  }
  FuseStick(const FuseStick&) = delete;
  FuseStick& operator=(const FuseStick&) = delete;
  // False when there is no loop device or no exfat-fuse here.
  bool mounted() const { return mounted_; }
  pid_t daemon() const { return daemon_; }

 private:
  std::string mnt_, loop_;
  bool mounted_ = false;
  pid_t daemon_ = 0;
};

// Stops the daemon of a stick until told to go on (go()), or for 20 s at most: a window that
// waits for the stick goes on then, and `answered` says so.
class Unanswering {
 public:
  explicit Unanswering(pid_t daemon) : daemon_(daemon) {
    stopped_ = ::kill(daemon, SIGSTOP) == 0;
    stick_ = std::thread([this] {
      for (int i = 0; i < 2000 && !go_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      answered = true;
      ::kill(daemon_, SIGCONT);
    });
  }
  ~Unanswering() { go(); }
  Unanswering(const Unanswering&) = delete;
  Unanswering& operator=(const Unanswering&) = delete;
  bool stopped() const { return stopped_; }
  void go() {
    go_ = true;
    if (stick_.joinable()) stick_.join();
  }
  std::atomic<bool> answered{false};

 private:
  pid_t daemon_;
  bool stopped_ = false;
  std::atomic<bool> go_{false};
  std::thread stick_;
};

// Drops the system's cached names and attributes, so that the next look at a stick's folder
// has to ask the stick; false where that is not allowed.
inline bool drop_cached_names() {
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "2\n";
  return static_cast<bool>(drop.flush());
}

}  // namespace fk::test

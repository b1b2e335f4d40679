// Mounts for tests: a mount namespace of the process's own, so that whatever a test mounts
// vanishes with the process (each GoogleTest case runs in its own process under ctest), and
// small file-system images on loop devices. Both answer "" on success, else why not, for a skip.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace fk::test {

inline std::string private_mounts() {
  if (::geteuid() != 0) return "needs root for mounts";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "no private mount namespace here";
  return "";
}

// Runs `work` in a child process, in a mount namespace of its own, with a fresh tmpfs of
// `size` (mount(8)'s form: "10m") mounted at the folder it is given; a full disk for real. The
// child's exit code is `work`'s answer (0 for success; a check that fails returns its own
// number); 77 when the tmpfs cannot be mounted here (the caller skips), 128 when the child died.
inline int in_child_on_small_tmpfs(const std::string& size,
                                   const std::function<int(const std::string& mnt)>& work) {
  const std::string mnt =
      (std::filesystem::temp_directory_path() / ("fk-small-" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(mnt);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!private_mounts().empty() ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      ::_exit(77);
    ::_exit(work(mnt));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove(mnt, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A `size` image of `fstype` at `img`, made with the mkfs options `opts` (a label, a UUID),
// mounted at `mnt` (created).
inline std::string mount_image(const std::string& img, const std::string& mnt,
                               const std::string& opts = "-L STICK",
                               const std::string& fstype = "ext4",
                               const std::string& size = "16M") {
  std::filesystem::create_directories(mnt);
  const std::string quiet = fstype == "ext4" ? " -q -F " : " ";
  const std::string cmd = "truncate -s " + size + " '" + img + "' && mkfs." + fstype + quiet +
                          opts + " '" + img + "' >/dev/null && mount -o loop '" + img + "' '" +
                          mnt + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? "" : "loop devices are not available here";
}

// A tmpfs of `size` (mount(8)'s form: "32m") at `dir` (created), for a test that needs a
// folder on a small file system; detached when it goes. Needs private_mounts() first.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace fk::test

// The FUSE side of a view, on libfuse3's high-level interface: names come from the tree's
// current snapshot, content from the entries' chunks, one chunk at a time into memory that is
// kept from swap and wiped when it goes.
#define FUSE_USE_VERSION 35
#include "fk_view/mount.h"

#include <chrono>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/ignored.h"
#include "fk_core/platform/memory.h"
#include "fk_core/texts.h"

namespace fk::view {
namespace {

constexpr size_t STORED = CHUNK + GCM_TAG;
constexpr int SERVERS = 4;

// One file open in the view: its entry open, and two chunks' room (kept from swap, wiped when
// it goes): the one a read is served from, and the next, decrypted ahead on the prefetch thread
// while the first is read, so that reading a large file keeps both the decryption and the
// kernel busy.
struct Slot {
  uint64_t index = UINT64_MAX;  // the chunk it holds or is being filled with; none
  bool filling = false;
  bool failed = false;  // did not authenticate (or could not be read): its bytes are wiped
  size_t len = 0;
  uint8_t* buf = nullptr;
  size_t room = 0;
  std::optional<Gcm> gcm;
};

struct Handle {
  explicit Handle(std::shared_ptr<const Node> n) : node(std::move(n)) {}
  ~Handle() {
    for (Slot& s : slots) platform::locked_free(s.buf, s.room);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Decrypts chunk `i` into `s`, which the caller marked as filling it (not under `mu`).
  void fill(Slot& s, uint64_t i) {
    bool failed = false;
    size_t len = 0;
    try {
      len = chunks->read(i, s.buf, *s.gcm);
    } catch (const std::exception&) {
      explicit_bzero(s.buf, s.room);
      failed = true;
    }
    std::lock_guard lock(mu);
    s.len = len;
    s.failed = failed;
    s.filling = false;
    done.notify_all();
  }

  std::shared_ptr<const Node> node;
  std::optional<EntryChunks> chunks;  // of a file
  std::mutex mu;
  std::condition_variable done;  // a slot finished filling
  Slot slots[2];                 // chunk i lives in slots[i % 2]
};

// Decrypts chunks ahead of the reads on a thread of its own.
class Prefetch {
 public:
  Prefetch() : thread_([this] { run(); }) {}
  ~Prefetch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  void add(std::shared_ptr<Handle> h, uint64_t i) {
    {
      std::lock_guard lock(mu_);
      todo_.emplace_back(std::move(h), i);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !todo_.empty(); });
      if (stop_) return;
      auto [h, i] = std::move(todo_.front());
      todo_.pop_front();
      lock.unlock();
      h->fill(h->slots[i % 2], i);
      h.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::pair<std::shared_ptr<Handle>, uint64_t>> todo_;
  bool stop_ = false;
  std::thread thread_;
};

timespec timespec_of(double s) {
  timespec t{};
  if (s <= 0) return t;
  t.tv_sec = static_cast<time_t>(s);
  t.tv_nsec = static_cast<long>((s - double(t.tv_sec)) * 1e9);
  if (t.tv_nsec < 0) t.tv_nsec = 0;
  if (t.tv_nsec > 999999999) t.tv_nsec = 999999999;
  return t;
}

}  // namespace

struct Mount::Ops {
  Tree* tree = nullptr;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  std::atomic<int> open{0};
  // Every handle given out and not released yet: those the kernel never releases (the view
  // ended while they were open) are wiped when it ends.
  std::mutex handles_mu;
  std::map<Handle*, std::shared_ptr<Handle>> handles;
  std::optional<Prefetch> prefetch{std::in_place};

  uint64_t keep(std::shared_ptr<Handle> h) {
    std::lock_guard lock(handles_mu);
    Handle* raw = h.get();
    handles.emplace(raw, std::move(h));
    ++open;
    return reinterpret_cast<uint64_t>(raw);
  }
  std::shared_ptr<Handle> shared(uint64_t fh) {
    std::lock_guard lock(handles_mu);
    const auto it = handles.find(reinterpret_cast<Handle*>(fh));
    return it == handles.end() ? nullptr : it->second;
  }
  void drop(uint64_t fh) {
    std::shared_ptr<Handle> h;  // goes (wiping its chunks) outside the lock
    std::lock_guard lock(handles_mu);
    const auto it = handles.find(reinterpret_cast<Handle*>(fh));
    if (it == handles.end()) return;
    h = std::move(it->second);
    handles.erase(it);
    --open;
  }
  void drop_all() {
    prefetch.reset();  // holds handles of its own until it is done
    std::lock_guard lock(handles_mu);
    handles.clear();
    open = 0;
  }

  static Ops& self() { return *static_cast<Ops*>(fuse_get_context()->private_data); }

  void fill(const Node& n, struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    st->st_mode = (n.dir ? S_IFDIR : S_IFREG) | n.mode;
    st->st_nlink = n.dir ? 2 : 1;
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_size = n.dir ? 0 : static_cast<off_t>(n.size);
    st->st_blksize = static_cast<blksize_t>(CHUNK);
    st->st_blocks = static_cast<blkcnt_t>((n.size + 511) / 512);
    st->st_mtim = timespec_of(n.mtime);
    st->st_atim = timespec_of(n.atime);
    st->st_ctim = st->st_mtim;
  }

  static void* init(fuse_conn_info* conn, fuse_config* cfg) {
    // What the kernel keeps of names and attributes goes stale after a second, so that a vault
    // that changed under the view shows it; content is kept between opens while the file's
    // size and time stay.
    cfg->entry_timeout = 1;
    cfg->attr_timeout = 1;
    cfg->negative_timeout = 1;
    cfg->auto_cache = 1;
    cfg->nullpath_ok = 1;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    return fuse_get_context()->private_data;
  }

  static int getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi && fi->fh) {
      self().fill(*reinterpret_cast<Handle*>(fi->fh)->node, st);
      return 0;
    }
    const auto node = self().tree->now()->find(path);
    if (!node) return -ENOENT;
    self().fill(*node, st);
    return 0;
  }

  static int opendir(const char* path, fuse_file_info* fi) {
    const auto node = self().tree->now()->find(path);
    if (!node) return -ENOENT;
    if (!node->dir) return -ENOTDIR;
    fi->fh = self().keep(std::make_unique<Handle>(node));
    return 0;
  }

  static int releasedir(const char*, fuse_file_info* fi) {
    self().drop(fi->fh);
    return 0;
  }

  static int readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
                     fuse_readdir_flags flags) {
    const Node& dir = *reinterpret_cast<Handle*>(fi->fh)->node;
    const auto plus =
        static_cast<fuse_fill_dir_flags>((flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : 0);
    struct stat st;
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    filler(buf, ".", nullptr, 0, none);
    filler(buf, "..", nullptr, 0, none);
    for (const auto& [name, kid] : dir.children) {
      self().fill(*kid, &st);
      if (filler(buf, name.c_str(), &st, 0, plus)) return -ENOMEM;
    }
    return 0;
  }

  static int open_file(const char* path, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return -EROFS;
    Ops& o = self();
    const auto node = o.tree->now()->find(path);
    if (!node) return -ENOENT;
    if (node->dir) return -EISDIR;
    auto h = std::make_shared<Handle>(node);
    try {
      h->chunks.emplace(o.tree->keys(), platform::join(o.tree->folder(), node->entry), node->head,
                        node->data_key.span());
      // Room for a chunk, no more than the file needs; the second only for a file of two.
      const size_t room =
          static_cast<size_t>(std::min<uint64_t>(STORED, h->chunks->size() + GCM_TAG));
      for (size_t k = 0; k < (h->chunks->count() > 1 ? 2u : 1u); ++k) {
        Slot& slot = h->slots[k];
        slot.buf = static_cast<uint8_t*>(platform::locked_alloc(room));
        if (!slot.buf) return -ENOMEM;
        slot.room = room;
        slot.gcm.emplace(h->chunks->cipher());
      }
    } catch (const VaultError&) {
      return -EIO;  // damaged: this file alone
    } catch (const std::system_error& e) {
      return e.code().value() == ENOENT ? -ENOENT : -EIO;  // gone: opened elsewhere meanwhile
    } catch (const std::exception&) {
      return -EIO;
    }
    fi->fh = o.keep(std::move(h));
    return 0;
  }

  static int read(const char*, char* out, size_t size, off_t off, fuse_file_info* fi) {
    Handle& h = *reinterpret_cast<Handle*>(fi->fh);
    if (off < 0) return -EINVAL;
    const uint64_t total = h.chunks->size(), count = h.chunks->count();
    uint64_t at = static_cast<uint64_t>(off);
    size_t done = 0;
    std::unique_lock lock(h.mu);
    while (done < size && at < total) {
      const uint64_t i = at / CHUNK;
      Slot& s = h.slots[count > 1 ? i % 2 : 0];
      h.done.wait(lock, [&] { return !s.filling; });
      if (s.index != i || s.failed) {
        s.index = i;
        s.filling = true;
        lock.unlock();
        h.fill(s, i);
        lock.lock();
        if (s.index != i) continue;  // taken for another chunk meanwhile: once more
      }
      if (s.failed) {
        s.index = UINT64_MAX;
        return -EIO;  // a chunk that does not authenticate: none of its bytes are shown
      }
      // The next chunk, ahead, once this one is served from.
      if (i + 1 < count) {
        Slot& next = h.slots[(i + 1) % 2];
        if (!next.filling && next.index != i + 1) {
          next.index = i + 1;
          next.filling = true;
          next.failed = false;
          if (auto shared = self().shared(fi->fh))
            self().prefetch->add(std::move(shared), i + 1);
          else
            next.filling = false;
        }
      }
      const size_t in = static_cast<size_t>(at - i * CHUNK);
      if (in >= s.len) break;
      const size_t n = std::min(size - done, s.len - in);
      std::memcpy(out + done, s.buf + in, n);
      done += n;
      at += n;
    }
    return static_cast<int>(done);
  }

  static int release(const char*, fuse_file_info* fi) {
    self().drop(fi->fh);
    return 0;
  }

  static int statfs(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_namemax = 255;
    st->f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    return 0;
  }

  // Everything that would write is refused, whatever the kernel lets through.
  static int ro_write(const char*, const char*, size_t, off_t, fuse_file_info*) { return -EROFS; }
  static int ro_create(const char*, mode_t, fuse_file_info*) { return -EROFS; }
  static int ro_mknod(const char*, mode_t, dev_t) { return -EROFS; }
  static int ro_mode(const char*, mode_t) { return -EROFS; }
  static int ro_path(const char*) { return -EROFS; }
  static int ro_two(const char*, const char*) { return -EROFS; }
  static int ro_rename(const char*, const char*, unsigned) { return -EROFS; }
  static int ro_chmod(const char*, mode_t, fuse_file_info*) { return -EROFS; }
  static int ro_chown(const char*, uid_t, gid_t, fuse_file_info*) { return -EROFS; }
  static int ro_truncate(const char*, off_t, fuse_file_info*) { return -EROFS; }
  static int ro_utimens(const char*, const timespec[2], fuse_file_info*) { return -EROFS; }
  static int ro_setxattr(const char*, const char*, const char*, size_t, int) { return -EROFS; }
  static int ro_removexattr(const char*, const char*) { return -EROFS; }
  static int ro_fallocate(const char*, int, off_t, off_t, fuse_file_info*) { return -EROFS; }

  static fuse_operations table() {
    fuse_operations t{};
    t.init = init;
    t.getattr = getattr;
    t.opendir = opendir;
    t.readdir = readdir;
    t.releasedir = releasedir;
    t.open = open_file;
    t.read = read;
    t.release = release;
    t.statfs = statfs;
    t.write = ro_write;
    t.create = ro_create;
    t.mknod = ro_mknod;
    t.mkdir = ro_mode;
    t.unlink = ro_path;
    t.rmdir = ro_path;
    t.symlink = ro_two;
    t.link = ro_two;
    t.rename = ro_rename;
    t.chmod = ro_chmod;
    t.chown = ro_chown;
    t.truncate = ro_truncate;
    t.utimens = ro_utimens;
    t.setxattr = ro_setxattr;
    t.removexattr = ro_removexattr;
    t.fallocate = ro_fallocate;
    return t;
  }
};

Mount::Mount(std::shared_ptr<Tree> tree, const std::string& mountpoint)
    : tree_(std::move(tree)), mountpoint_(platform::absolute(mountpoint)), ops_(new Ops) {
  ops_->tree = tree_.get();
  // Read-only for the kernel too; no allow_other: FUSE then lets no other user in at all.
  // auto_unmount: should this process die, its helper takes the mount away.
  const char* argv[] = {"fennik-view", "-o",
                        "ro,nosuid,nodev,noexec,default_permissions,auto_unmount,"
                        "fsname=fennik,subtype=fennik",
                        nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  const fuse_operations ops = Ops::table();
  fuse_ = fuse_new(&args, &ops, sizeof ops, ops_.get());
  fuse_opt_free_args(&args);
  if (!fuse_) throw OsError(ENOTCONN, mountpoint_);
  if (fuse_mount(fuse_, mountpoint_.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    throw OsError(ENOTCONN, mountpoint_);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    const int err = errno;
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    throw OsError(err, mountpoint_);
  }
  // Several threads read requests from one device: none may wait in a read another took.
  const int fd = fuse_session_fd(fuse_get_session(fuse_));
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < SERVERS; ++i) servers_.emplace_back([this] { serve(); });
  watcher_ = std::thread([this] { watch(); });
  // The kernel reads ahead 128 KiB at a time on a FUSE mount, an eighth of a chunk; a reader
  // allowed to (the superuser) gets a chunk at a time. Others keep the kernel's.
  struct stat st {};
  if (::stat(mountpoint_.c_str(), &st) == 0) {
    const std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (FILE* f = std::fopen(knob.c_str(), "w")) {
      std::fprintf(f, "%zu\n", CHUNK / 1024);
      std::fclose(f);
    }
  }
}

Mount::~Mount() {
  ignore_any_failure("a destructor must not throw: what stop() could not end goes with the process",
                     [&] { stop(); });
}

int Mount::open_now() const { return ops_->open.load(); }

void Mount::serve() {
  fuse_session* se = fuse_get_session(fuse_);
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!fuse_session_exited(se)) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      // stop() asked. What the kernel has already sent is answered first: a reader that closed
      // a file or folder just before has its release waiting, and the end must not count that
      // handle as open, nor leave what the library holds for it.
      drain(se, buf);
      break;
    }
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) {
      ended_ = true;  // unmounted from outside, or the connection was cut
      break;
    }
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
  if (fuse_session_exited(se)) ended_ = true;
}

void Mount::drain(fuse_session* se, fuse_buf& buf) {
  // Until the device has been quiet for a moment, and never long: a reader that goes on reading
  // does not hold the end up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRAIN_MAX_MS);
  pollfd fd{fuse_session_fd(se), POLLIN, 0};
  while (std::chrono::steady_clock::now() < until && !fuse_session_exited(se)) {
    fd.revents = 0;
    const int r = ::poll(&fd, 1, DRAIN_QUIET_MS);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;  // another server took it
    if (res <= 0) {
      ended_ = true;
      return;
    }
    fuse_session_process_buf(se, &buf);
  }
}

void Mount::watch() {
  pollfd wake{wake_[0], POLLIN, 0};
  for (;;) {
    wake.revents = 0;
    if (::poll(&wake, 1, 500) > 0) return;
    if (ended_) return;
    ignore_any_failure(
        "a reading that failed shows the tree as it was; the next one tries again", [&] {
          if (tree_->refresh() && !tree_->vault_still_there()) vault_gone_ = true;
        });
  }
}

bool Mount::stop() {
  if (stopped_ || !fuse_) return false;
  stopped_ = true;
  const char one = 1;
  (void)!::write(wake_[1], &one, 1);
  for (auto& t : servers_) t.join();
  if (watcher_.joinable()) watcher_.join();
  const bool busy = ops_->open.load() > 0;
  // Closing the device ends the connection, so a file still open elsewhere reads no more;
  // the mount itself is detached lazily.
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  ops_->drop_all();  // what was still open elsewhere: its chunk wiped
  ::close(wake_[0]);
  ::close(wake_[1]);
  return busy;
}

}  // namespace fk::view

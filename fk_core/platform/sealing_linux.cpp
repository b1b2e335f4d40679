/*
 * Finds or creates the 32-byte secret, which the keyring and the key file both hold as 64 hex
 * digits. sealing_secret asks the keyring first, then the key file, and makes a new secret only
 * when neither yields one. existing_sealing_secret goes through the same lookups but never reaches
 * the code that stores. The key file appears under its final name only once it is complete, so
 * processes that start together settle on one secret.
 */
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/sealing.h"
#include "fk_core/random.h"

namespace fk::platform {
namespace {

constexpr size_t SECRET_LEN = 32;

const SecretSchema* schema() {
  static const SecretSchema s = {"org.zorvanfennik.Seal",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Only a session bus that is already there is asked: starting one, or a keyring that would
// pop up a prompt, is not something a sealing call should do.
bool session_bus_present() {
  if (env("DBUS_SESSION_BUS_ADDRESS")) return true;
  // A socket comes back from status_from as Kind::other, so a missing path, a regular file, a
  // folder or a link named "bus" does not count as a session bus.
  if (auto run = env("XDG_RUNTIME_DIR"))
    return status_or_none(join(*run, "bus")).kind == Kind::other;
  return false;
}

// Takes exactly 64 digits, lower case only: an "A" makes nib return -1 and the whole text is
// refused.
std::optional<SecretBytes> from_hex(std::string_view h) {
  if (h.size() != SECRET_LEN * 2) return std::nullopt;
  SecretBytes out(SECRET_LEN);
  for (size_t i = 0; i < SECRET_LEN; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nib(h[2 * i]), lo = nib(h[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
    out.data()[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Kept apart because sealing_secret tries to store into an empty keyring but goes straight to the
// key file when it is absent.
enum class Keyring { absent, empty, found };

// Writes `out` only when it returns found. Text that from_hex refuses counts as empty.
Keyring keyring_lookup(SecretBytes& out) {
  if (!session_bus_present()) return Keyring::absent;
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(schema(), nullptr, &err, "application", "ZorvanFennik",
                                            "purpose", "seal", nullptr);
  // A null text means "no such item" only when no error was set, so the error is looked at first.
  if (err) {
    g_error_free(err);
    return Keyring::absent;
  }
  if (!text) return Keyring::empty;
  auto secret = from_hex(text);
  secret_password_free(text);
  if (!secret) return Keyring::empty;
  out = std::move(*secret);
  return Keyring::found;
}

bool keyring_store(const SecretBytes& secret) {
  GError* err = nullptr;
  const std::string text = to_hex(secret.span());
  gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, "Zorvan-資料夾加密 sealing key", text.c_str(), nullptr,
      &err, "application", "ZorvanFennik", "purpose", "seal", nullptr);
  if (err) g_error_free(err);
  return ok;
}

std::string key_dir() { return join(data_home(), "ZorvanFennik"); }
std::string key_path() { return join(key_dir(), "seal.key"); }

// Refuses a key file or folder that is not this user's alone.
void check_private(const struct stat& st, const std::string& path, mode_t others_mask) {
  if (st.st_uid != ::getuid() || (st.st_mode & others_mask) != 0) throw OsError(EACCES, path);
}

// Returns nullopt only when the file does not exist; every other trouble throws. With O_NOFOLLOW a
// link in the file's place fails to open instead of being followed.
std::optional<SecretBytes> read_key_file() {
  const std::string path = key_path();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw OsError(errno, path);
  }
  File f(fd, path);
  struct stat st {};
  // Checks the open descriptor, not the path, so the file judged is the very one that is read.
  if (::fstat(fd, &st) != 0) throw OsError(errno, path);
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
  check_private(st, path, 077);
  char buf[SECRET_LEN * 2 + 2];
  size_t n = f.read(buf, sizeof buf);
  // Only the first 64 characters count, so a trailing newline does no harm. Fewer than 64 fail in
  // from_hex and end as EINVAL below.
  auto secret = from_hex(std::string_view(buf, std::min(n, SECRET_LEN * 2)));
  std::memset(buf, 0, sizeof buf);
  if (!secret) throw OsError(EINVAL, path);
  return secret;
}

SecretBytes file_secret() {
  if (auto s = read_key_file()) return std::move(*s);
  // Folders up to the data home; our own folder private.
  std::vector<std::string> missing;
  // Climbs until something exists, so the deepest folder is listed first and the loop below runs
  // backwards to make parents before children. With only ~/.local there, the list is ZorvanFennik,
  // share, and share is made first.
  for (std::string d = key_dir(); status_or_none(d).kind == Kind::none && d != "/"; d = parent(d))
    missing.push_back(d);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) make_dir(*it);
  ::chmod(key_dir().c_str(), 0700);
  struct stat st {};
  if (::lstat(key_dir().c_str(), &st) != 0) throw OsError(errno, key_dir());
  // lstat does not follow links, so a link standing in for the folder ends here as ENOTDIR.
  if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, key_dir());
  check_private(st, key_dir(), 077);

  SecretBytes secret(SECRET_LEN);
  random_fill(secret.data(), SECRET_LEN);
  const std::string text = to_hex(secret.span());
  // The temporary file lies in the same folder because link() cannot cross file systems.
  const std::string tmp = key_path() + "." + random_hex(6) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw OsError(errno, tmp);
  {
    File f(fd, tmp);
    f.write(text.data(), text.size());
    // The content must reach the disk before the final name does, or a crash could leave a key
    // file without its digits.
    f.sync_all();
  }
  // Created once: link() refuses when another process made the file first, and then that
  // file is the secret.
  const int linked = ::link(tmp.c_str(), key_path().c_str());
  // Saved now because unlink() may change errno.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err != EEXIST) throw OsError(err, key_path());
    // Another process won: its secret is returned and the one made here is dropped.
    if (auto s = read_key_file()) return std::move(*s);
    throw OsError(ENOENT, key_path());
  }
  // Makes the new directory entry itself last through a crash.
  sync_dir(key_dir());
  return secret;
}

}  // namespace

SecretBytes sealing_secret() {
  SecretBytes secret;
  switch (keyring_lookup(secret)) {
    case Keyring::found:
      return secret;
    case Keyring::empty: {
      // A secret kept in the file before the keyring was there stays the one in use.
      std::optional<SecretBytes> existing = read_key_file();
      SecretBytes s = existing ? std::move(*existing) : SecretBytes(SECRET_LEN);
      // Moving out of `existing` leaves the optional engaged, so this test still tells whether a
      // key file was read.
      if (!existing) random_fill(s.data(), SECRET_LEN);
      if (keyring_store(s)) return s;
      // The keyring refused the secret: file_secret reads the key file again, or makes a fresh
      // secret if there is none.
      return file_secret();
    }
    case Keyring::absent:
      break;
  }
  return file_secret();
}

std::optional<SecretBytes> existing_sealing_secret() {
  SecretBytes secret;
  // Empty and absent are treated alike here, since nothing will be stored.
  if (keyring_lookup(secret) == Keyring::found) return secret;
  return read_key_file();
}

}  // namespace fk::platform

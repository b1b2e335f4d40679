#include "fk_core/wipe.h"

#include <algorithm>
#include <cerrno>

#include "fk_core/entry.h"
#include "fk_core/entry_seal.h"
#include "fk_core/errors.h"
#include "fk_core/ignored.h"

namespace fk::inside {

namespace pf = platform;

namespace {

uint8_t g_zeros[CHUNK];


// Whether a plain file is still the very file that was read: same file, same size, same
// modification time, and no change since, unless the change is only a name of it going away
// (a hard link of it locked earlier in this run). Where inode numbers are made up anew each
// time a file returns to the cache (`stable_ino` false), neither its number nor its change
// time survives that, and size and modification time are what is left to go by.
bool still_same(const pf::Status& was, const pf::Status& now, bool stable_ino) {
  if (now.kind != pf::Kind::file || now.dev != was.dev || now.size != was.size ||
      now.mtime != was.mtime)
    return false;
  return !stable_ino || (now.ino == was.ino && (now.ctime == was.ctime || now.nlink < was.nlink));
}

// Overwrites the data of a file with zeros (holes stay holes); returns the bytes written.
// `known`: its status, just read from the open file (see File::data_ranges). The file is open
// at its start.
uint64_t zero_data(pf::File& w, const pf::Status* known) {
  uint64_t written = 0, at = 0;
  for (const auto& [offset, length] : w.data_ranges(known)) {
    if (offset != at) w.seek(offset);
    at = offset + length;
    for (uint64_t left = length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, left));
      w.write(g_zeros, n);
      left -= n;
    }
    written += length;
  }
  return written;
}

// Where inode numbers are made up anew and times are kept to the second, a file rewritten in
// place at the same size looks like the file that was read: its content is compared with what
// its entry holds. Throws the changed-file error when it differs.
void check_content(pf::File& f, const ContentDigest* digest, bool stable_ino,
                   const std::string& path) {
  if (stable_ino || !digest) return;
  SecretBytes buf(CHUNK);  // plain content
  if (!digest->matches(f, buf.data())) throw OsError(EAGAIN, path, changed_text());
}

}  // namespace

// The first step of removing the plain file `name` of `dir`. With `wipe` it is renamed to `temp`,
// where it waits to be overwritten (Removed::wiped; `now` tells which file it is). Without, or
// when the file has other names (its content lives on under them), its name is deleted and
// that is all. With `expected`, a file that is no longer that file is left alone (`stable_ino`:
// whether the file system keeps inode numbers, see still_same). NotTouched when nothing was
// changed.
Removed unname_plain(const pf::Dir& dir, const std::string& name, const pf::Status* expected,
                     bool stable_ino, bool wipe, const std::string& temp, pf::Status& now,
                     const ContentDigest* digest) {
  const std::string path = pf::join(dir.path(), name);
  if (wipe) {
    // The usual case, a file of one name on its way to be wiped, needs only its name's status:
    // renaming touches neither its content nor its permissions, and overwrite() checks again
    // which file it opens.
    try {
      now = dir.status_of(name);
      if (now.kind == pf::Kind::link) throw OsError(ELOOP, path, swapped_text());
      if (now.kind == pf::Kind::none) throw OsError(ENOENT, path);
      if (expected && !still_same(*expected, now, stable_ino))
        throw OsError(EAGAIN, path, changed_text());
    } catch (const std::exception&) {
      throw NotTouched(std::current_exception());
    }
    if (now.nlink == 1) {
      try {
        dir.rename(name, temp);
      } catch (const std::exception&) {
        throw NotTouched(std::current_exception());
      }
      return Removed::wiped;
    }
  }
  pf::File f;
  try {
    try {
      f = dir.open_read(name);
      now = f.status();
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, path, swapped_text());
    }
    if (expected && !still_same(*expected, now, stable_ino))
      throw OsError(EAGAIN, path, changed_text());
    if (now.nlink == 1) check_content(f, digest, stable_ino, path);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  if (now.nlink > 1 || !wipe) {
    // Without wiping, read-only and the like are cleared first; a file that keeps its name
    // gets its permissions back.
    const bool cleared = now.nlink == 1;
    if (cleared) f.set_attrs(pf::ATTR_NORMAL);
    try {
      dir.remove_file(name);
    } catch (const std::exception&) {
      if (cleared)
        ignore_failure("the removal's failure is the one reported", [&] { f.set_mode(now.mode); });
      throw NotTouched(std::current_exception());
    }
    return cleared ? Removed::deleted : Removed::unlinked_only;
  }
  f.close();
  try {
    dir.rename(name, temp);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  return Removed::wiped;
}

// The second step: the file `was`, waiting under its wiping name `temp`, loses read-only and
// the like and is overwritten with zeros where it holds data (holes stay holes). Returns the
// file, open, when anything was written: the caller forces it to disk before deleting it. When
// it cannot even be opened for writing (or is no longer that file) it gets its name `name` and
// its permissions back and NotTouched is thrown; a later failure is an ordinary error and
// leaves it, overwritten as far as it got, under its wiping name.
std::optional<pf::File> overwrite(const pf::Dir& dir, const std::string& temp,
                                  const std::string& name, const pf::Status& was,
                                  bool stable_ino, const ContentDigest* digest) {
  const std::string path = pf::join(dir.path(), name);
  pf::File r, w;
  pf::Status now;
  bool cleared = false;
  // Renaming changed its change time; its number is all there is to compare, where the number
  // lasts.
  auto check = [&] {
    if (stable_ino ? now.ino != was.ino : !still_same(was, now, false))
      throw OsError(EAGAIN, path, changed_text());
  };
  try {
    try {
      // A file its owner may write is opened for writing at once; one that is read-only loses
      // that first, through a descriptor opened for reading.
      if (was.mode & 0200) {
        try {
          w = dir.open_read_write(temp);
        } catch (const std::system_error& e) {
          if (e.code().value() != EACCES && e.code().value() != EPERM) throw;
        }
      }
      if (w.is_open()) {
        now = w.status();
        check();
        check_content(w, digest, stable_ino, path);
      } else {
        r = dir.open_read(temp);
        now = r.status();
        check();
        check_content(r, digest, stable_ino, path);
        r.set_attrs(pf::ATTR_NORMAL);
        cleared = true;
        w = dir.open_read_write(temp);
        now = w.status();
      }
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, path, swapped_text());
    }
  } catch (const std::exception&) {
    auto first = std::current_exception();
    if (cleared)
      ignore_failure("the first failure is the one reported", [&] { r.set_mode(was.mode); });
    dir.rename(temp, name);  // a failure here is an ordinary error, passed on as it is
    throw NotTouched(first);
  }
  r.close();
  if (zero_data(w, &now) == 0) return std::nullopt;  // nothing written, nothing to force
  return w;
}

// Wipes a file of this program's own making where it stands: a partial file of an interrupted
// opening, or what an interrupted wipe left. No user's name is at stake, so it need not leave
// its name first, and a cut halfway leaves it under the same name, to be wiped again next
// time. Failures are ignored: it then stays for the next locking.
void wipe_leftover(const pf::Dir& dir, const std::string& name) {
  ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
      "best effort: what stays is found again by the next locking", [&] {
        {
          pf::File r = dir.open_read(name);
          if (r.status().kind != pf::Kind::file) return;
          r.set_attrs(pf::ATTR_NORMAL);
        }
        pf::File w = dir.open_read_write(name);
        const pf::Status st = w.status();
        if (st.kind != pf::Kind::file) return;
        if (st.nlink == 1 && zero_data(w, &st) > 0) w.sync_data();
        w.close();
        dir.remove_file(name);
      });
}

void wipe_dir_in(const pf::Dir& parent, const std::string& name, const std::string& temp) {
  try {
    parent.child(name, false).set_attrs(pf::ATTR_DIRECTORY);
  } catch (const pf::Dir::LinkInTheWay&) {
    throw OsError(ELOOP, pf::join(parent.path(), name), swapped_text());
  }
  try {
    parent.rename(name, temp);
  } catch (const std::system_error& e) {
    // A directory that cannot be moved even within its parent (overlayfs, where it lies in a
    // lower layer) is empty all the same: it goes under its own name.
    if (e.code().value() != EXDEV) throw;
    parent.remove_dir(name);
    return;
  }
  parent.remove_dir(temp);
}

}  // namespace fk::inside

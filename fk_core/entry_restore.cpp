#include "fk_core/entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "fk_core/entry_inside.h"
#include "fk_core/entry_restore.h"
#include "fk_core/ignored.h"
#include "fk_core/maker_note.h"
#include "fk_core/errors.h"
#include "fk_core/platform/faults.h"

namespace fk {
namespace {

namespace pf = platform;
using namespace inside;

constexpr uint32_t RESTORE_MASK = 39;
// A directory's set-group bit: new items inside it take its group.
constexpr uint32_t SET_GROUP = 02000;
// Whole blocks of zeros this large, aligned in the file, are left as holes when writing back.
constexpr size_t HOLE_BLOCK = 4096;
// Given when an entry does not record permissions: private to the owner.
constexpr uint32_t DEFAULT_FILE_MODE = 0600;
constexpr uint32_t DEFAULT_DIR_MODE = 0700;

// "報告.docx" -> ("報告", ".docx"); "a.tar.gz" -> ("a.tar", ".gz"); ".env" -> (".env", "").
std::pair<std::string, std::string> split_ext(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return {name, ""};
  bool other_before = false;
  for (size_t i = 0; i < dot; ++i)
    if (name[i] != '.') other_before = true;
  if (!other_before) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// "base (n)ext" for `wanted`.
std::string numbered(const std::string& wanted, unsigned n) {
  auto [base, ext] = split_ext(wanted);
  return base + " (" + std::to_string(n) + ")" + ext;
}

// The first free "base (n)ext" beside `wanted`.
std::string numbered_name(const pf::Dir& dir, const std::string& wanted) {
  for (unsigned n = 1;; ++n) {
    std::string candidate = numbered(wanted, n);
    if (dir.kind_of(candidate) == pf::Kind::none) return candidate;
  }
}

// The directory of a relative path, relative too ("" for the folder itself).
std::string place_dir(const std::string& rel) {
  const size_t at = rel.find_last_of(pf::SEP);
  return at == std::string::npos ? std::string() : rel.substr(0, at);
}

bool same_content(const pf::Dir& dir, const std::string& a, const std::string& b,
                  Scratch& buffers) {
  if (buffers.a.size() < CHUNK || buffers.b.size() < CHUNK) {  // a cache made without them
    buffers.a.resize(STORED_CHUNK);
    buffers.b.resize(STORED_CHUNK);
  }
  pf::File fa = dir.open_read(a), fb = dir.open_read(b);
  for (;;) {
    size_t na = fa.read(buffers.a.data(), CHUNK);
    size_t nb = fb.read(buffers.b.data(), CHUNK);
    if (na != nb || std::memcmp(buffers.a.data(), buffers.b.data(), na) != 0) return false;
    if (na < CHUNK) return true;
  }
}

}  // namespace

namespace {

// Whether the owner an entry records is one opening may give back as the superuser: anyone who
// can read the vault's public key and write into the locked folder can plant an entry, so only
// the vault folder's owner is given back, with the folder's group or one of that owner's.
bool owner_allowed(const EntryMeta& m, const pf::Status& folder) {
  return *m.uid == folder.uid && (*m.gid == folder.gid || pf::user_in_group(folder.uid, *m.gid));
}

// Gives back the owner (only where this process may; `folder` is the vault folder's status
// then) and the permission bits of a written-back item; without recorded bits, `fallback`.
// Then the read-only attribute where no bits were kept. A recorded owner that may not be given
// back makes the folder's owner the item's, and lands in `withheld`. Not as the superuser, the
// recorded group is still given back where this process belongs to it. A directory (`dir_bit`
// set) keeps its set-group bit when it ends up with its recorded group: the bit only decides
// the group of what is made inside it. Returns the bits given.
template <typename Target>
uint32_t restore_access(Target& t, const EntryMeta& m, uint32_t fallback, uint32_t dir_bit,
                        const std::optional<pf::Status>& folder,
                        std::optional<std::pair<uint32_t, uint32_t>>& withheld,
                        std::optional<uint32_t> made_with = std::nullopt) {
  const uint32_t kept = dir_bit ? (KEPT_MODE | SET_GROUP) : KEPT_MODE;
  uint32_t mode = m.mode ? (*m.mode & kept) : fallback;
  if (m.uid && m.gid && folder) {
    uint32_t uid = *m.uid, gid = *m.gid;
    if (!owner_allowed(m, *folder)) {
      withheld.emplace(uid, gid);
      uid = folder->uid;
      gid = folder->gid;
      mode &= ~SET_GROUP;
    }
    // Owner, group and bits are asked first, and only what differs is changed (what this
    // process makes is its own, often as recorded). A change of owner may clear set-id bits,
    // so the bits are given after one. Made with these bits, it is also as recorded.
    if (made_with != mode) {
      const platform::Status now = t.status();
      bool owner_changed = false;
      if (now.uid != uid || now.gid != gid) {
        try {
          t.set_owner(uid, gid);
          owner_changed = true;
        } catch (const std::system_error&) {
          // An owner the file system refuses (an unknown id on a foreign system) is not worth
          // failing the item for: the bits below still hold.
          mode &= ~SET_GROUP;
        }
      }
      if (owner_changed || now.mode != mode) t.set_mode(mode);
    }
  } else {
    bool given = made_with == mode;  // made with these bits, nothing taken
    if (m.gid) {
      // Made as this process's group where the directory decides nothing, it has it already.
      const bool has_it = given && *m.gid == pf::maker_ids().second;
      bool group_right = has_it;
      // Asked only where it can be given, or where a directory's set-group bit depends on it.
      if (!has_it && (pf::may_give_group(*m.gid) || (mode & SET_GROUP))) {
        const platform::Status now = t.status();
        group_right = now.gid == *m.gid;
        if (!group_right && pf::may_give_group(*m.gid)) {
          ignore_failure_of<std::system_error>(
              "a group the file system refuses: the bits below still hold", [&] {
                t.set_owner(static_cast<uint32_t>(-1), *m.gid);
                group_right = true;
                given = false;  // a change of group may clear set-id bits
              });
        }
      }
      if (!group_right && (mode & SET_GROUP)) {
        mode &= ~SET_GROUP;
        given = false;
      }
    } else if (mode & SET_GROUP) {
      mode &= ~SET_GROUP;
      given = false;
    }
    if (!given) t.set_mode(mode);
  }
  if (!m.mode)
    if (uint32_t attrs = m.attrs & RESTORE_MASK) t.set_attrs(attrs | dir_bit);
  return mode;
}

}  // namespace

DecryptedEntry decrypt_entry(const SecretBytes& priv, const VaultRecord& v, const std::string& path,
                             const std::string& folder, const Increment& progress,
                             const Cancel& cancel, Scratch* scratch, bool durable) {
  return decrypt_entry(VaultKeys(v, priv), path, folder, nullptr, {}, progress, cancel, scratch,
                       durable);
}

DecryptedEntry decrypt_entry(const VaultKeys& k, const std::string& path,
                             const std::string& folder, const EntryHead* head,
                             std::span<const uint8_t> data_key, const Increment& progress,
                             const Cancel& cancel, Scratch* scratch, bool durable) {
  std::optional<Scratch> local;
  if (!scratch) scratch = &local.emplace();
  StagedEntry s = stage_entry(k, path, folder, head, data_key, progress, cancel, *scratch, false);
  if (!s.staged) {
    if (durable) {
      const std::vector<std::string> parts = split_rel(s.done.rel);
      try {
        scratch->dir(folder, parts, parts.size() - 1, false).sync();
      } catch (const pf::Dir::LinkInTheWay&) {
        throw VaultError(translate("entries", "加密檔記的路徑跑到資料夾外面，已略過"));
      }
    }
    return s.done;
  }
  try {
    s.file.sync_all();
    s.file.close();
  } catch (...) {
    s.file = pf::File();
    ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
        "the first failure is the one thrown; a partial file left is a leftover", [&] {
          const std::vector<std::string> parts = split_rel(s.done.rel);
          scratch->dir(folder, parts, parts.size() - 1, false).remove_file(s.part);
        });
    throw;
  }
  return finish_entry(s, folder, *scratch, durable);
}

namespace {

std::string refused_name_text() {
  return translate(
      "entries",
      "這個名稱含有這個磁碟不接受的字元（例如 ? * \" < > |），無法在這裡還原，加密檔留著");
}

// Whether a name holds a character that FAT and exFAT do not take (Windows never makes such
// names; a vault locked on Linux may hold them).
bool has_refused_character(std::string_view rel) {
  for (char c : rel)
    if (c == '?' || c == '*' || c == '"' || c == '<' || c == '>' || c == '|' || c == '\\' ||
        (static_cast<unsigned char>(c) < 0x20))
      return true;
  return false;
}

// Whether `name` stands in `dir` with exactly that spelling: on a file system that ignores case,
// looking a name up also finds the same name in other cases.
bool has_exact_name(const pf::Dir& dir, const std::string& name) {
  for (const auto& e : dir.list())
    if (e.name == name) return true;
  return false;
}

// Creates the partial file of `s` beside its place, never over anything that stands there:
// under its usual name, or (when a user's file holds that name) under a numbered one. A file
// at the usual name that is the partial file of an entry still in the folder (`root` when it
// is held open, else `folder`), as its maker's note binds it, is what an interrupted opening
// left: it goes, and its name is taken. The new file carries its maker's note from the start;
// its bits are `mode` (less the creation mask). With `first_try`, a taken name throws PartTaken
// instead, before anything is looked at (it may be a partial file of this same run, not yet in
// its place).
pf::File create_part(const pf::Dir& dir, const pf::Dir* root, const std::string& folder,
                     StagedEntry& s, const std::string& entry, const std::string& rel,
                     bool first_try, uint32_t mode, Scratch& scratch) {
  const std::string dir_rel = place_dir(rel);
  const auto rel_of = [&](const std::string& part) {
    return dir_rel.empty() ? part : dir_rel + pf::SEP + part;
  };
  auto try_create = [&](const std::string& part) -> std::optional<pf::File> {
    // Where no note can say so, the record lists it before its name appears.
    if (scratch.parts_known && dir.kind_of(part) == pf::Kind::none)
      scratch.parts_known->making(entry, rel_of(part));
    try {
      pf::File f = dir.create_noted_file(
          part, mode,
          [&](uint64_t ino) {
            s.ino = ino;
            return note_text({MakerNote::By::opening, entry, ino, rel, part, std::nullopt,
                              std::nullopt});
          },
          scratch.notes_kept);
      s.part = part;
      return f;
    } catch (const std::system_error& err) {
      if (err.code().value() == EEXIST) return std::nullopt;
      throw;
    }
  };
  const std::string usual = inside::part_name(s.wanted);
  if (auto f = try_create(usual)) return std::move(*f);
  if (first_try) throw PartTaken{};
  const std::optional<pf::Dir::Noted> found = dir.noted(usual);
  const std::optional<MakerNote> note = found ? read_note(found->note) : std::nullopt;
  const auto entry_there = [&] {
    return (root ? root->kind_of(note->entry)
                 : pf::status_or_none(pf::join(folder, note->entry)).kind) == pf::Kind::file;
  };
  const bool left_by_opening =
      note ? note->entry.find(pf::SEP) == std::string::npos && note->entry.ends_with(EXT) &&
                 note_binds(*note, found->st, dir_rel, usual) == NoteBinds::partial &&
                 entry_there()
           : scratch.parts_known && dir.kind_of(usual) == pf::Kind::file &&
                 scratch.parts_known->left_by_opening(entry, rel_of(usual));
  if (left_by_opening) {
    dir.remove_file(usual);
    if (auto f = try_create(usual)) return std::move(*f);
  }
  for (unsigned n = 1;; ++n)
    if (auto f = try_create(inside::part_name(s.wanted, n))) return std::move(*f);
}

}  // namespace

StagedEntry stage_entry(const VaultKeys& k, const std::string& path, const std::string& folder,
                        const EntryHead* head, std::span<const uint8_t> data_key,
                        const Increment& progress, const Cancel& cancel, Scratch& scratch,
                        bool exclusive) {
  const std::string name = entry_name(path);
  OpenedEntry e = head ? reopen_entry(k, path, *head, data_key, scratch.root)
                       : inside::open_entry(k, path, scratch.root);
  const EntryMeta& m = e.info;
  if (!m.rel)
    throw VaultError(fill(translate("entries", "加密檔記的路徑不安全，已略過：%1"), {name}));
  const std::string& rel = *m.rel;
  const std::string outside = translate("entries", "加密檔記的路徑跑到資料夾外面，已略過");
  const std::string dest_text = pf::join(folder, rel);
  if (!pf::is_inside(dest_text, folder)) throw VaultError(outside);

  // Walk down from the folder by descriptor, refusing any link on the way.
  const std::vector<std::string> parts = split_rel(rel);
  StagedEntry s;
  s.parent_rel = rel.substr(0, rel.size() - parts.back().size());
  try {
    // Whom a recorded owner may be given back to, read before `dir` (the next call of the
    // cache may empty it).
    std::optional<pf::Status> owner_of_folder;
    if (m.uid && m.gid) owner_of_folder = scratch.folder_owner(folder);
    const pf::Dir& dir = scratch.dir(folder, parts, parts.size() - 1, true);

    if (m.dir) {
      bool made_now = false;
      pf::Dir made = dir.child(parts.back(), true, &made_now);
      if (made_now) scratch.made.push_back(rel);
      if (m.mtime != 0) {
        ignore_failure_of<std::system_error>(
            "times are kept where the file system allows; the folder is written back without",
            [&] { made.set_times(m.atime, m.mtime); });
      }
      s.done = DecryptedEntry{EntryKind::dir, rel, dest_text, rel, std::nullopt};
      // The owner must keep writing into it until everything below is back.
      const uint32_t final_mode =
          m.mode ? (*m.mode & (KEPT_MODE | SET_GROUP))
                 : ((m.attrs & pf::ATTR_READONLY) ? 0500 : DEFAULT_DIR_MODE);
      EntryMeta now = m;
      now.mode = final_mode | 0700;
      const uint32_t given = restore_access(made, now, DEFAULT_DIR_MODE, pf::ATTR_DIRECTORY,
                                            owner_of_folder, s.owner_withheld);
      // The set-group bit stays only where the group came back with it.
      if ((final_mode & 0700) != 0700) s.done.mode_later = (final_mode & ~SET_GROUP) | (given & SET_GROUP);
      return s;
    }

    s.done = DecryptedEntry{EntryKind::file, rel, "", "", std::nullopt};
    s.wanted = parts.back();
    s.entry = name;
    s.mtime = m.mtime;
    s.size = m.size;
    // A partial file is private to its maker until its bits are given, unless the recorded
    // bits can be its own from the start: the file stays its maker's (no other owner given
    // back, or the one given back is its maker) and its owner may write it (the maker note
    // needs that) with no set-id bits. Where the file is then known to be made as recorded
    // (nothing in the creation mask takes a bit, nothing in the directory decides otherwise),
    // its owner and bits are neither asked for nor set again.
    uint32_t create_mode = 0600;
    std::optional<uint32_t> made_with;
    if (m.mode) {
      const uint32_t want = *m.mode & KEPT_MODE;
      const bool stays_makers =
          !(m.uid && m.gid && owner_of_folder) ||
          (owner_allowed(m, *owner_of_folder) &&
           std::pair<uint32_t, uint32_t>{*m.uid, *m.gid} == scratch.maker_ids());
      if (stays_makers && (want & 07000) == 0 && (want & 0600) == 0600) {
        create_mode = want;
        if (const auto& mask = scratch.creation_mask();
            mask && (want & *mask) == 0 && !scratch.decides_new_bits(dir))
          made_with = want;
      }
    }
    pf::File out =
        create_part(dir, scratch.root, folder, s, name, rel, exclusive, create_mode, scratch);
    try {
      uint64_t at = 0, end = 0;  // end: of what was written, trailing holes left out
      const uint64_t written =
          read_chunks(e, rel, cancel, scratch, [&](const uint8_t* p, size_t n) {
            end = std::max(end, out.write_sparse(p, n, at, HOLE_BLOCK));  // zeros stay holes
            at += n;
            if (progress) progress(n);
          });
      if (static_cast<int64_t>(written) != m.size)
        throw VaultError(fill(translate("entries", "解出來的大小不對：%1"), {rel}));
      if (end != written) out.set_size(written);  // a new file: its size is what was written
      // Times first, so that a read-only attribute cannot stop them; all on the open file,
      // before the rename, so the file appears under its name complete.
      bool timed = false;
      if (m.mtime != 0) {
        ignore_failure_of<std::system_error>(
            "times are kept where the file system allows; unset, the note binds no time", [&] {
              out.set_times(m.atime, m.mtime);
              timed = true;
            });
      }
      // Complete: the note now binds it by its size and time too, so that an edit of a partial
      // file left behind, or of the file in its place, makes it a user's. Before the bits,
      // which may take the owner's right to write notes.
      if (timed && s.ino != 0 && scratch.notes_kept)
        out.set_maker_note(
            note_text({MakerNote::By::opening, name, s.ino, rel, s.part, written, m.mtime}));
      restore_access(out, m, DEFAULT_FILE_MODE, 0, owner_of_folder, s.owner_withheld, made_with);
    } catch (...) {
      out = pf::File();
      ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
          "the first failure is the one thrown; a partial file left is a leftover",
          [&] { scratch.dir(folder, parts, parts.size() - 1, false).remove_file(s.part); });
      throw;
    }
    s.file = std::move(out);
    s.staged = true;
    return s;
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError(outside);
  } catch (const std::system_error& failed) {
    // FAT and exFAT refuse some characters in names, and say only that there is no such file.
    const int err = failed.code().value();
    if ((err == ENOENT || err == EINVAL) && failed.code().category() == std::generic_category() &&
        has_refused_character(rel))
      throw OsError(err, dest_text, refused_name_text());
    throw;
  }
}

DecryptedEntry finish_entry(StagedEntry& s, const std::string& folder, Scratch& scratch,
                            bool durable) {
  const std::string& rel = s.done.rel;
  const std::vector<std::string> parts = split_rel(rel);
  s.file = pf::File();
  try {
    const pf::Dir& dir = scratch.dir(folder, parts, parts.size() - 1, false);
    try {
      // Usually the place is free, and the move alone finds that out.
      pf::checkpoint("part-written");
      if (dir.rename_unless_taken(s.part, s.wanted)) {
        if (durable) dir.sync();  // the rename must last before the caller deletes the entry
        return {EntryKind::file, rel, pf::join(dir.path(), s.wanted), rel, std::nullopt};
      }
      // The place may hold this very file already: an opening that was cut off after writing
      // it back but before deleting its entry, or a locking cut off between writing an entry
      // and wiping the file (which leaves two entries for it). Such a file is not written
      // again under a numbered name when its content turns out to be identical.
      const pf::Status existing = dir.status_of(s.wanted);
      // Only a file this program left there, as its maker's note binds it, with the same
      // content, may stand for this entry: what an opening cut off before deleting entries
      // wrote back (in the place, or under a numbered name beside it), or the plain file a
      // locking cut off before its wipe sealed into this very entry. Any other file is someone
      // else's, however alike (a sync tool's stale copy has the same bytes and times, and is
      // about to go). Where case is ignored, the file found may be another one whose name
      // differs in case only: that one keeps its name, and this one takes a numbered name.
      const std::string& entry = s.entry;
      const auto ours = [&](const std::string& name) {
        // An empty file's entry holds nothing that an empty file of the same time in its place
        // lacks (a locking does not force an empty file's going, which a cut then undoes).
        if (s.size == 0) {
          const pf::Status st = dir.status_of(name);
          if (st.kind == pf::Kind::file && st.size == 0 && s.mtime != 0 &&
              std::fabs(st.mtime - s.mtime) < 1e-6 && has_exact_name(dir, name))
            return true;
        }
        const std::optional<pf::Dir::Noted> found = dir.noted(name);
        const std::optional<MakerNote> note = found ? read_note(found->note) : std::nullopt;
        return note && (note->by == MakerNote::By::opening || note->entry == entry) &&
               note_binds(*note, found->st, place_dir(rel), name) == NoteBinds::finished &&
               has_exact_name(dir, name) && same_content(dir, s.part, name, scratch);
      };
      if (existing.kind == pf::Kind::file) {
        std::string there = s.wanted;
        for (unsigned n = 1; dir.kind_of(there) != pf::Kind::none; there = numbered(s.wanted, n++)) {
          if (!ours(there)) continue;
          dir.remove_file(s.part);
          return {EntryKind::file, rel, pf::join(dir.path(), there), s.parent_rel + there,
                  std::nullopt};
        }
      }
      // Never over a file that arrived at the place since it was looked at (saved there by
      // another program meanwhile): a numbered name then, as for a place taken before.
      std::string final_name =
          existing.kind == pf::Kind::none ? s.wanted : numbered_name(dir, s.wanted);
      while (!dir.rename_unless_taken(s.part, final_name)) final_name = numbered_name(dir, s.wanted);
      if (durable) dir.sync();  // the rename must last before the caller deletes the entry
      return {EntryKind::file, rel, pf::join(dir.path(), final_name), s.parent_rel + final_name, std::nullopt};
    } catch (...) {
      ignore_failure("the first failure is the one thrown; a partial file left is a leftover",
                     [&] { dir.remove_file(s.part); });
      throw;
    }
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError(translate("entries", "加密檔記的路徑跑到資料夾外面，已略過"));
  }
}

}  // namespace fk

#include "fk_view/tree.h"

#include <algorithm>

#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/ignored.h"
#include "fk_core/texts.h"

namespace fk::view {
namespace {

namespace pf = platform;

// Shown bits: what was recorded, never a write bit, and always readable by the owner (who
// alone may enter the view); private to the owner where nothing was recorded.
uint32_t shown_mode(const EntryMeta& m, bool dir) {
  const uint32_t own = dir ? 0500 : 0400;
  return m.mode ? ((*m.mode & 0555) | own) : own;
}

// A tree while it is built.
struct Building {
  Node node;
  std::map<std::string, Building> kids;
  bool recorded = false;  // a directory entry stands for it (else it is made up)
};

std::shared_ptr<const Node> freeze(Building& b) {
  auto n = std::make_shared<Node>(std::move(b.node));
  for (auto& [name, kid] : b.kids) n->children.emplace(name, freeze(kid));
  return n;
}

// The directory that holds `parts` (all but the last), made up where no entry records it;
// nullptr when a file stands on the way.
Building* parent_of(Building& root, const std::vector<std::string>& parts, double mtime) {
  Building* at = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto [it, made] = at->kids.try_emplace(parts[i]);
    if (made) {
      it->second.node.dir = true;
      it->second.node.mode = 0500;
      it->second.node.mtime = it->second.node.atime = mtime;
    }
    if (!it->second.node.dir) return nullptr;
    at = &it->second;
  }
  return at;
}

std::string place_taken_text(const std::string& entry) {
  return fill(translate("view", "加密檔記的位置已經被別的檔案佔了，沒有列出：%1"), {entry});
}

// "報告.docx" -> ("報告", ".docx"); "a.tar.gz" -> ("a.tar", ".gz"); ".env" -> (".env", "").
std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string numbered(const std::string& wanted, unsigned n) {
  const auto [base, ext] = split_ext(wanted);
  return base + " (" + std::to_string(n) + ")" + ext;
}

std::shared_ptr<const Node> Snapshot::find(const std::string& rel) const {
  std::shared_ptr<const Node> at = root;
  size_t i = 0;
  while (at && i < rel.size()) {
    if (rel[i] == '/') {
      ++i;
      continue;
    }
    const size_t j = std::min(rel.find('/', i), rel.size());
    if (!at->dir) return nullptr;
    const auto it = at->children.find(rel.substr(i, j - i));
    at = it == at->children.end() ? nullptr : it->second;
    i = j;
  }
  return at;
}

Tree::Tree(const std::string& folder, const VaultRecord& v, const SecretBytes& priv)
    : folder_(pf::absolute(folder)),
      id_(v.id()),
      keys_(v, priv) {
  (void)keys_.id();  // a damaged record fails here, not on every entry
  folder_st_ = pf::Dir::open(folder_).status();
  now_ = build();
}

std::shared_ptr<const Snapshot> Tree::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool Tree::vault_still_there() const {
  try {
    const VaultRecord v = load_vault(folder_);
    return v.id() == id_;
  } catch (const std::exception&) {
    return false;
  }
}

bool Tree::refresh() {
  pf::Status st;
  try {
    st = pf::Dir::open(folder_).status();
  } catch (const std::exception&) {
    st = {};
  }
  // Adding, removing or renaming a name in the folder changes its times; an entry rewritten in
  // place does not, and is caught when it is read (it fails to authenticate).
  if (st.kind == folder_st_.kind && st.ino == folder_st_.ino && st.dev == folder_st_.dev &&
      st.mtime == folder_st_.mtime && st.ctime == folder_st_.ctime)
    return false;
  folder_st_ = st;
  auto made = build();
  std::lock_guard lock(mu_);
  now_ = std::move(made);
  return true;
}

std::shared_ptr<const Snapshot> Tree::build() {
  auto snap = std::make_shared<Snapshot>();
  Building root;
  root.node.dir = true;
  root.node.mode = 0500;
  root.node.mtime = root.node.atime = folder_st_.mtime;

  std::optional<pf::Dir> top;
  std::map<std::string, Seen> seen;
  ignore_failure("a folder gone or not listable shows nothing", [&] {
    top.emplace(pf::Dir::open(folder_));
    for (const std::string& path : locked_entries(folder_)) {
      const std::string name = pf::file_name(path);
      const pf::Status est = top->status_of(name);
      auto old = seen_.find(name);
      if (old != seen_.end() && old->second.ino == est.ino && old->second.size == est.size &&
          old->second.mtime == est.mtime && old->second.ctime == est.ctime) {
        seen.emplace(name, std::move(old->second));
        continue;
      }
      Seen s{est.ino, est.size, est.mtime, est.ctime, std::nullopt, SecretBytes(), ""};
      try {
        s.head = read_entry_head(keys_, path, s.key, &*top);
      } catch (const VaultError& e) {
        s.why = e.what();
      } catch (const std::exception& e) {
        s.why = fill(translate("folders", "✘ %1：%2"), {name, e.what()});
      }
      seen.emplace(name, std::move(s));
    }
  });
  seen_ = std::move(seen);

  // Directories first, as opening makes them, then files, each in the entries' order.
  for (const bool dirs : {true, false}) {
    for (const auto& [name, s] : seen_) {
      if (!s.head) {
        if (dirs) snap->unshown.push_back({name, s.why});
        continue;
      }
      const EntryMeta& m = s.head->info;
      if (m.dir != dirs) continue;
      if (!m.rel) {
        snap->unshown.push_back(
            {name, fill(translate("entries", "加密檔記的路徑不安全，已略過：%1"), {name})});
        continue;
      }
      const std::vector<std::string> parts = split_rel(*m.rel);
      Building* parent = parent_of(root, parts, root.node.mtime);
      if (!parent) {
        snap->unshown.push_back({name, place_taken_text(name)});
        continue;
      }
      if (dirs) {
        Building& d = parent->kids[parts.back()];
        if (!d.node.dir && !d.kids.empty()) continue;  // cannot happen: files come later
        d.node.dir = true;
        d.recorded = true;
        d.node.mode = shown_mode(m, true);
        d.node.mtime = m.mtime;
        d.node.atime = m.atime;
        continue;
      }
      std::string leaf = parts.back();
      for (unsigned n = 1; parent->kids.count(leaf); ++n) leaf = numbered(parts.back(), n);
      Node& f = parent->kids[leaf].node;
      f.dir = false;
      f.mode = shown_mode(m, false);
      f.mtime = m.mtime;
      f.atime = m.atime;
      f.size = m.size < 0 ? 0 : static_cast<uint64_t>(m.size);
      f.entry = name;
      f.head = *s.head;
      f.data_key = s.key;
      ++snap->files;
    }
  }
  // Counted once the tree stands: made-up directories too.
  std::vector<const Building*> todo{&root};
  while (!todo.empty()) {
    const Building* b = todo.back();
    todo.pop_back();
    for (const auto& [name, kid] : b->kids)
      if (kid.node.dir) {
        ++snap->dirs;
        todo.push_back(&kid);
      }
  }
  snap->root = freeze(root);
  return snap;
}

}  // namespace fk::view

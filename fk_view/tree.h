// What a view of a locked vault shows: the tree its entries' metadata records, built without
// writing anything and without reading any content. Knows no FUSE: the mount (mount.h) asks it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/entry.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault.h"

namespace fk::view {

// One name of the tree. A file keeps what its entry's head told and its data key, so that its
// content is read without authenticating the head again.
struct Node {
  bool dir = false;
  double mtime = 0;
  double atime = 0;
  uint32_t mode = 0;  // permission bits shown (never a write bit)
  uint64_t size = 0;  // plaintext bytes of a file
  std::map<std::string, std::shared_ptr<const Node>> children;  // of a directory, by name
  // A file's entry: its name in the vault folder, its head and its data key (wiped buffer).
  std::string entry;
  EntryHead head;
  SecretBytes data_key;
};

// One entry that could not be shown, and why (the text opening would give).
struct Unshown {
  std::string entry;
  std::string why;
};

// A tree as it stood at one reading of the vault folder; never changed once made, so that any
// thread may read it while a newer one is built.
struct Snapshot {
  std::shared_ptr<const Node> root;
  std::vector<Unshown> unshown;
  size_t files = 0;
  size_t dirs = 0;  // below the root, made up ones included
  // The node at `rel` ("" or "/" for the root; "/" between names); nullptr when none.
  std::shared_ptr<const Node> find(const std::string& rel) const;
};

// The tree of one vault, kept current: refresh() reads the folder again when it changed
// (entries gone because the vault was opened elsewhere, added because it was locked again),
// reusing what was learnt of every entry that is still the same file. The private key is held
// in the keys (wiped) for as long as the tree lives.
class Tree {
 public:
  // Reads the folder's entries now. VaultError when the vault record's keys are damaged;
  // OsError when the folder cannot be opened.
  Tree(const std::string& folder, const VaultRecord& v, const SecretBytes& priv);

  // The tree as last read; any thread.
  std::shared_ptr<const Snapshot> now() const;
  // Reads the folder again when anything in its top level changed since the last reading;
  // true when a new snapshot was made. Never fails: a folder that is gone or cannot be listed
  // shows an empty tree. One thread at a time (the mount's watcher).
  bool refresh();
  // Whether the folder is still a vault with this record's id (false once it is gone, or made
  // a vault of another id).
  bool vault_still_there() const;
  const std::string& folder() const { return folder_; }
  const VaultKeys& keys() const { return keys_; }

 private:
  // What made an entry's head reading still good: the entry file's identity, size and times.
  struct Seen {
    uint64_t ino = 0;
    uint64_t size = 0;
    double mtime = 0;
    double ctime = 0;
    std::optional<EntryHead> head;  // nullopt: could not be read (`why` says why)
    SecretBytes key;
    std::string why;
  };
  std::shared_ptr<const Snapshot> build();

  const std::string folder_;
  const std::string id_;
  const VaultKeys keys_;
  std::map<std::string, Seen> seen_;  // by entry name
  platform::Status folder_st_;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> now_;
};

// The name a file of `wanted` takes when another item holds that name: "base (n)ext", as
// opening names it.
std::string numbered(const std::string& wanted, unsigned n);

}  // namespace fk::view

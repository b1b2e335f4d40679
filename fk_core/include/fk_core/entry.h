// The entry file: one plain file or directory of a vault, sealed to the vault's public key.
//
// Layout: FILE_MAGIC (8) | ephemeral X25519 public key (32) | metadata nonce (12) |
// M as u32 little-endian (4) | metadata block (M = record + 16-byte tag) | content chunks.
// Every chunk is AES-256-GCM over at most CHUNK plaintext bytes, its nonce the chunk number
// (11 bytes big-endian) and a last-chunk flag byte; a reader decides "last" from the position
// it reached against the file's size, so truncation, appended bytes and reordering all fail
// authentication.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/errors.h"
#include "fk_core/json_text.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_record.h"

namespace fk {

inline constexpr std::array<uint8_t, 8> FILE_MAGIC = {'Z', 'V', 'F', 'K', 'F', '1', 0, 0};
inline constexpr size_t CHUNK = 1048576;
inline constexpr std::string_view EXT = ".fkk";
inline constexpr std::string_view PART = ".~fkpart";
inline constexpr size_t ENTRY_HEAD = 56;
inline constexpr uint32_t META_MAX = 1048576;

// Called with the plaintext bytes of each chunk (an increment, not a running total).
using Increment = std::function<void(uint64_t)>;
// Asked before every chunk; true stops the operation with Interrupted.
using Cancel = std::function<bool()>;

// Memory for the chunks one large file holds on its way at once (inside::ChunkRing): made on
// first use and kept for the next large file, page-aligned, wiped (it holds plaintext) when it
// is made again larger or goes. Belongs to one thread at a time.
class ChunkRoom {
 public:
  ChunkRoom() = default;
  ~ChunkRoom();
  ChunkRoom(ChunkRoom&& o) noexcept;
  ChunkRoom& operator=(ChunkRoom&& o) noexcept;
  ChunkRoom(const ChunkRoom&) = delete;
  ChunkRoom& operator=(const ChunkRoom&) = delete;

  // At least `bytes` bytes, aligned to a page; what they held before is not kept.
  uint8_t* get(size_t bytes);

 private:
  void drop() noexcept;
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
};

struct PartsKnown;  // what a folder operation knows of its openings' partial files

// What a folder operation makes once and lends to every entry it handles: two chunk buffers
// (touching fresh memory is costly, so they are not made per file) and the directories below
// the folder that are already open. Belongs to one folder and one thread.
struct Scratch {
  Scratch();
  // Without the chunk buffers, for work that only reaches directories.
  explicit Scratch(bool buffers);
  std::vector<uint8_t> a;  // CHUNK plus room for a tag
  std::vector<uint8_t> b;
  // The buffers of a large file's chunks on their way (several at once); empty until one comes.
  ChunkRoom ring;
  std::map<std::string, platform::Dir> dirs;  // by folder and relative path
  // The folder itself, when a folder operation holds it open: every directory is then reached
  // from this descriptor and the folder's path is never opened again, so that a folder renamed
  // and replaced by a link while the operation runs cannot lead it elsewhere. Must outlive
  // this cache; shared by the operation's threads (only read through).
  const platform::Dir* root = nullptr;
  // Directories (relative paths) that dir() and stage_entry() made through this cache: nothing
  // stood there before, so nothing a cut-off locking left can be inside. For the caller to
  // take and empty.
  std::vector<std::string> made;
  // Whether the file system keeps the notes written-back files carry (see maker_note.h):
  // learnt from the first file, not tried again once refused.
  bool notes_kept = true;
  // Where they are not: the record of partial files, owned by the operation; else nullptr.
  PartsKnown* parts_known = nullptr;
  // Opening as the superuser: the status of the vault folder `folder` (whose owner is the only
  // one given back), read once for all its entries; nullopt when no owner is given back at all.
  const std::optional<platform::Status>& folder_owner(const std::string& folder);
  // This process's file creation mask and the ids it makes files as, read once for all the
  // entries of an operation.
  const std::optional<uint32_t>& creation_mask();
  std::pair<uint32_t, uint32_t> maker_ids();
  // platform::Dir::decides_new_bits of `dir` (one of this cache's), asked once per directory.
  bool decides_new_bits(const platform::Dir& dir);

  // The directory made of the first `depth` components of `parts` below `folder` (or `root`),
  // opened from the folder down without following any link (a link on the way throws
  // Dir::LinkInTheWay), created as needed when `create`. The reference stays valid until the
  // next call: the cache is bounded and may be emptied by it. Directories on the way are held
  // only while the cache has room, so no depth of tree needs a descriptor per level.
  const platform::Dir& dir(const std::string& folder, const std::vector<std::string>& parts,
                           size_t depth, bool create);

 private:
  bool owner_read_ = false;
  std::string owner_of_;  // the folder whose status owner_ is
  std::optional<platform::Status> owner_;
  bool mask_read_ = false;
  std::optional<uint32_t> mask_;
  std::optional<std::pair<uint32_t, uint32_t>> maker_;
  std::map<std::string, bool> decides_;  // by directory path
};

// A relative path in native form split into its components.
std::vector<std::string> split_rel(const std::string& rel);

// An entry's metadata record, checked for shape right after it authenticated. Members added
// after "a" ("m" permission bits, "u" owner, "g" group) are absent in entries written by
// programs that do not keep them.
struct EntryMeta {
  bool dir = false;
  std::optional<std::string> rel;  // the recorded path in native form; nullopt when unsafe
  int64_t size = -1;               // -1 when not recorded
  double mtime = 0;                // 0: times are not restored
  double atime = 0;                // "mt" when not recorded
  uint32_t attrs = 0;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
};

// The vault's keys as a folder operation uses them for each of its entries: its public key and
// id read once, its public key imported once and, for opening, its private key imported once
// (importing a private key costs as much as an agreement). A damaged public key or id is
// reported (VaultError) by each entry that needs it, just as without this.
class VaultKeys {
 public:
  explicit VaultKeys(const VaultRecord& v);
  VaultKeys(const VaultRecord& v, const SecretBytes& priv);

  std::span<const uint8_t> pub() const;  // VaultError when damaged
  const std::string& id() const;         // VaultError when damaged
  const X25519Key& pub_key() const;      // VaultError when damaged
  // Empty when the private key was not given or is not a key: an agreement then fails.
  const X25519Key& priv_key() const { return priv_; }

 private:
  void check() const;
  bool damaged_ = false;
  Bytes pub_;
  std::string id_;
  X25519Key pub_key_;
  X25519Key priv_;
};

// The keys of one new entry: its ephemeral public key and the two keys derived from its
// ephemeral private key's agreement with the vault's public key (the private key and the shared
// secret are wiped once these are made). They depend on the vault alone, not on the file.
struct EntryKeys {
  std::array<uint8_t, X25519_LEN> eph_pub{};
  SecretBytes meta_key;  // 32 bytes
  SecretBytes data_key;  // 32 bytes
};
// Two scalar multiplications (the ephemeral key pair, the agreement) and HKDF. VaultError when
// the vault's public key or id is damaged, CryptoError when the agreement fails.
EntryKeys make_entry_keys(const VaultKeys& k);

// What authenticating an entry's head told, kept so that its chunks can be read later without
// deriving its keys or authenticating its metadata again. Its data key is kept by the caller.
struct EntryHead {
  EntryMeta info;
  std::array<uint8_t, X25519_LEN> eph_pub{};
  uint32_t meta_len = 0;
  uint64_t size = 0;  // of the entry file when its head was read
};

// Reads and authenticates an entry's head (the head and metadata block only) and appends its
// data key (32 bytes) to `keys`. VaultError as opening the entry would give, OsError. With
// `top`, the folder that holds the entry, held open by the caller, the entry is opened from it
// by name (`path` then only names it in messages).
EntryHead read_entry_head(const VaultKeys& k, const std::string& path, SecretBytes& keys,
                          const platform::Dir* top = nullptr);

// Writes an entry to `out_path` (created or truncated; a link there is not followed).
// `src` is the plain file, or nullopt for a directory record. Throws OsError (including the
// size-change error), Interrupted, VaultError when the record's public key or id is damaged.
void encrypt_entry(const VaultRecord& v, const std::string& out_path, const Json& meta,
                   const std::optional<std::string>& src, const Increment& progress = {},
                   const Cancel& cancel = {}, Scratch* scratch = nullptr);
// The same into an entry file already created, from a plain file already open (nullptr for a
// directory record). Forces the entry to disk; the caller closes and renames it.
void encrypt_entry(const VaultRecord& v, platform::File& out, const Json& meta, platform::File* src,
                   const Increment& progress = {}, const Cancel& cancel = {},
                   Scratch* scratch = nullptr);

// The metadata record of an entry (reads the head and metadata block only). VaultError.
Json entry_meta(const SecretBytes& priv, const VaultRecord& v, const std::string& path);

// What an entry holds; stored as the metadata's "t" ("f" or "d"), read and written in
// entry_meta.cpp only.
enum class EntryKind { file, dir };

struct DecryptedEntry {
  EntryKind kind = EntryKind::file;
  std::string rel;      // the recorded relative path in native form
  std::string dest;     // the full path actually written
  std::string written;  // the relative path actually written (differs when numbered)
  // A directory whose recorded permissions would keep its owner from writing into it gets
  // them only after everything below it is written: the folder operation applies them last.
  std::optional<uint32_t> mode_later;
};

// Writes an entry back below `folder`, never through a link and never outside the folder.
// Throws VaultError, OsError, Interrupted; leaves no partial file behind on failure. With
// `durable` the destination's directory is forced to disk after the rename; folder operations
// pass false and force each directory once for many entries.
DecryptedEntry decrypt_entry(const SecretBytes& priv, const VaultRecord& v, const std::string& path,
                             const std::string& folder, const Increment& progress = {},
                             const Cancel& cancel = {}, Scratch* scratch = nullptr,
                             bool durable = true);
// The same with the vault's keys prepared once. With `head` (and its `data_key`) from
// read_entry_head, the head is only compared with what was authenticated then; an entry whose
// head changed since is read and authenticated afresh.
DecryptedEntry decrypt_entry(const VaultKeys& k, const std::string& path,
                             const std::string& folder, const EntryHead* head = nullptr,
                             std::span<const uint8_t> data_key = {},
                             const Increment& progress = {}, const Cancel& cancel = {},
                             Scratch* scratch = nullptr, bool durable = true);

// Reads an entry through its last chunk and authenticates every block, writing nothing.
// Throws VaultError with the messages opening would give, Interrupted.
void verify_entry(const SecretBytes& priv, const VaultRecord& v, const std::string& path,
                  const Increment& progress = {}, const Cancel& cancel = {},
                  Scratch* scratch = nullptr);
void verify_entry(const VaultKeys& k, const std::string& path, const Increment& progress = {},
                  const Cancel& cancel = {}, Scratch* scratch = nullptr);

// The recorded path in native form, or nullopt when it is unsafe (not a non-empty string,
// a NUL, ":", an empty, "." or ".." component).
std::optional<std::string> safe_rel(const Json& recorded);

// An entry opened up to its first chunk.
struct OpenedEntry {
  Json meta;
  EntryMeta info;
  Gcm data;             // keyed with the entry's data key
  uint64_t offset = 0;  // of the first chunk
  Bytes aad;
  platform::File file;
  uint64_t size = 0;  // of the entry file
  // A small entry read whole when it was opened again (what `file` held then, from offset 0):
  // its chunks come from here, not from another read.
  Bytes whole;
};
// One file entry's content read in place, any chunk on its own: for reading a locked vault
// without writing its files back. Kept open while its reader needs it; read() with the entry's
// own cipher from one thread at a time, with ciphers of their own from several.
class EntryChunks {
 public:
  // Opens the entry at `path` (from `top` by name when given) whose head read_entry_head
  // authenticated as `head`, with its data key; an entry whose head changed since is read
  // afresh. VaultError when it is a directory's, when its path is unsafe, or when its size
  // does not fit the recorded size (cut short or grown): every chunk would fail then.
  EntryChunks(const VaultKeys& k, const std::string& path, const EntryHead& head,
              std::span<const uint8_t> data_key, const platform::Dir* top = nullptr);

  uint64_t size() const { return plain_; }  // plaintext bytes, as recorded
  uint64_t count() const { return count_; }  // chunks, at least one
  // Reads chunk `i` (< count()) into `buf` (room for CHUNK + 16 bytes) and authenticates it
  // there, leaving its plaintext at the start of `buf`; returns the plaintext length.
  // VaultError "加密檔內容被改過或不完整" when it fails; OsError when it cannot be read.
  size_t read(uint64_t i, uint8_t* buf);
  // The same with a cipher of the caller's (from cipher()), so that several threads may read
  // chunks of one entry at once, each with its own.
  size_t read(uint64_t i, uint8_t* buf, Gcm& gcm);
  Gcm cipher() const { return e_.data.twin(); }

 private:
  OpenedEntry e_;
  uint64_t plain_ = 0;
  uint64_t count_ = 1;
};

// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
OpenedEntry open_entry(const SecretBytes& priv, const VaultRecord& v, const std::string& path);
OpenedEntry open_entry(const VaultKeys& k, const std::string& path,
                        const platform::Dir* top = nullptr);

// (metadata key, data key).
std::pair<SecretBytes, SecretBytes> file_keys(const SecretBytes& shared,
                                               std::span<const uint8_t> eph_pub,
                                               std::span<const uint8_t> vault_pub);
std::array<uint8_t, 12> chunk_nonce(uint64_t index, bool last);
}  // namespace inside

}  // namespace fk

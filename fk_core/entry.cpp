#include "fk_core/entry.h"

#include <cmath>
#include <cstring>

#include "fk_core/errors.h"

namespace fk {
namespace {

namespace pf = platform;

constexpr std::string_view KDF_INFO = "ZVFK file v1";
constexpr size_t STORED_CHUNK = CHUNK + GCM_TAG;
constexpr uint32_t RESTORE_MASK = 39;

Bytes vault_pub(const Record& v) {
  Bytes pub = unb64(v.at("pub").get_ref<const std::string&>());
  if (pub.size() != X25519_LEN) throw CryptoError("vault public key is not 32 bytes");
  return pub;
}

Bytes make_aad(std::span<const uint8_t> eph_pub, const Record& v) {
  const auto& id = v.at("id").get_ref<const std::string&>();
  Bytes aad(FILE_MAGIC.begin(), FILE_MAGIC.end());
  aad.insert(aad.end(), eph_pub.begin(), eph_pub.end());
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

void put_u32le(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

uint32_t get_u32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool is_dir_record(const Json& meta) {
  auto t = meta.find("t");
  return t != meta.end() && t->is_string() && *t == "d";
}

int64_t recorded_size(const Json& meta) { return meta.value("sz", int64_t{-1}); }

std::string entry_name(const std::string& path) { return pf::file_name(path); }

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

void restore_times(const Json& meta, const std::function<void(double, double)>& set) {
  auto mt = meta.find("mt");
  if (mt == meta.end() || !mt->is_number() || mt->get<double>() == 0) return;
  double m = mt->get<double>();
  auto at = meta.find("at");
  double a = (at != meta.end() && at->is_number()) ? at->get<double>() : m;
  try {
    set(a, m);
  } catch (const std::system_error&) {
    // A time that cannot be set is not worth failing the item for.
  }
}

uint32_t restorable_attrs(const Json& meta) {
  auto a = meta.find("a");
  uint64_t value = (a != meta.end() && a->is_number_integer()) ? a->get<uint64_t>() : 0;
  return static_cast<uint32_t>(value & RESTORE_MASK);
}

double recorded_mtime(const Json& meta) {
  auto mt = meta.find("mt");
  return mt != meta.end() && mt->is_number() ? mt->get<double>() : 0;
}

// The first free "base (n)ext" beside `wanted`.
std::string numbered_name(const pf::Dir& dir, const std::string& wanted) {
  auto [base, ext] = split_ext(wanted);
  for (int n = 1;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + ext;
    if (dir.kind_of(candidate) == pf::Kind::none) return candidate;
  }
}

bool same_content(const pf::Dir& dir, const std::string& a, const std::string& b,
                  Scratch& buffers) {
  pf::File fa = dir.open_read(a), fb = dir.open_read(b);
  for (;;) {
    size_t na = fa.read(buffers.a.data(), CHUNK);
    size_t nb = fb.read(buffers.b.data(), CHUNK);
    if (na != nb || std::memcmp(buffers.a.data(), buffers.b.data(), na) != 0) return false;
    if (na < CHUNK) return true;
  }
}

// The open directory that holds the last of `parts` below `folder`, created as needed and
// reached without following any link; kept in the scratch for the entries that follow.
const pf::Dir& parent_dir(Scratch& scratch, const std::string& folder,
                          const std::vector<std::string>& parts) {
  constexpr size_t MAX_OPEN = 128;  // bounds the descriptors held
  std::string key = folder;
  auto root = scratch.dirs.find(key);
  if (root == scratch.dirs.end()) {
    if (scratch.dirs.size() >= MAX_OPEN) scratch.dirs.clear();
    root = scratch.dirs.emplace(key, pf::Dir::open(folder)).first;
  }
  const pf::Dir* dir = &root->second;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    key += '/';
    key += parts[i];
    auto it = scratch.dirs.find(key);
    if (it == scratch.dirs.end()) {
      pf::Dir child = dir->child(parts[i], true);
      if (scratch.dirs.size() >= MAX_OPEN) {
        // Keep only the path walked so far valid: start over from a fresh map.
        std::map<std::string, pf::Dir> fresh;
        scratch.dirs.swap(fresh);
        it = scratch.dirs.emplace(key, std::move(child)).first;
      } else {
        it = scratch.dirs.emplace(key, std::move(child)).first;
      }
    }
    dir = &it->second;
  }
  return *dir;
}

// Authenticates the chunks of an opened entry in order and hands each plaintext to `sink`;
// returns the plaintext length. The last flag comes from the position reached against the
// entry's size, never from a marker in the data.
uint64_t read_chunks(OpenedEntry& e, const std::string& rel, const Cancel& cancel, Scratch& scratch,
                     const std::function<void(const uint8_t*, size_t)>& sink) {
  uint8_t* buf = scratch.a.data();
  uint64_t pos = e.offset, plain = 0;
  for (uint64_t i = 0;; ++i) {
    if (cancel && cancel()) throw Interrupted();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(STORED_CHUNK, e.size > pos ? e.size - pos : 0));
    size_t got = e.file.read_at(buf, want, pos);
    pos += got;
    const bool last = got < want || pos >= e.size;
    if (!e.data.open(_chunk_nonce(i, last), e.aad, buf, got, buf))
      throw VaultError("加密檔內容被改過或不完整：" + rel);
    plain += got - GCM_TAG;
    sink(buf, got - GCM_TAG);
    if (last) return plain;
  }
}

}  // namespace

Scratch::Scratch() : a(STORED_CHUNK), b(STORED_CHUNK) {}

std::array<uint8_t, 12> _chunk_nonce(uint64_t index, bool last) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(index >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

std::pair<SecretBytes, SecretBytes> _file_keys(const SecretBytes& shared,
                                               std::span<const uint8_t> eph_pub,
                                               std::span<const uint8_t> vault_pub_key) {
  Bytes salt(eph_pub.begin(), eph_pub.end());
  salt.insert(salt.end(), vault_pub_key.begin(), vault_pub_key.end());
  SecretBytes okm = hkdf_sha256(shared.span(), salt, as_bytes(KDF_INFO), 64);
  return {SecretBytes(okm.data(), 32), SecretBytes(okm.data() + 32, 32)};
}

std::optional<std::string> safe_rel(const Json& recorded) {
  if (!recorded.is_string()) return std::nullopt;
  const auto& s = recorded.get_ref<const std::string&>();
  if (s.empty() || s.find('\0') != std::string::npos || s.find(':') != std::string::npos)
    return std::nullopt;
  std::string unified = s;
  for (char& c : unified)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = unified.find('/', i);
    std::string c = unified.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (c.empty() || c == "." || c == "..") return std::nullopt;
    parts.push_back(std::move(c));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out = out.empty() ? p : pf::join(out, p);
  return out;
}

void _restore_meta(const std::string& path, const Json& meta, bool is_dir) {
  restore_times(meta, [&](double a, double m) { pf::set_times(path, a, m); });
  if (uint32_t attrs = restorable_attrs(meta))
    pf::set_attrs(path, attrs | (is_dir ? pf::ATTR_DIRECTORY : 0));
}

void encrypt_entry(const Record& v, const std::string& out_path, const Json& meta,
                   const std::optional<std::string>& src, const Increment& progress,
                   const Cancel& cancel, Scratch* scratch) {
  const Bytes vpub = vault_pub(v);
  X25519Pair eph = x25519_generate();
  SecretBytes shared = x25519_agree(eph.priv.span(), vpub);
  auto [meta_key, data_key] = _file_keys(shared, eph.pub, vpub);
  const Bytes aad = make_aad(eph.pub, v);

  std::string record;
  try {
    record = json_inline_text(meta);
  } catch (const Json::exception&) {
    throw OsError(EILSEQ, src.value_or(out_path));
  }
  Bytes meta_nonce = random_bytes(GCM_NONCE);
  Bytes head(ENTRY_HEAD + record.size() + GCM_TAG);
  std::memcpy(head.data(), FILE_MAGIC.data(), 8);
  std::memcpy(head.data() + 8, eph.pub.data(), 32);
  std::memcpy(head.data() + 40, meta_nonce.data(), 12);
  put_u32le(head.data() + 52, static_cast<uint32_t>(record.size() + GCM_TAG));
  Gcm(meta_key.span())
      .seal(meta_nonce, aad, reinterpret_cast<const uint8_t*>(record.data()), record.size(),
            head.data() + ENTRY_HEAD);

  // Open the source before creating the entry, so an unreadable file leaves nothing behind.
  std::optional<pf::File> in;
  if (src) in = pf::open_read(*src);
  pf::File out = pf::create_file(out_path);

  // The head goes out together with the first chunk: a small file is one write.
  bool head_written = false;
  auto put = [&](const uint8_t* p, size_t n) {
    if (head_written) {
      out.write(p, n);
    } else {
      out.write_both(head.data(), head.size(), p, n);
      head_written = true;
    }
  };
  Gcm gcm(data_key.span());
  if (!src) {
    uint8_t tag[GCM_TAG];
    auto nonce = _chunk_nonce(0, true);
    gcm.seal(nonce, aad, nullptr, 0, tag);
    put(tag, sizeof tag);
  } else {
    std::optional<Scratch> local;
    if (!scratch) scratch = &local.emplace();
    uint8_t* cur = scratch->a.data();
    uint8_t* next = scratch->b.data();
    size_t cur_len = in->read(cur, CHUNK);
    uint64_t read_total = cur_len;
    for (uint64_t i = 0;; ++i) {
      if (cancel && cancel()) throw Interrupted();
      size_t next_len = 0;
      if (cur_len == CHUNK) {
        next_len = in->read(next, CHUNK);
        read_total += next_len;
      }
      const bool last = next_len == 0;
      auto nonce = _chunk_nonce(i, last);
      gcm.seal(nonce, aad, cur, cur_len, cur);  // in place; the tag follows the piece
      put(cur, cur_len + GCM_TAG);
      if (progress) progress(cur_len);
      if (last) break;
      std::swap(cur, next);
      cur_len = next_len;
    }
    const int64_t sz = recorded_size(meta);
    if (static_cast<int64_t>(read_total) != sz)
      throw OsError(EIO, *src,
                    "檔案在加密的時候被改動了（" + std::to_string(sz) + " → " +
                        std::to_string(read_total) + " bytes），請稍後再鎖一次");
  }
  out.sync_data();
  out.close();
}

OpenedEntry _open_entry(const SecretBytes& priv, const Record& v, const std::string& path) {
  const std::string name = entry_name(path);
  pf::File f = pf::open_read(path);
  // One read usually brings the head and the whole metadata block.
  Bytes buf(4096);
  size_t got = f.read_some(buf.data(), buf.size());
  if (got > 0 && got < ENTRY_HEAD) got += f.read(buf.data() + got, ENTRY_HEAD - got);
  const uint8_t* head = buf.data();
  if (got < ENTRY_HEAD || std::memcmp(head, FILE_MAGIC.data(), FILE_MAGIC.size()) != 0)
    throw VaultError("不是加密檔：" + name);
  const uint32_t m = get_u32le(head + 52);
  if (m > META_MAX) throw VaultError("加密檔開頭壞了：" + name);
  if (ENTRY_HEAD + m > got) {
    buf.resize(ENTRY_HEAD + m);
    head = buf.data();
    got += f.read_at(buf.data() + got, ENTRY_HEAD + m - got, got);
  }
  std::span<const uint8_t> eph_pub(head + 8, 32);
  std::span<const uint8_t> meta_nonce(head + 40, 12);
  std::span<const uint8_t> block(head + ENTRY_HEAD,
                                 std::min<size_t>(m, got > ENTRY_HEAD ? got - ENTRY_HEAD : 0));

  const Bytes vpub = vault_pub(v);
  SecretBytes shared = x25519_agree(priv.span(), eph_pub);
  auto [meta_key, data_key] = _file_keys(shared, eph_pub, vpub);
  Bytes aad = make_aad(eph_pub, v);
  SecretBytes plain;
  if (!gcm_open(meta_key.span(), meta_nonce, aad, block, plain))
    throw VaultError("加密檔被改過或不屬於這個資料夾：" + name);
  Json meta = parse_json(plain.view());
  if (!meta.is_object()) throw std::runtime_error("entry metadata is not a JSON object");
  OpenedEntry e{std::move(meta), Gcm(data_key.span()), ENTRY_HEAD + uint64_t{m},
                std::move(aad),  std::move(f),         0};
  e.size = e.file.size();
  return e;
}

Json entry_meta(const SecretBytes& priv, const Record& v, const std::string& path) {
  return _open_entry(priv, v, path).meta;
}

void verify_entry(const SecretBytes& priv, const Record& v, const std::string& path,
                  const Increment& progress, const Cancel& cancel, Scratch* scratch) {
  OpenedEntry e = _open_entry(priv, v, path);
  const std::optional<std::string> rel = safe_rel(e.meta.contains("p") ? e.meta["p"] : Json());
  if (!rel) throw VaultError("加密檔記的路徑不安全，已略過：" + entry_name(path));
  if (is_dir_record(e.meta)) return;
  std::optional<Scratch> local;
  if (!scratch) scratch = &local.emplace();
  const uint64_t plain = read_chunks(e, *rel, cancel, *scratch, [&](const uint8_t*, size_t n) {
    if (progress) progress(n);
  });
  if (static_cast<int64_t>(plain) != recorded_size(e.meta))
    throw VaultError("解出來的大小不對：" + *rel);
}

DecryptedEntry decrypt_entry(const SecretBytes& priv, const Record& v, const std::string& path,
                             const std::string& folder, const Increment& progress,
                             const Cancel& cancel, Scratch* scratch, bool durable) {
  const std::string name = entry_name(path);
  OpenedEntry e = _open_entry(priv, v, path);
  const std::optional<std::string> rel = safe_rel(e.meta.contains("p") ? e.meta["p"] : Json());
  if (!rel) throw VaultError("加密檔記的路徑不安全，已略過：" + name);
  const std::string outside = "加密檔記的路徑跑到資料夾外面，已略過";
  const std::string dest_text = pf::join(folder, *rel);
  if (!pf::is_inside(dest_text, folder)) throw VaultError(outside);

  // Walk down from the folder by descriptor, refusing any link on the way.
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    size_t j = rel->find(pf::SEP, i);
    parts.push_back(rel->substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  try {
    std::optional<Scratch> local;
    if (!scratch) scratch = &local.emplace();
    const pf::Dir& dir = parent_dir(*scratch, folder, parts);

    if (is_dir_record(e.meta)) {
      pf::Dir made = dir.child(parts.back(), true);
      restore_times(e.meta, [&](double a, double m) { made.set_times(a, m); });
      if (uint32_t attrs = restorable_attrs(e.meta)) made.set_attrs(attrs | pf::ATTR_DIRECTORY);
      if (durable) dir.sync();
      return {"d", *rel, dest_text};
    }

    const std::string wanted = parts.back();
    const pf::Status existing = dir.status_of(wanted);
    // The place may hold this very file already: an opening that was cut off after writing it
    // back but before deleting its entry, or a locking cut off between writing an entry and
    // wiping the file (which leaves two entries for it). Such a file is not written again
    // under a numbered name when its content turns out to be identical.
    const bool maybe_same = existing.kind == pf::Kind::file &&
                            static_cast<int64_t>(existing.size) == recorded_size(e.meta) &&
                            recorded_mtime(e.meta) != 0 &&
                            std::fabs(existing.mtime - recorded_mtime(e.meta)) < 1e-6;
    std::string final_name = wanted;
    if (existing.kind != pf::Kind::none && !maybe_same) final_name = numbered_name(dir, wanted);
    const std::string part_name = final_name + std::string(PART);

    pf::File out = dir.create_file(part_name);
    try {
      const uint64_t written =
          read_chunks(e, *rel, cancel, *scratch, [&](const uint8_t* p, size_t n) {
            out.write(p, n);
            if (progress) progress(n);
          });
      if (static_cast<int64_t>(written) != recorded_size(e.meta))
        throw VaultError("解出來的大小不對：" + *rel);
      // Times first, so that a read-only attribute cannot stop them; both on the open file,
      // before the rename, so the file appears under its name complete.
      restore_times(e.meta, [&](double a, double m) { out.set_times(a, m); });
      if (uint32_t attrs = restorable_attrs(e.meta)) out.set_attrs(attrs);
      out.sync_all();
      out.close();
      e.file.close();
      if (maybe_same) {
        if (same_content(dir, part_name, wanted, *scratch)) {
          dir.remove_file(part_name);
          return {"f", *rel, pf::join(dir.path(), wanted)};
        }
        final_name = numbered_name(dir, wanted);
      }
      dir.rename(part_name, final_name);
      if (durable) dir.sync();  // the rename must last before the caller deletes the entry
    } catch (...) {
      out = pf::File();
      try {
        dir.remove_file(part_name);
      } catch (const std::exception&) {
      }
      throw;
    }
    const std::string dest = pf::join(dir.path(), final_name);
    return {"f", *rel, dest};
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError(outside);
  }
}

}  // namespace fk

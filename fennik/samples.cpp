/*
 * Fills a base folder with sample vaults that are locked, open, partly locked or empty. Each
 * starts as plain files that become a vault under one shared password; the PIN, key and lock steps
 * then work on the record that creation returned.
 */
#include "fennik/samples.h"

#include <fstream>

#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"

namespace fk::app {

namespace pf = platform;

void write_text(const std::string& path, const std::string& content) {
  pf::make_dir(pf::parent(path));
  std::ofstream(path, std::ios::binary) << content;
}

namespace {

const char* const PW = "correct horse battery";

}  // namespace

NewVault vault_with_files(const std::string& folder, const ScryptParams& prm, int files) {
  pf::make_dir(folder);
  // File `i` gets 1000 * (i + 1) bytes: three files hold 1000, 2000 and 3000.
  for (int i = 0; i < files; ++i)
    write_text(pf::join(folder, "筆記 " + std::to_string(i) + ".txt"),
               std::string(1000u * (i + 1), 'x'));
  if (files > 1) write_text(pf::join(pf::join(folder, "子資料夾"), "a.txt"), "a");
  return create_vault(folder, PW, prm);
}

namespace {

void bind_key(const std::string& folder, NewVault& nv, const std::string& root,
              const std::string& label) {
  pf::make_dir(root);
  auto [path, record] = create_key(root, label);
  // The secret depends on the serial of the volume holding the key file, so the file is created
  // first.
  const SecretBytes secret = key_file_secret(record, volume_serial(path));
  add_key(folder, nv.v, nv.priv, path, record, secret);
}

}  // namespace

Samples make_samples(const std::string& base, const ScryptParams& prm) {
  Samples s;
  s.locked = pf::join(base, "相片");
  s.open = pf::join(base, "文件");
  s.partial = pf::join(base, "報告　草稿");
  s.empty = pf::join(base, "空的");
  // Only a path: nothing is created there.
  s.missing = pf::join(base, "舊硬碟");
  s.usb = pf::join(base, "USB1");
  s.spare = pf::join(base, "USB2");

  NewVault locked = vault_with_files(s.locked, prm, 3);
  set_pin(s.locked, locked.v, locked.priv, "246810", prm);
  bind_key(s.locked, locked, s.usb, "工作");
  bind_key(s.locked, locked, s.spare, "備用");
  LockOptions lock;
  lock.wipe = false;
  lock.protect = true;
  lock_folder(s.locked, locked.v, lock);

  vault_with_files(s.open, prm, 2);

  NewVault partial = vault_with_files(s.partial, prm, 2);
  lock_folder(s.partial, partial.v, LockOptions{});
  // Written after the lock, so it stays plain beside the locked entries.
  write_text(pf::join(s.partial, "沒鎖到.txt"), "plain");

  vault_with_files(s.empty, prm, 0);
  return s;
}

}  // namespace fk::app

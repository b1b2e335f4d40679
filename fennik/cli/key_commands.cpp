// key make, key revoke, keys and find: the USB keys.
#include <algorithm>
#include <cstdio>

#include "fennik/cli/commands.h"
#include "fennik/cli/terminal.h"
#include "fennik/cli/unlock.h"
#include "fk_core/keys.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/texts.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fk_core/vault_store.h"

namespace fk::cli {

namespace pf = platform;

// run() lets only "make DRIVE FOLDER" and "revoke FOLDER KID" through, three words each, so the
// fixed indices hold: words[2] is the KID for revoke, words[1] the drive for make. The folder is
// already in a.folder.
int cmd_key(const Args& a) {
  if (a.words[0] == "revoke") {
    return with_vault(a, [&](VaultRecord& v, const SecretBytes&) {
      const std::string kid = a.words[2];
      // A KID the vault does not list ends here, before remove_key() is reached.
      if (!v.has_key(kid)) {
        log_line(fill(translate("cli", "這個資料夾沒有這把 KEY：%1"), {kid}), LogTag::err);
        return int(USAGE);
      }
      remove_key(a.folder, v, kid);
      log_line(fill(translate("cli", "✅ 已撤銷 KEY %1"), {kid}), LogTag::ok);
      return int(DONE);
    });
  }
  // Only a drive of the list: a key file elsewhere would be bound to whatever volume holds it.
  const std::vector<std::string> roots = drives();
  auto listed = std::find_if(roots.begin(), roots.end(),
                             [&](const std::string& r) { return pf::same_path(r, a.words[1]); });
  if (listed == roots.end()) {
    std::string known;
    for (const auto& r : roots) known += fill(translate("cli", "\n　%1：%2"), {drive_text(r), r});
    log_line(
        fill(translate("cli", "「%1」不是磁碟。USB KEY 要做在這些磁碟之一（給它的掛載點）：%2"),
             {a.words[1], known.empty() ? translate("cli", "\n　（沒有）") : known}),
        LogTag::err);
    return USAGE;
  }
  // From here on the drive is spelled as drives() lists it, not as it was typed. It is settled
  // before with_vault(), so a wrong drive is reported without asking for the password.
  const std::string drive = *listed;
  return with_vault(a, [&](VaultRecord& v, const SecretBytes& priv) {
    // Only the key files of this one drive are handed over, so keys on other drives play no part.
    const MadeKey made =
        make_key(a.folder, v, priv, drive, a.label, key_files(std::vector<std::string>{drive}));
    log_line(fill(translate("cli", "✅ 已做好 USB KEY「%1」（%2，資料夾 %3）"),
                  {KeyFileView(made.record).label(), drive_text(drive), KEY_DIR}),
             LogTag::ok);
    return int(DONE);
  });
}

int cmd_keys(const Args&) {
  const auto keys = key_files();
  // Having no keys is not an error: the loop below then prints nothing and the exit code is still
  // DONE.
  if (keys.empty()) std::printf("%s\n", translate("cli", "沒有插著的 KEY").c_str());
  const std::string copied = translate("cli", "\t（複製的，不能用）");
  for (const auto& k : keys) {
    // The key file lies in a folder directly under the drive's root, so two steps up reach it:
    // /mnt/u/DIR/FILE gives /mnt/u.
    const std::string root = pf::parent(pf::parent(k.path));
    std::printf("%s\t%s\t%s%s\n", pf::drive_letter(root).c_str(),
                KeyFileView(k.record).label().c_str(), KeyFileView(k.record).kid().c_str(),
                k.secret ? "" : copied.c_str());
  }
  return DONE;
}

// Prints one folder a line; when none is found the output is empty and the code is still DONE.
int cmd_find(const Args&) {
  for (const auto& folder : find_vaults_from_keys(key_files())) std::printf("%s\n", folder.c_str());
  return DONE;
}

}  // namespace fk::cli

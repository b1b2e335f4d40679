// pin set and pin clear.
#include <optional>

#include "fennik/cli/commands.h"
#include "fennik/cli/keyring.h"
#include "fennik/cli/terminal.h"
#include "fennik/cli/unlock.h"
#include "fennik/vault_flow.h"
#include "fk_core/eligibility.h"
#include "fk_core/pin.h"
#include "fk_core/texts.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"

namespace fk::cli {

// Any first word other than "clear" is taken as set, and a.words[0] is read unchecked, so the
// caller must guarantee one word. Both branches run inside with_vault, which proves the vault's
// secret first: with --password-stdin that secret is one line and the new PIN the next.
int cmd_pin(const Args& a) {
  const std::string& sub = a.words[0];
  if (sub == "clear") {
    return with_vault(a, [&](VaultRecord& v, const SecretBytes&) {
      clear_pin(a.folder, v);
      log_line(translate("cli", "✅ 已取消 PIN"), LogTag::ok);
      return int(DONE);
    });
  }
  // Stands before with_vault so that nobody types a secret only to be refused. Clearing returned
  // earlier and works in a live session too.
  if (in_live_session()) {
    log_line(pin_not_in_winpe_text(), LogTag::err);
    return USAGE;
  }
  return with_vault(a, [&](VaultRecord& v, const SecretBytes& priv) {
    auto pin = ask_password(a, translate("cli", "新 PIN（6～12 碼數字）："));
    if (!pin) return int(USAGE);
    // As the window's settings dialog checks a new PIN.
    std::optional<SecretBytes> again;
    if (!a.password_stdin) {
      again = ask_password(a, translate("cli", "再輸入一次："));
      if (!again) return int(USAGE);
    }
    // With --password-stdin `again` stays empty and the PIN is compared with itself, so only the
    // rule for its form can refuse it.
    if (auto why = new_pin_problem(pin->view(), (again ? *again : *pin).view()); !why.empty()) {
      log_line(why, LogTag::err);
      return int(USAGE);
    }
    // The PIN is sealed with the keyring's secret.
    with_keyring([&] { set_pin(a.folder, v, priv, trim_white(pin->view())); });
    log_line(translate("cli", "✅ 已設定 PIN（只有這台電腦的這個帳號能用）"), LogTag::ok);
    return int(DONE);
  });
}

}  // namespace fk::cli

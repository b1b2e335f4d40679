/*
 * Takes a command from a folder path to the vault's private key. load reads the record, unlock
 * turns it into the key by one of three proofs, and with_vault chains the two around a change of
 * the settings. A refusal is logged where it happens and comes back as an empty result, so callers
 * only pick the exit code.
 */
#include "fennik/cli/unlock.h"

#include "fennik/cli/keyring.h"
#include "fennik/cli/terminal.h"
#include "fennik/vault_flow.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::cli {

namespace pf = platform;

std::string folder_name(const std::string& folder) { return pf::file_name(pf::absolute(folder)); }

// Only a VaultError ends in a message here, and that includes one thrown while the news is
// gathered. Other exceptions pass through, also through with_vault, whose handlers cover just the
// change.
std::optional<VaultRecord> load(const std::string& folder) {
  try {
    VaultRecord v = load_vault(folder);
    // A change made here that another device's save undid is said before anything else.
    log_lines(vault_news_lines(folder_name(folder), vault_news(folder, v), true));
    return v;
  } catch (const VaultError& e) {
    log_line(e.what(), LogTag::err);
    return std::nullopt;
  }
}

// `via` is written only on success. A key that does not open the vault leads on to the password,
// with a warning only when it was refused. A failed PIN ends the attempt without falling back to
// the password.
std::optional<SecretBytes> unlock(const Args& a, VaultRecord& v, OpenedVia* via, bool allow_key) {
  if (allow_key && !a.pin) {
    KeyAttempt k = try_plugged_key(v, key_files());
    if (k.outcome == KeyTry::opened) {
      if (via) *via = OpenedVia::key;
      return std::move(k.priv);
    }
    if (k.outcome == KeyTry::refused) log_line(key_refused_text(), LogTag::warn);
  }
  if (a.pin) {
    if (in_live_session()) {
      log_line(pin_not_in_winpe_text(), LogTag::err);
      return std::nullopt;
    }
    auto pin = ask_password(a, translate("cli", "PIN："));
    if (!pin) return std::nullopt;
    // The PIN opens with the keyring's secret.
    SecretAttempt got;
    // `got` is filled on the keyring's thread. Reading it afterwards is in order because
    // with_keyring returns only once the call has finished; at the limit the process ends instead.
    with_keyring([&] { got = try_pin(a.folder, v, pin->view()); });
    if (got.outcome == SecretTry::opened) {
      if (via) *via = OpenedVia::pin;
      return std::move(got.priv);
    }
    const LogLine why = failure_line(got);
    log_line(why.text, why.tag);
    return std::nullopt;
  }
  auto pw = ask_password(a, translate("cli", "密碼："));
  if (!pw) return std::nullopt;
  SecretAttempt got = try_password(v, pw->view());
  if (got.outcome == SecretTry::opened) {
    if (via) *via = OpenedVia::password;
    return std::move(got.priv);
  }
  const LogLine why = failure_line(got);
  log_line(why.text, why.tag);
  return std::nullopt;
}

int with_vault(const Args& a, const std::function<int(VaultRecord&, const SecretBytes&)>& change) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  // A plugged key is not enough to change settings, hence the false: something must be typed, the
  // PIN when a.pin is set and else the password.
  auto priv = unlock(a, *v, nullptr, false);
  if (!priv) return VAULT_PROBLEM;
  try {
    return change(*v, *priv);
  } catch (const RuleError& e) {
    // Handlers are tried in order, so the one for broken rules stands before the general one; it
    // keeps a refused input (USAGE) apart from a failed change (VAULT_PROBLEM).
    log_line(e.what(), LogTag::err);
    return USAGE;
  } catch (const std::exception& e) {
    log_line("✘ " + std::string(e.what()), LogTag::err);
    return VAULT_PROBLEM;
  }
}

}  // namespace fk::cli

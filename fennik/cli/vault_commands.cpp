// create, lock, open and password.
#include <cstdio>
#include <optional>
#include <utility>

#include "fennik/cli/commands.h"
#include "fennik/cli/terminal.h"
#include "fennik/cli/unlock.h"
#include "fennik/vault_flow.h"
#include "fk_core/eligibility.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"

namespace fk::cli {

namespace pf = platform;

int cmd_create(const Args& a) {
  // Both checks of the folder come before the prompt, so no password is typed for a folder that
  // will be refused.
  if (is_vault(a.folder)) {
    std::fprintf(stderr, "%s\n", translate("cli", "這個資料夾已經是加密資料夾了。").c_str());
    return USAGE;
  }
  if (auto why = folder_problem(a.folder, pf::exe_dir()); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return USAGE;
  }
  auto pw = ask_password(a, translate("cli", "新密碼："));
  if (!pw) return USAGE;
  // As the create dialog checks: the rule, then the two entries (one line of standard input
  // is taken as typed twice).
  std::optional<SecretBytes> again;
  if (!a.password_stdin) {
    again = ask_password(a, translate("cli", "再輸入一次："));
    if (!again) return USAGE;
  }
  // Without a second entry the password is compared with itself, so only the rule about its form
  // can refuse it.
  if (auto why = new_secret_problem(pw->view(), (again ? *again : *pw).view(), "", "");
      !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return USAGE;
  }
  try {
    auto made = create_vault(a.folder, pw->view());
    log_line(
        fill(translate("cli", "✅ 已建立加密資料夾「%1」（還沒上鎖）"), {folder_name(a.folder)}),
        LogTag::ok);
  } catch (const RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return USAGE;
  } catch (const std::exception& e) {
    log_line(fill(translate("cli", "✘ 建立失敗：%1"), {e.what()}), LogTag::err);
    return VAULT_PROBLEM;
  }
  return DONE;
}

namespace {

// A folder that a sync is still bringing over is left alone unless --force says otherwise.
bool still_syncing(const Args& a, const std::string& name, bool lock) {
  // --force skips the look at the folder altogether. A true result means the messages are out and
  // the caller has only to return; both callers ask before loading the vault, so no secret has
  // been typed yet.
  if (a.force) return false;
  const SyncSigns signs = sync_signs(a.folder);
  if (!signs.any()) return false;
  log_line(sync_question(name, signs, lock), LogTag::warn);
  log_line(translate("cli", "沒有動它。同步做完再試一次，或加 --force 照樣做。"), LogTag::err);
  return true;
}

}  // namespace

// Locking asks for no secret: lock_folder gets the loaded record and the options, and unlock is
// never called.
int cmd_lock(const Args& a) {
  const std::string name = folder_name(a.folder);
  if (still_syncing(a, name, true)) return VAULT_PROBLEM;
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  // Said once, when the lock starts (or fails before it could): then, before any byte is
  // overwritten, what the wipe can reach here.
  bool said = false;
  const auto say_start = [&] {
    // exchange hands back the old value, so the first call prints and later ones return at once.
    // That lets both the `starting` hook and the failure handler call it.
    if (std::exchange(said, true)) return;
    log_lines({lock_start_line(name)});
    if (!a.no_wipe)
      if (const std::string why = wipe_reach_text(a.folder); !why.empty())
        log_line(why, LogTag::warn);
  };
  // The hooks below hold references to `bar`, `refusal` and `said`, so these must live until
  // lock_folder has returned.
  ProgressBar bar;
  LockOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  opt.files = [&](uint64_t d, uint64_t t) { bar.files(d, t); };
  opt.cancel = [] { return g_stop.load(); };
  opt.wipe = !a.no_wipe;
  opt.protect = a.guard;
  // The room it needs is judged from the lock's own walk, before anything changes.
  std::optional<SpaceCheck> refusal;
  // Returning false refuses the lock. `refusal` then keeps the measured figures for the message,
  // and the start line stays unsaid because nothing started.
  opt.starting = [&](uint64_t largest) {
    const SpaceCheck space{largest, free_space(a.folder)};
    if (!space.enough()) {
      refusal = space;
      return false;
    }
    say_start();
    return true;
  };
  LockResult r;
  try {
    r = lock_folder(a.folder, *v, opt);
  } catch (const std::exception& e) {
    // The exception may come before `starting` ran. This makes sure the failure line still follows
    // a start line, without printing that line twice.
    say_start();
    log_lines({lock_failed_line(e.what())});
    return VAULT_PROBLEM;
  }
  if (r.refused) {
    // The dereference relies on r.refused meaning that `starting` returned false, since that is
    // the only place where `refusal` gets a value.
    log_lines(space_lines(*refusal));
    return VAULT_PROBLEM;
  }
  log_lines(lock_summary(name, r, a.guard, g_stop));
  if (g_stop) log_line(translate("cli", "已停止。"), LogTag::warn);
  // DONE needs all three: no item errors, a folder not left partial, and no Ctrl-C. A stopped run
  // without a single error therefore still ends with ITEM_ERRORS.
  return r.errors.empty() && r.state != FolderState::partial && !g_stop ? DONE : ITEM_ERRORS;
}

int cmd_open(const Args& a) {
  const std::string name = folder_name(a.folder);
  if (still_syncing(a, name, false)) return VAULT_PROBLEM;
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  OpenedVia via{};
  // allow_key keeps its default here, so a plugged key can open the folder with nothing typed.
  // unlock sets `via` whenever it returns a key, so the start line below names the way that was
  // really used.
  auto priv = unlock(a, *v, &via);
  if (!priv) return VAULT_PROBLEM;
  log_lines({open_start_line(name, via)});
  ProgressBar bar;
  OpenOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  opt.files = [&](uint64_t d, uint64_t t) { bar.files(d, t); };
  // Ctrl-C only sets the flag; the running job has to poll this hook to notice it. The call then
  // returns normally, and the summary is printed before the line about stopping.
  opt.cancel = [] { return g_stop.load(); };
  OpenResult r;
  try {
    r = unlock_folder(a.folder, *v, *priv, opt);
  } catch (const std::exception& e) {
    log_lines({open_failed_line(e.what())});
    return VAULT_PROBLEM;
  }
  log_lines(open_summary(name, r));
  if (g_stop) log_line(translate("cli", "已停止。"), LogTag::warn);
  // The exit code rests on the item errors and the stop flag alone; unlike cmd_lock, no folder
  // state is looked at.
  return r.errors.empty() && !g_stop ? DONE : ITEM_ERRORS;
}

int cmd_password(const Args& a) {
  // with_vault has already asked for the present secret, so with --password-stdin the new password
  // is the line after it. What set_password throws is turned into a message and an exit code
  // there.
  return with_vault(a, [&](VaultRecord& v, const SecretBytes& priv) {
    auto pw = ask_password(a, translate("cli", "新密碼："));
    if (!pw) return int(USAGE);
    // As the window's settings dialog checks a new password.
    std::optional<SecretBytes> again;
    if (!a.password_stdin) {
      again = ask_password(a, translate("cli", "再輸入一次："));
      if (!again) return int(USAGE);
    }
    if (auto why = new_password_problem(pw->view(), (again ? *again : *pw).view()); !why.empty()) {
      log_line(why, LogTag::err);
      return int(USAGE);
    }
    // Runs only after the check above, so a refused password leaves the vault as it was. The
    // private key comes from with_vault, and the old password is not needed again.
    set_password(a.folder, v, priv, pw->view());
    log_line(fill(translate("cli", "✅ 已改密碼：%1"), {pf::absolute(a.folder)}), LogTag::ok);
    return int(DONE);
  });
}

}  // namespace fk::cli

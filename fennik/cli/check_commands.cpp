// state and check: what the folder is, and whether every entry still reads back.
#include <cstdio>
#include <string>
#include <vector>

#include "fennik/cli/commands.h"
#include "fennik/cli/terminal.h"
#include "fennik/cli/unlock.h"
#include "fennik/vault_flow.h"
#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/guard.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::cli {

namespace pf = platform;

int cmd_state(const Args& a) {
  std::printf("%s\n%s\n", state(a.folder).c_str(),
              is_guarded(a.folder) ? "guarded" : "not guarded");
  // What another device's save undid of the changes made here, on standard error.
  try {
    const VaultRecord v = load_vault(a.folder);
    log_lines(vault_news_lines(folder_name(a.folder), vault_news(a.folder, v), true));
  } catch (const std::exception&) {
    // the state above already says what is wrong with the vault
  }
  // A third line only for a folder a sync is still bringing over.
  if (const std::string words = sync_signs_words(sync_signs(a.folder)); !words.empty())
    std::printf("%s\n", words.c_str());
  return DONE;
}

int cmd_check(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  auto priv = unlock(a, *v);
  if (!priv) return VAULT_PROBLEM;
  ProgressBar bar;
  CheckOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  opt.files = [&](uint64_t d, uint64_t t) { bar.files(d, t); };
  opt.cancel = [] { return g_stop.load(); };
  const CheckResult r = check_folder(a.folder, *v, *priv, opt);
  if (r.stopped || g_stop) {
    log_line(translate("cli", "已停止。"), LogTag::warn);
    return ITEM_ERRORS;
  }
  if (!r.bad.empty()) {
    log_line(fill(translate("cli", "⚠ %1 個加密檔有問題（共 %2 個）"),
                  {std::to_string(r.bad.size()), std::to_string(r.entries)}),
             LogTag::warn);
    return ITEM_ERRORS;
  }
  log_line(fill(translate("cli", "✅ %1 個加密檔都完好"), {std::to_string(r.entries)}), LogTag::ok);
  return DONE;
}

}  // namespace fk::cli

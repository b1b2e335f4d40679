// view: a locked vault read through a read-only mount until Ctrl-C, nothing written back.
#include <chrono>
#include <memory>
#include <thread>

#include "fennik/cli/commands.h"
#include "fennik/cli/terminal.h"
#include "fennik/cli/unlock.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"
#include "fk_view/mount.h"

namespace fk::cli {

namespace pf = platform;

namespace {

void say_unshown(const view::Snapshot& s) {
  // Runs again for each new snapshot, so an item that stays unreadable is named each time.
  for (const auto& u : s.unshown) log_line("✘ " + u.why, LogTag::err);
}

std::string counts(const view::Snapshot& s) {
  return fill(translate("cli", "%1 個檔案、%2 個資料夾"),
              {std::to_string(s.files), std::to_string(s.dirs)});
}

}  // namespace

int cmd_view(const Args& a) {
  // at() throws when the mount point is missing, and main turns that into a message.
  const std::string mnt = a.words.at(1);
  bool empty_dir = pf::is_dir_target(mnt);
  if (empty_dir) {
    try {
      // A directory that cannot be listed counts as not empty and is refused. The whole check
      // comes before load and unlock, so a wrong mount point costs no typed secret.
      empty_dir = pf::list_dir(mnt).empty();
    } catch (const std::exception&) {
      empty_dir = false;
    }
  }
  if (!empty_dir) {
    log_line(fill(translate("cli", "掛載點要是一個已經有的空資料夾：%1"), {mnt}), LogTag::err);
    return USAGE;
  }
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  OpenedVia via{};
  auto priv = unlock(a, *v, &via);
  if (!priv) return VAULT_PROBLEM;
  const std::string name = folder_name(a.folder);
  std::shared_ptr<view::Tree> tree;
  // Declared after `tree`, so it is destroyed first, while the local reference to the tree is
  // still held.
  std::unique_ptr<view::Mount> mount;
  try {
    tree = std::make_shared<view::Tree>(a.folder, *v, *priv);
    // Must come after the tree is built from the key. Wiping here keeps this copy from staying in
    // memory for as long as the view runs.
    priv->wipe();  // the tree keeps its own copy, wiped when it goes
    mount = std::make_unique<view::Mount>(tree, mnt);
  } catch (const std::exception& e) {
    log_line(fill(translate("cli", "✘ 瀏覽失敗：%1"), {e.what()}), LogTag::err);
    return VAULT_PROBLEM;
  }
  auto shown = tree->now();
  say_unshown(*shown);
  log_line(fill(translate("cli",
                          "👁 正在瀏覽「%1」（%2）：%3，在 "
                          "%4。只能讀，不會寫出任何明文；"
                          "按 Ctrl-C 結束。"),
                {name, via_text(via), counts(*shown), mount->mountpoint()}),
           LogTag::ok);
  int code = DONE;
  // Three things end the loop: Ctrl-C, an unmount from outside, and a vault that is gone. The flag
  // and the mount are polled about every 100 ms, so each is noticed within roughly that time.
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (mount->ended()) {
      log_line(translate("cli", "瀏覽被從外面卸載了。"), LogTag::warn);
      code = ITEM_ERRORS;
      break;
    }
    if (mount->vault_gone()) {
      log_line(translate("cli", "加密資料夾不見了或換成別的了，結束瀏覽。"), LogTag::warn);
      code = ITEM_ERRORS;
      break;
    }
    // What now() returns is compared, not the contents behind it, so a new snapshot is announced
    // even when its counts are unchanged.
    if (auto now = tree->now(); now != shown) {
      shown = now;
      log_line(fill(translate("cli", "資料夾變了，現在看得到 %1。"), {counts(*shown)}),
               LogTag::dim);
      say_unshown(*shown);
    }
  }
  // Reached by every way out of the loop. Files still held open lead to a warning but leave the
  // exit code alone.
  if (mount->stop())
    log_line(translate("cli", "還有檔案被別的程式開著；照樣結束瀏覽，那個程式再讀就會失敗。"),
             LogTag::warn);
  log_line(fill(translate("cli", "已結束瀏覽「%1」"), {name}), LogTag::ok);
  // Ctrl-C is the normal end of a view and gives DONE, whereas in cmd_lock and cmd_open it means
  // ITEM_ERRORS.
  return code;
}

}  // namespace fk::cli

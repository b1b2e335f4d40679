// FKApp: making a folder a vault, and adding a folder that is one already.
#include "fennik/app.h"
#include "fk_core/eligibility.h"
#include "fk_core/platform/platform.h"

namespace fk::app {

void FKApp::new_vault() {
  if (busy) return;
  const std::string chosen = ops->ask_dir(root, "選要加密的資料夾");
  if (chosen.empty()) return;
  const std::string folder = platform::absolute(chosen);
  if (is_vault(folder)) {
    if (add_path(folder)) render();
    _qlog("這個資料夾本來就是加密資料夾，已加入清單。", "dim");
    return;
  }
  if (auto why = folder_problem(folder, platform::exe_dir()); !why.empty()) {
    ask->warning(root, QStringLiteral("不能加密這個資料夾"), QString::fromStdString(why));
    return;
  }
  _later(QStringLiteral("加密一個資料夾"));
}

void FKApp::add_existing() {
  const std::string chosen =
      ops->ask_dir(root, "選已經加密的資料夾（裡面有 Zorvan資料夾加密.vault）");
  if (chosen.empty()) return;
  const std::string folder = platform::absolute(chosen);
  if (!is_vault(folder)) {
    ask->warning(
        root, QStringLiteral("不是加密資料夾"),
        QStringLiteral("這個資料夾裡沒有「%1」。")
            .arg(QString::fromUtf8(VAULT_FILE.data(), static_cast<int>(VAULT_FILE.size()))));
    return;
  }
  if (add_path(folder)) render();
}

}  // namespace fk::app

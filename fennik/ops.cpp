#include "fennik/ops.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QUrl>
#include <algorithm>
#include <cerrno>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::app {

std::string RealOps::ask_dir(QWidget* parent, const std::string& title) {
  // From the home folder, where the user's own folders are (not the working folder, which is
  // "/" when started from the desktop's menu).
  const QString dir = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title),
                                                        QDir::homePath(), QFileDialog::ShowDirsOnly);
  return dir.toStdString();
}

void RealOps::open_folder(const std::string& path) {
  if (!platform::is_dir_target(path)) throw OsError(ENOENT, path);
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))))
    throw OsError(
        ENOEXEC, path,
        fill(QCoreApplication::translate("FKApp", "沒有能打開資料夾的檔案管理員：%1").toStdString(),
             {path}));
}

std::vector<PluggedKey> RealOps::key_files(const Roots& roots) { return fk::key_files(roots); }

std::vector<std::string> RealOps::drives() { return fk::drives(); }

std::string FakeOps::ask_dir(QWidget*, const std::string& title) {
  asked.push_back(title);
  return dir;
}

void FakeOps::open_folder(const std::string& path) { opened.push_back(path); }

std::vector<PluggedKey> FakeOps::key_files(const Roots& given) {
  std::vector<std::string> use;
  const std::vector<std::string> plugged = roots.get();
  for (const auto& r : given ? *given : plugged)
    if (std::find(plugged.begin(), plugged.end(), r) != plugged.end()) use.push_back(r);
  if (use.empty()) return {};
  return fk::key_files(use);
}

std::vector<std::string> FakeOps::drives() { return roots.get(); }

}  // namespace fk::app

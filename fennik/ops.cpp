#include "fennik/ops.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QUrl>
#include <algorithm>
#include <cerrno>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"
#include "ui_kit/theme.h"

namespace fk::app {

void fit_folder_picker(QFileDialog& dlg) {
  // Qt's own picker (where the desktop offers none) opens too narrow for its columns: the
  // modification date is cut. Its list gives the name the room left and every other column the
  // width of what it shows.
  auto* view = dlg.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!view) return;
  QHeaderView* head = view->header();
  head->setStretchLastSection(false);
  head->setSectionResizeMode(QHeaderView::ResizeToContents);
  head->setSectionResizeMode(0, QHeaderView::Stretch);
  dlg.resize(dlg.size().expandedTo(QSize(ui::px(760), ui::px(480))));
}

std::string RealOps::ask_dir(QWidget* parent, const std::string& title) {
  // From the home folder, where the user's own folders are (not the working folder, which is
  // "/" when started from the desktop's menu).
  QFileDialog dlg(parent, QString::fromStdString(title), QDir::homePath());
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly, true);
  fit_folder_picker(dlg);
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().front().toStdString();
}

void RealOps::open_folder(const std::string& path) {
  // Checked first, so that a missing folder is reported as ENOENT and not as a missing file
  // manager.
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

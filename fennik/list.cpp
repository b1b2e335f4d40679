// FKApp: the vault list. The cards keep no state of their own: render() builds them again from
// what the worker last read of each folder (`_states`), and never reads a folder itself.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "fennik/app.h"
#include "fk_core/errors.h"
#include "fk_core/guard.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/stored.h"
#include "fk_core/views.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

const std::map<std::string, StateText> STATE_TEXT = {
    {"locked", {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "🔒 已上鎖")), "GOLD"}},
    {"open",
     {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "🔓 已打開（裡面是一般檔案）")), "GREEN"}},
    {"partial",
     {QString::fromUtf8(
          QT_TRANSLATE_NOOP("FKApp", "⚠ 只鎖了一部分（有檔案沒鎖成功，再按一次上鎖）")),
      "WARN"}},
    {"empty", {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "🔓 已打開（空的）")), "GREEN"}},
    {"missing",
     {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "找不到（磁碟沒接上？）")), "TEXT_FAINT"}},
    // Not read yet: the window has just started or the folder was just listed.
    {"reading", {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "讀取中…")), "TEXT_FAINT"}},
};

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QLabel* text_label(QWidget* parent, const QString& text, const QColor& color,
                   const ui::Font& font) {
  auto* l = new QLabel(text, parent);
  l->setFont(font.qfont());
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Folder names and paths are shown as they are, never read as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

// Removes every row of the list at once, keeping the stretch below them; deleted later, as the
// caller may be one of them.
void clear_rows(ui::ScrollList* list) {
  QLayout* layout = list->rows();
  while (layout->count() > 1) {
    QLayoutItem* item = layout->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
}

}  // namespace

FolderInfo read_folder(const std::string& path) {
  FolderInfo out;
  try {
    out.v = load_vault(path);
    out.st = state(path);
    out.guarded = out.st == "locked" && is_guarded(path);
  } catch (const std::exception&) {
    // No record, or a folder the system cannot read (a stick pulled in the middle).
    return {std::nullopt, "missing", false};
  }
  return out;
}

void FKApp::refresh(const std::vector<std::string>& paths) {
  if (_ended) return;
  for (const std::string& path : paths.empty() ? vaults : paths) {
    // The read under way may have started before what this one is asked for.
    if (_reading.count(path)) {
      _reread.insert(path);
      continue;
    }
    _reading.insert(path);
    const uint64_t seq = ++_read_seq;
    _work.run(
        this, [path] { return read_folder(path); },
        [this, path, seq](FolderInfo read) {
          _reading.erase(path);
          if (_reread.erase(path)) {
            refresh({path});
            return;
          }
          _take_states({{path, std::move(read)}}, seq);
          _read_back(path, seq);
        },
        [this] { return !_ended; });
  }
}

void FKApp::read_all_then(std::function<void()> then) {
  if (_ended) return;
  if (vaults.empty()) {
    then();
    return;
  }
  // Done once every listed folder has come back from a read started from now on: each on its
  // own, so that a hung folder holds no other.
  _waiting.push_back({_read_seq, {vaults.begin(), vaults.end()}, std::move(then)});
  refresh();
}

void FKApp::_read_back(const std::string& path, uint64_t seq) {
  std::vector<std::function<void()>> ready;
  for (auto it = _waiting.begin(); it != _waiting.end();) {
    if (seq > it->after) it->left.erase(path);
    if (it->left.empty()) {
      ready.push_back(std::move(it->then));
      it = _waiting.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& then : ready) _safely(then);
}

void FKApp::_take_states(const std::map<std::string, FolderInfo>& read, uint64_t seq) {
  bool changed = false;
  for (const auto& [path, got] : read) {
    auto it = _states.find(path);
    if (it != _states.end() && it->second.second > seq) continue;
    if (it == _states.end() || it->second.first != got) changed = true;
    _states[path] = {got, seq};
  }
  if (changed) render();
}

void FKApp::render() {
  if (!list || !list_box) return;
  // What has not been read yet is read now; its card says so until it is.
  std::vector<std::string> unread;
  for (const auto& path : vaults)
    if (!_states.count(path) && !_reading.count(path)) unread.push_back(path);
  if (!unread.empty()) refresh(unread);
  // The window's own focus, also while a dialog has the keyboard.
  if (QWidget* f = root ? root->focusWidget() : nullptr; f && list_box->isAncestorOf(f))
    if (auto* b = qobject_cast<ui::Btn*>(f))
      _refocus = {b->parentWidget()->property("path").toString().toStdString(),
                  b->accessibleName()};
  clear_rows(list);
  if (vaults.empty()) {
    auto* hint = text_label(list_box,
                            tr("還沒有加密資料夾。按「＋ 加密一個資料夾…」選一個資料夾開始；\n"
                               "已經加密過的（例如重灌後、或在 WinPE 裡）按「加入已加密的資料夾…」"
                               "，或插上 USB KEY。"),
                            QColor(ui::TEXT_FAINT), ui::f(10));
    hint->setContentsMargins(0, ui::px(8), 0, ui::px(8));
    list->add(hint);
  } else {
    for (const auto& path : vaults) list->add(_card(path));
  }
  _tab_order();
  _restore_focus();
}

void FKApp::_restore_focus() {
  if (!_refocus) return;
  QFrame* card = nullptr;
  for (auto* c : list_box->findChildren<QFrame*>(QStringLiteral("card"), Qt::FindDirectChildrenOnly))
    if (c->property("path").toString().toStdString() == _refocus->first) card = c;
  if (!card) {
    _refocus.reset();  // the folder left the list
    return;
  }
  ui::Btn* to = nullptr;
  for (auto* b : card->findChildren<ui::Btn*>()) {
    if (!b->_enabled) continue;
    if (!to || b->accessibleName() == _refocus->second) to = b;
    if (b->accessibleName() == _refocus->second) break;
  }
  if (!to) return;  // a job runs: its end renders again
  _refocus.reset();
  // Shown with its card, later; the focus is set now, and the window gives it when shown.
  to->setFocus(Qt::OtherFocusReason);
}

QWidget* FKApp::_card(const std::string& path) {
  const auto known = _states.find(path);
  const FolderInfo none{std::nullopt, "reading", false};
  const FolderInfo& read = known == _states.end() ? none : known->second.first;
  const std::optional<Record>& v = read.v;
  const std::string& st = read.st;
  const StateText& shown = STATE_TEXT.at(st);

  auto* card = new QFrame(list_box);
  card->setObjectName(QStringLiteral("card"));
  card->setProperty("path", qs(path));
  card->setProperty("state", qs(st));
  card->setAutoFillBackground(true);
  QPalette pal = card->palette();
  pal.setColor(QPalette::Window, QColor(ui::CARD));
  card->setPalette(pal);
  // Its designed height at every length of the list: the list scrolls instead.
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* left = new QVBoxLayout();
  left->setContentsMargins(ui::px(12), ui::px(8), ui::px(12), ui::px(8));
  left->setSpacing(0);
  auto* first = new QHBoxLayout();
  first->setSpacing(0);
  std::string name = platform::file_name(path);
  if (name.empty()) name = path;
  // A screen reader reads the card as the vault's name and its state.
  ui::set_group(card, qs(name), state_text(shown));
  first->addWidget(text_label(card, qs(name), QColor(ui::TEXT), ui::f(12, true)));
  auto* state_label = text_label(card, tr("　") + state_text(shown),
                                 ui::palette_color(shown.color), ui::f(10, true));
  state_label->setObjectName(QStringLiteral("state"));
  first->addWidget(state_label);
  first->addStretch(1);
  left->addLayout(first);
  auto* path_label = text_label(card, qs(path), QColor(ui::TEXT_DIM), ui::f(9));
  path_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  left->addWidget(path_label);
  if (v) {
    QStringList badges{tr("密碼 ✔")};
    const VaultView view(*v);
    badges << (view.has_pin() ? QStringLiteral("PIN ✔") : QStringLiteral("PIN —"));
    const size_t nkeys = array_member(*v, "keys").size();
    badges << tr("KEY %1 支").arg(nkeys);
    if (st == "locked" && read.guarded) badges << tr("🛡 防刪除");
    if (matching_key(*v, keys)) badges << tr("🔑 插著能開的 KEY");
    auto* badge_label =
        text_label(card, badges.join(tr("　")), QColor(ui::TEXT_FAINT), ui::f(9));
    badge_label->setObjectName(QStringLiteral("badges"));
    left->addWidget(badge_label);
  }
  row->addLayout(left, 1);

  auto* right = new QHBoxLayout();
  right->setContentsMargins(0, ui::px(8), ui::px(10), ui::px(8));
  right->setSpacing(0);
  auto add = [&](const QString& text, bool primary, std::function<void()> cmd) {
    QString caption = text;
    auto* b = new ui::Btn(card, caption, std::move(cmd), primary ? "primary" : "ghost",
                          primary ? 86 : 90, 32, 9, 10, QColor(ui::CARD));
    // Ten cards have ten "打開" buttons: each says to assistive technology which vault it is
    // for ("打開「相片」"; "設定…" without its dots).
    if (caption.endsWith(QStringLiteral("…"))) caption.chop(1);
    b->setAccessibleName(tr("%1「%2」").arg(caption, qs(name)));
    b->set_enabled(!busy);
    right->addSpacing(ui::px(3));
    right->addWidget(b);
    right->addSpacing(ui::px(3));
  };
  auto open = [this, path] { open_vault(path); };
  auto lock = [this, path] { lock_vault(path); };
  auto explore = [this, path] { _explore(path); };
  auto settings = [this, path] { vault_settings(path); };
  if (st == "locked") {
    add(tr("打開"), true, open);
  } else if (st == "partial") {
    add(tr("打開"), true, open);
    add(tr("上鎖"), false, lock);
  } else if (st == "open" || st == "empty") {
    add(tr("上鎖"), true, lock);
  } else if (st == "missing") {
    add(tr("從清單移除"), false, [this, path] { forget(path); });
  }
  if (st != "missing" && st != "reading") {
    add(tr("檔案總管"), false, explore);
    add(tr("設定…"), false, settings);
  }
  row->addLayout(right);
  return card;
}

void FKApp::_render_keys() {
  if (!key_line) return;
  // Called after every scan: the line is set only when its text changes, so that a scan that
  // found what the last one did costs no restyle and no repaint.
  auto show = [this](const QString& text, const char* color) {
    if (key_line->text() == text) return;
    key_line->setText(text);
    key_line->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  };
  if (keys.empty()) {
    show(tr("🔑 沒有插著 USB KEY"), ui::TEXT_FAINT);
    return;
  }
  QStringList parts;
  for (const auto& k : keys) {
    const std::string root_dir = platform::parent(platform::parent(k.path));
    QString part =
        tr("%1「%2」").arg(qs(platform::drive_letter(root_dir)), qs(KeyFileView(k.record).label()));
    if (!k.secret) part += tr("✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）");
    parts << part;
  }
  show(tr("🔑 插著的 KEY：%1").arg(parts.join(tr("、"))), ui::GREEN);
}

bool FKApp::add_path(const std::string& path, bool quiet) {
  const std::string norm = platform::absolute(path);
  for (const auto& v : vaults)
    if (platform::same_path(v, norm)) return false;
  vaults.push_back(norm);
  s.vaults = vaults;
  _save();
  // Listed before and forgotten, it shows what was read then until it is read again.
  refresh({norm});
  if (!quiet) _qlog(log_text(tr("加入清單：%1"), {norm}), LogTag::dim);
  return true;
}

void FKApp::forget(const std::string& path, bool confirm) {
  if (confirm) {
    const QString text = tr("只是從這個清單拿掉，不會解密、也不會刪除任何檔案。\n"
                            "之後可以用「加入已加密的資料夾…」再加回來。\n"
                            "（真的不要這個資料夾了：先按「打開」解除防止刪除，再自己刪。）\n\n%1")
                             .arg(qs(path));
    if (ask->yes_no(root, tr("從清單移除"), text) != Answer::yes) return;
  }
  std::erase_if(vaults, [&](const std::string& v) { return platform::same_path(v, path); });
  s.vaults = vaults;
  _save();
  render();
}

void FKApp::_explore(const std::string& path) {
  try {
    ops->open_folder(path);
  } catch (const std::system_error& e) {
    _qlog(log_text(tr("打不開檔案總管：%1"), {e.what()}), LogTag::err);
  }
}

std::string FKApp::_key_label(const std::string& kid) {
  for (const auto& k : keys) {
    if (KeyFileView(k.record).kid() != kid) continue;
    const std::string label = KeyFileView(k.record).label();
    return label.empty() ? kid : label;
  }
  return kid;
}

}  // namespace fk::app

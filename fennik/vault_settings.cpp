// VaultSettings: the settings dialog of one vault. It opens only after the private key is proven;
// each action changes the record the dialog was opened with, saves it at once and logs what it
// did.
#include "fennik/vault_settings.h"

#include <QComboBox>
#include <algorithm>
#include <QEventLoop>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <map>
#include <set>
#include <variant>

#include "fennik/app.h"
#include "fennik/dialog.h"
#include "fennik/jobs.h"
#include "fennik/mount_watch.h"
#include "fennik/ops.h"
#include "fennik/secret_field.h"
#include "fennik/vault_flow.h"
#include "fennik/vault_list.h"
#include "fennik/worker.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/views.h"
#include "fk_core/vault_store.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QLabel* plain_label(QWidget* parent, const QString& text, const char* color, const ui::Font& font) {
  QLabel* l = text_label(parent, text, color, font);
  l->setTextFormat(Qt::PlainText);
  return l;
}

void section_row(QVBoxLayout* col, QWidget* page, const QString& title) {
  col->addSpacing(ui::px(12));
  col->addWidget(ui::section(page, title));
  col->addSpacing(ui::px(4));
}

}  // namespace

// What the dialog's actions and its repaint share; held by them, so that it lives as long as
// the dialog's widgets do.
struct VaultSettings::Page {
  VaultSettings* part = nullptr;
  QPointer<QDialog> dlg;
  QPointer<QWidget> content;
  QPointer<QWidget> page;  // everything paint built last
  std::string path;
  std::shared_ptr<VaultRecord> v;
  SecretBytes priv;
  // The drives that may take a new key (mount points), as the worker last listed them; none
  // before the first listing is back.
  std::optional<std::vector<std::string>> roots;
  std::map<std::string, std::string> texts;  // what each drive answered when last asked
  std::map<std::string, int> asking;         // drives asked and not answered yet: their ask
  std::set<std::string> late;                // of those, the ones past DRIVE_ANSWER_MS
  int asks = 0;                              // numbers the asks
  bool listing = false;                      // a listing of the drives runs
  bool relist = false;                       // and another was asked for meanwhile
};

namespace {

// The last resort of the dialog's own timers and watches.
void guarded(Jobs& jobs, const std::function<void()>& act) noexcept {
  try {
    act();
  } catch (...) {
    try {
      jobs.log("✘ " + failure_text(std::current_exception()), LogTag::err);
    } catch (...) {
      // a last resort: logging itself failed, and nothing is left to tell
    }
  }
}

// What a control of the page is, for finding it again on the next page: the focus goes back
// to it.
const char* const FOCUS_KEY = "focus_key";
// Set on the dialog while one of its changes runs on the worker.
const char* const BUSY = "fk_busy";

QWidget* keyed(QWidget* page, const QString& key) {
  if (!page) return nullptr;
  for (QWidget* w : page->findChildren<QWidget*>())
    if (w->property(FOCUS_KEY).toString() == key) return w;
  return nullptr;
}

QStringList keys_of(QWidget* page) {
  QStringList out;
  if (page)
    for (QWidget* w : page->findChildren<QWidget*>())
      if (const QString k = w->property(FOCUS_KEY).toString(); !k.isEmpty()) out << k;
  return out;
}

template <class W>
W* keyed_as(W* w, const QString& key) {
  w->setProperty(FOCUS_KEY, key);
  return w;
}

}  // namespace

void VaultSettings::read_drives(const PagePtr& st) {
  if (st->listing) {
    st->relist = true;
    return;
  }
  st->listing = true;
  // Only the mount table is read here: no drive is asked anything, so no drive holds it up.
  work_.run(
      this,
      [path = st->path, ops = hooks_.ops()]() -> std::optional<std::vector<std::string>> {
        try {
          return key_drives(path, *ops);
        } catch (const std::exception&) {
          return std::nullopt;  // the drives as listed before; the next listing tries again
        }
      },
      [this, st](std::optional<std::vector<std::string>> found) {
        st->listing = false;
        const bool first = !st->roots;
        if (found || first) {
          std::vector<std::string> now = found ? std::move(*found) : std::vector<std::string>{};
          const std::set<std::string> listed(now.begin(), now.end());
          // A pulled drive is forgotten: plugged again, it is asked again.
          std::erase_if(st->texts, [&](const auto& t) { return !listed.count(t.first); });
          std::erase_if(st->asking, [&](const auto& a) { return !listed.count(a.first); });
          std::erase_if(st->late, [&](const std::string& d) { return !listed.count(d); });
          const bool changed = first || *st->roots != now;
          st->roots = std::move(now);
          // Each asked anew (another stick may sit where one was), each on its own.
          for (const std::string& d : *st->roots) describe_for(st, d);
          if (changed) paint(st, false);
        }
        if (std::exchange(st->relist, false)) read_drives(st);
      },
      [st] { return !st->dlg.isNull(); });
}

void VaultSettings::describe_for(const PagePtr& st, const std::string& drive) {
  if (st->asking.count(drive)) return;  // asked already, not answered yet
  const int ask = ++st->asks;
  st->asking[drive] = ask;
  describe(drive, [this, st, drive, ask](const std::string& text) {
    if (!st->dlg) return;
    const auto it = st->asking.find(drive);
    if (it == st->asking.end() || it->second != ask) return;  // pulled meanwhile
    st->asking.erase(it);
    const bool was_late = st->late.erase(drive) > 0;
    const auto known = st->texts.find(drive);
    const bool changed = was_late || known == st->texts.end() || known->second != text;
    st->texts[drive] = text;
    if (changed) paint(st, false);
  });
  // Not answered in time: named as not answering, and the others are offered meanwhile.
  QTimer::singleShot(DRIVE_ANSWER_MS, st->dlg, [this, st, drive, ask] {
    guarded(jobs_, [&] {
      const auto it = st->asking.find(drive);
      if (it == st->asking.end() || it->second != ask) return;
      st->late.insert(drive);
      paint(st, false);
    });
  });
}

void VaultSettings::describe(const std::string& drive,
                             std::function<void(const std::string& text)> then) {
  auto& waiting = describing_[drive];
  waiting.push_back(std::move(then));
  if (waiting.size() > 1) return;  // its read runs already
  // The description asks the drive for its size and its volume's label: a stick that does not
  // answer holds up this read only.
  work_.run(
      this,
      [drive] {
        try {
          return drive_text(drive);
        } catch (const std::exception&) {
          return platform::drive_letter(drive);  // offered by its name alone
        }
      },
      [this, drive](std::string text) {
        auto node = describing_.extract(drive);
        if (node.empty()) return;
        for (const auto& waiter : node.mapped()) waiter(text);
      });
}

std::function<void()> VaultSettings::repaint(const PagePtr& st) {
  return [this, st] { paint(st); };
}

void VaultSettings::paint(const PagePtr& st, bool reread) {
  if (!st->dlg || !st->content) return;
  // The drives may have changed since the last read (a stick plugged or pulled): read anew, and
  // painted again when something changed.
  if (reread) read_drives(st);
  const VaultRecord& v = *st->v;
  const Kept kept = retire_page(st);
  QVBoxLayout* col = new_page(st);
  QWidget* page = st->page;

  const std::string name = platform::file_name(st->path);
  QLabel* heading = plain_label(page, qs(name), ui::GOLD, ui::f(14, true));
  heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long name is cut
  col->addWidget(heading);
  QLabel* where =
      plain_label(page, FKApp::tr("%1　建立於 %2").arg(qs(st->path), qs(v.created())),
                  ui::TEXT_DIM, ui::f(9));
  where->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  col->addWidget(where);

  section_row(col, page, FKApp::tr("密碼"));
  col->addLayout(button_row(
      keyed_as(new ui::Btn(page, FKApp::tr("改密碼…"),
                           [st] { st->part->change_pw(st->dlg, st->path, st->v, st->priv); },
                           {.kind = ui::BtnKind::ghost, .width = 110, .height = 32}),
               QStringLiteral("change_pw"))));

  paint_pin(st, col, v);
  paint_keys(st, col, v);
  const KeyMaker maker = paint_key_maker(st, col);
  paint_check(st, col);
  ui::Btn* close = paint_foot(st, col);
  // The only fields are the new key's drive and name: Enter there makes the key. Without a
  // drive Enter closes, as Escape always does.
  ui::set_dialog_buttons(st->dlg, maker.make ? maker.make : close, close);
  bring_back(st, kept, maker.label);
}

VaultSettings::Kept VaultSettings::retire_page(const PagePtr& st) {
  Kept kept;
  QWidget* old = st->page;
  if (old) {
    kept.replaced = true;
    QWidget* f = st->dlg->focusWidget();
    if (f && old->isAncestorOf(f)) kept.focus_key = f->property(FOCUS_KEY).toString();
    kept.keys = keys_of(old);
    if (auto* m = old->findChild<QComboBox*>(QStringLiteral("drive")))
      kept.chosen = m->currentData().toString();
    if (auto* e = old->findChild<QLineEdit*>(QStringLiteral("key_name")))
      kept.typed_name = e->QLineEdit::text();
  }
  // The old page leaves the dialog at once and goes when control is back in the event loop:
  // the button whose action repaints is on it.
  if (st->page) {
    st->page->hide();
    st->page->setParent(nullptr);
    st->page->deleteLater();
  }
  return kept;
}

QVBoxLayout* VaultSettings::new_page(const PagePtr& st) {
  auto* page = new QWidget(st->content);
  page->setObjectName(QStringLiteral("page"));
  st->page = page;
  st->content->layout()->addWidget(page);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  return col;
}

void VaultSettings::paint_pin(const PagePtr& st, QVBoxLayout* col, const VaultRecord& view) {
  QWidget* page = st->page;
  section_row(col, page, FKApp::tr("PIN（快速打開，只在這台電腦這個帳號）"));
  const bool has_pin = view.has_pin();
  auto* pin_row = new QHBoxLayout();
  pin_row->setSpacing(0);
  const std::string user = view.pin_user();
  QLabel* pin_state =
      has_pin ? plain_label(page, FKApp::tr("已設定（這台電腦的帳號 %1）").arg(qs(user)), ui::TEXT,
                            ui::f(10))
              : plain_label(page, FKApp::tr("沒有設定"), ui::TEXT_FAINT, ui::f(10));
  pin_state->setObjectName(QStringLiteral("pin_state"));
  pin_row->addWidget(pin_state);
  pin_row->addStretch(1);
  if (has_pin) {
    pin_row->addSpacing(ui::px(6));
    pin_row->addWidget(keyed_as(
        new ui::Btn(page, FKApp::tr("取消 PIN"),
                    [st] { st->part->clear_pin(st->dlg, st->path, st->v, st->part->repaint(st)); },
                    {.kind = ui::BtnKind::danger, .width = 90, .height = 32}),
        QStringLiteral("clear_pin")));
    pin_row->addSpacing(ui::px(6));
  }
  if (!hooks_.pe())
    pin_row->addWidget(keyed_as(new ui::Btn(
                                    page, has_pin ? FKApp::tr("改 PIN…") : FKApp::tr("設定 PIN…"),
                                    [st] {
                                      st->part->change_pin(st->dlg, st->path, st->v, st->priv,
                                                           st->part->repaint(st));
                                    },
                                    {.kind = ui::BtnKind::ghost, .width = 100, .height = 32}),
                                QStringLiteral("pin")));
  col->addLayout(pin_row);
}

void VaultSettings::paint_keys(const PagePtr& st, QVBoxLayout* col, const VaultRecord& view) {
  QWidget* page = st->page;
  section_row(col, page, FKApp::tr("USB KEY（插著就能打開，從別的磁碟開機的系統裡也能用）"));
  std::set<std::string> plugged;
  for (const auto& k : hooks_.keys())
    if (k.secret) plugged.insert(KeyFileView(k.record).kid());
  const std::vector<KeyWrap> bound = view.keys();
  if (bound.empty())
    col->addWidget(plain_label(page, FKApp::tr("還沒有。建議至少做一支當備用鑰匙。"),
                               ui::TEXT_FAINT, ui::f(10)));
  for (const KeyWrap& k : bound) {
    const bool in = plugged.count(k.kid()) > 0;
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    QLabel* l =
        plain_label(page,
                    (in ? FKApp::tr("🔑 %1　（%2 建立，現在插著）") : FKApp::tr("🔑 %1　（%2 建立）"))
                        .arg(qs(k.name()), qs(k.created())),
                    in ? ui::GREEN : ui::TEXT, ui::f(10));
    l->setObjectName(QStringLiteral("key"));
    row->addWidget(l);
    row->addStretch(1);
    auto* revoke =
        new ui::Btn(page, FKApp::tr("撤銷"),
                    [st, k] {
                      st->part->revoke(st->dlg, st->path, st->v, k, st->part->repaint(st));
                    },
                    {.kind = ui::BtnKind::danger, .width = 70, .height = 28, .font_size = 9});
    // A screen reader hears which key it revokes, as the cards' buttons name their folder.
    revoke->setAccessibleName(FKApp::tr("%1「%2」").arg(FKApp::tr("撤銷"), qs(k.name())));
    row->addWidget(keyed_as(revoke, QStringLiteral("revoke:") + qs(k.kid())));
    col->addSpacing(ui::px(1));
    col->addLayout(row);
    col->addSpacing(ui::px(1));
  }
}

VaultSettings::KeyMaker VaultSettings::paint_key_maker(const PagePtr& st, QVBoxLayout* col) {
  QWidget* page = st->page;
  col->addSpacing(ui::px(6));
  KeyMaker out;
  QStringList about;
  // Offered: the drives that told what they are; named: each drive, as it answered or that it
  // does not.
  Drives drives;
  if (st->roots)
    for (const std::string& d : *st->roots) {
      const auto text = st->texts.find(d);
      if (st->late.count(d))
        about
            << FKApp::tr("%1 沒有回應：現在讀不到這支隨身碟。").arg(qs(platform::drive_letter(d)));
      else if (text != st->texts.end())
        about << qs(text->second);
      else
        about << FKApp::tr("%1 讀取中…").arg(qs(platform::drive_letter(d)));
      if (!st->late.count(d) && text != st->texts.end()) drives.emplace_back(d, text->second);
    }
  if (!st->roots) {
    about << FKApp::tr("讀取中…");
  } else if (!drives.empty()) {
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    QComboBox* menu = drive_menu(page, drives);
    row->addWidget(menu);
    row->addSpacing(ui::px(6));
    auto* label = keyed_as(new ui::Entry(page, {}, 14), QStringLiteral("key_name"));
    out.label = label;
    label->setObjectName(QStringLiteral("key_name"));
    label->setTextMargins(0, ui::px(2), 0, ui::px(2));
    row->addWidget(label);
    row->addSpacing(ui::px(6));
    QLabel* caption = plain_label(page, FKApp::tr("名稱"), ui::TEXT_FAINT, ui::f(9));
    caption->setBuddy(label);
    row->addWidget(caption);
    row->addStretch(1);
    row->addWidget(out.make =
                       keyed_as(
                           new ui::Btn(page, FKApp::tr("做成 KEY"),
                                       [st, menu, label] {
                                         st->part->make_key(
                                             st->dlg, st->path, st->v, st->priv,
                                             menu->currentData().toString().toStdString(),
                                             label->text().toStdString(), st->part->repaint(st));
                                       },
                                       {.kind = ui::BtnKind::primary, .width = 100, .height = 30}),
                           QStringLiteral("make_key")));
    col->addLayout(row);
  } else if (st->roots->empty()) {
    about << FKApp::tr(
        "沒有看到隨身碟：插上要當 KEY 的隨身碟（不能是系統碟、也不能是這個資料夾所在的磁碟）。");
  }
  col->addSpacing(ui::px(4));
  QLabel* info = plain_label(page, about.join('\n'), ui::TEXT_FAINT, ui::f(9));
  info->setObjectName(QStringLiteral("drives"));
  info->setWordWrap(true);
  col->addWidget(info);
  return out;
}

QComboBox* VaultSettings::drive_menu(QWidget* page, const Drives& drives) {
  auto* menu = keyed_as(new QComboBox(page), QStringLiteral("drive"));
  menu->setObjectName(QStringLiteral("drive"));
  menu->setAccessibleDescription(FKApp::tr("隨身碟"));
  menu->setFont(ui::f(10).qfont());
  menu->setFocusPolicy(Qt::StrongFocus);
  menu->setFrame(false);
  menu->setStyleSheet(
      // The focus shows as a GOLD ring, as on the kit's buttons and fields; the ring is there
      // in the face colour otherwise, so that nothing moves.
      QStringLiteral("QComboBox { background: %1; color: %2; border: %6px solid %1; "
                     "padding: %3px %4px; }"
                     "QComboBox:hover { background: %5; color: %2; border-color: %5; }"
                     "QComboBox:focus { background: %5; color: %2; border-color: %7; }"
                     "QComboBox QAbstractItemView { background: %1; color: %2; border: none; "
                     "selection-background-color: %5; selection-color: %2; outline: none; }")
          .arg(ui::CARD, ui::TEXT)
          .arg(ui::px(2))
          .arg(ui::px(6))
          .arg(ui::CARD_HI)
          .arg(std::max(2, ui::px(2)))
          .arg(ui::GOLD));
  // Each drive by the name people know it by (the mount point's last component), the mount
  // point itself kept with it; six characters wide, more for a longer name, up to a limit.
  menu->setMinimumContentsLength(6);
  menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  menu->setMaximumWidth(ui::px(200));
  for (const auto& [d, text] : drives) menu->addItem(qs(platform::drive_letter(d)), qs(d));
  menu->setCurrentIndex(0);
  return menu;
}

void VaultSettings::paint_check(const PagePtr& st, QVBoxLayout* col) {
  QWidget* page = st->page;
  // The check reads what is locked: offered while the folder holds entries, as last read.
  const auto read = list_.states().find(st->path);
  if (read != list_.states().end() && holds_entries(read->second.first.state)) {
    section_row(col, page, FKApp::tr("檢查"));
    auto* row = new QHBoxLayout();
    row->setSpacing(0);
    QLabel* about_check =
        plain_label(page, FKApp::tr("把每個加密檔從頭讀到尾，找出壞掉的或不屬於這個資料夾的。"),
                    ui::TEXT_FAINT, ui::f(9));
    about_check->setWordWrap(true);
    row->addWidget(about_check, 1);
    row->addSpacing(ui::px(6));
    auto* check = new ui::Btn(page, FKApp::tr("檢查"),
                              [st] {
                                // The check is a job of the window, with its progress and stop
                                // button there.
                                if (st->dlg) st->dlg->close();
                                st->part->hooks_.check(st->path, *st->v, st->priv);
                              },
                              {.kind = ui::BtnKind::ghost, .width = 90, .height = 32});
    check->setAccessibleDescription(about_check->text());
    row->addWidget(check);
    col->addLayout(row);
  }
}

ui::Btn* VaultSettings::paint_foot(const PagePtr& st, QVBoxLayout* col) {
  QWidget* page = st->page;
  col->addStretch(1);
  col->addSpacing(ui::px(10));
  auto* remove = keyed_as(new ui::Btn(page, FKApp::tr("從清單移除"),
                                      [st] {
                                        if (st->dlg) st->dlg->close();
                                        st->part->list_.forget(st->path);
                                      },
                                      {.kind = ui::BtnKind::ghost, .width = 110, .height = 34}),
                          QStringLiteral("remove"));
  auto* close = keyed_as(new ui::Btn(page, FKApp::tr("關閉"),
                                     [st] {
                                       if (st->dlg) st->dlg->close();
                                     },
                                     {.kind = ui::BtnKind::ghost, .width = 90, .height = 34}),
                         QStringLiteral("close"));
  col->addLayout(button_row(remove, close));
  return close;
}

void VaultSettings::bring_back(const PagePtr& st, const Kept& kept, ui::Entry* label) {
  QWidget* page = st->page;
  if (auto* m = page->findChild<QComboBox*>(QStringLiteral("drive")); m && !kept.chosen.isEmpty())
    if (const int i = m->findData(kept.chosen); i >= 0) m->setCurrentIndex(i);
  if (label) label->setText(kept.typed_name);
  // A change still runs on the worker: the new page's buttons are off too.
  if (st->dlg->property(BUSY).toBool())
    for (ui::Btn* b : page->findChildren<ui::Btn*>()) b->set_enabled(false);
  if (!kept.replaced) return;  // the first page: the dialog gives the focus once it is shown
  page->show();
  // Back to the control that had the focus; when it went (a PIN cancelled, a key revoked), the
  // next one that is there, else the one before; never the button that removes the vault.
  QWidget* to = kept.focus_key.isEmpty() ? nullptr : keyed(page, kept.focus_key);
  const qsizetype at = kept.keys.indexOf(kept.focus_key);
  if (!to && at >= 0) {
    for (qsizetype i = at + 1; !to && i < kept.keys.size(); ++i)
      if (kept.keys[i] != QLatin1String("remove")) to = keyed(page, kept.keys[i]);
    for (qsizetype i = at - 1; !to && i >= 0; --i)
      if (kept.keys[i] != QLatin1String("remove")) to = keyed(page, kept.keys[i]);
  }
  if (!to) to = keyed(page, keys_of(page).value(0));
  if (to) to->setFocus(Qt::OtherFocusReason);
}

VaultSettings::VaultSettings(QWidget* root, Worker& work, Jobs& jobs, VaultList& list,
                             const std::shared_ptr<Asker>& ask, Hooks hooks)
    : root_(root), work_(work), jobs_(jobs), list_(list), ask_box_(ask), hooks_(std::move(hooks)) {}

void VaultSettings::open(const std::string& path) {
  if (jobs_.busy()) return;
  std::shared_ptr<VaultRecord> v;
  try {
    v = std::make_shared<VaultRecord>(load_vault(path));
  } catch (const VaultError& e) {
    jobs_.log(e.what(), LogTag::err);
    return;
  }
  if (const std::optional<SecretBytes> priv = hooks_.remembered(v->id())) {
    settings_dialog(path, v, *priv);
    return;
  }
  if (const PluggedKey* k = matching_key(*v, hooks_.keys())) {
    try {
      const SecretBytes priv = unlock_key(*v, k->record, *k->secret);
      hooks_.remember(*v, priv);
      settings_dialog(path, v, priv);
      return;
    } catch (const WrongSecret&) {
      // A revoked or remade key: the password or PIN proves it instead.
    }
  }
  hooks_.ask_secret(
      path, v, FKApp::tr("設定「%1」：先驗證身分").arg(qs(platform::file_name(path))),
      [this, path, v](const SecretBytes& priv, OpenedVia) { settings_dialog(path, v, priv); });
}

QDialog* VaultSettings::settings_dialog(const std::string& path, std::shared_ptr<VaultRecord> v,
                                        const SecretBytes& priv) {
  QDialog* dlg = make_dialog(root_, FKApp::tr("設定：%1").arg(qs(platform::file_name(path))), 600,
                             560, hooks_.screen_size());
  dlg->setObjectName(QStringLiteral("settings_dialog"));
  auto* outer = new QVBoxLayout(dlg);
  outer->setContentsMargins(ui::px(20), ui::px(14), ui::px(20), ui::px(14));
  outer->setSpacing(0);
  auto* content = new QWidget(dlg);
  content->setAutoFillBackground(true);
  QPalette pal = content->palette();
  pal.setColor(QPalette::Window, QColor(ui::BG));
  content->setPalette(pal);
  auto* holder = new QVBoxLayout(content);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->setSpacing(0);
  outer->addWidget(content);

  auto st = std::make_shared<Page>();
  st->part = this;
  st->dlg = dlg;
  st->content = content;
  st->path = path;
  st->v = std::move(v);
  st->priv = priv;
  paint(st);
  hooks_.record_dialog({dlg, {}, nullptr, repaint(st)});
  show_modal(dlg);
  // Opened by the keyboard or not, the first control has the focus.
  if (QWidget* first = keyed(st->page, keys_of(st->page).value(0)))
    first->setFocus(Qt::OtherFocusReason);
  // Sticks plugged and pulled while the dialog is open: the drives are listed again; where the
  // mount table cannot be watched, every DRIVE_POLL_MS.
  auto* mounts = new MountWatch([this, st] { guarded(jobs_, [&] { read_drives(st); }); }, dlg);
  if (!mounts->active()) {
    auto* poll = new QTimer(dlg);
    connect(poll, &QTimer::timeout, dlg, [this, st] { guarded(jobs_, [&] { read_drives(st); }); });
    poll->start(DRIVE_POLL_MS);
  }
  return dlg;
}

std::vector<std::string> VaultSettings::key_drives(const std::string& path, Ops& ops) {
  const std::string system = system_drive();
  const std::string home = platform::mount_point_of(path);
  std::vector<std::string> out;
  for (const auto& d : ops.drives())
    if (!platform::same_path(d, system) && !platform::same_path(d, home)) out.push_back(d);
  return out;
}

std::optional<SecretBytes> VaultSettings::ask_twice(QWidget* parent, const QString& title,
                                                    const QString& label, SecretCheck check,
                                                    bool strength) {
  const QPointer<QWidget> owner(parent);
  QDialog* dlg = make_dialog(parent, title, 440, 260, hooks_.screen_size());
  dlg->setObjectName(QStringLiteral("ask_twice"));
  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(ui::px(18), 0, ui::px(18), 0);
  col->setSpacing(0);

  auto field = [dlg, col] {
    auto* f = new SecretField(dlg, 30, ui::f(10), 3, true);
    col->addLayout(f->layout());
    return f->entry();
  };
  col->addSpacing(ui::px(14));
  QLabel* prompt = plain_label(dlg, label, ui::TEXT, ui::f(10));
  prompt->setWordWrap(true);
  prompt->setMaximumWidth(ui::px(400));
  col->addWidget(prompt);
  col->addSpacing(ui::px(4));
  ui::Entry* first = field();
  prompt->setBuddy(first);
  if (strength) {
    QLabel* line = strength_label(dlg);
    col->addWidget(line);
    follow_strength(first, line);
  }
  col->addSpacing(ui::px(6));
  QLabel* again = plain_label(dlg, FKApp::tr("再輸入一次"), ui::TEXT_DIM, ui::f(9));
  col->addWidget(again);
  ui::Entry* second = field();
  again->setBuddy(second);
  enter_moves_on(first, second);
  col->addSpacing(ui::px(4));
  QLabel* msg = message_line(dlg, ui::f(9), 400);
  msg->setObjectName(QStringLiteral("message"));
  col->addWidget(msg);

  auto result = std::make_shared<std::optional<SecretBytes>>();
  auto confirm = [dlg, first, second, msg, check = std::move(check), result] {
    SecretBytes a = typed(first);
    const SecretBytes b = typed(second);
    const std::string why = check(a.view(), b.view());
    if (!why.empty()) {
      show_message(msg, qs(why), ui::ERR);
      ui::announce(msg, qs(why));
      return;
    }
    *result = std::move(a);
    first->clear();
    second->clear();
    dlg->close();
  };

  auto* ok = new ui::Btn(dlg, FKApp::tr("確定"), confirm,
                         {.kind = ui::BtnKind::primary, .width = 90, .height = 32});
  auto* cancel = new ui::Btn(dlg, FKApp::tr("取消"), [dlg] { dlg->close(); },
                             {.kind = ui::BtnKind::ghost, .width = 80, .height = 32});
  // Enter in the second field confirms; in the first it moves on to the second (below).
  add_answer_row(dlg, col, ok, cancel, 10);

  ask_ = {dlg, first, second, confirm};
  QEventLoop wait;
  connect(dlg, &QDialog::finished, &wait, &QEventLoop::quit);
  connect(dlg, &QObject::destroyed, &wait, &QEventLoop::quit);
  connect(dlg, &QDialog::finished, this, [this, dlg] {
    if (ask_.win == dlg) ask_ = {};
  });
  show_modal(dlg);
  first->setFocus();
  wait.exec();
  ask_ = {};
  if (owner) owner->activateWindow();
  return std::move(*result);
}

namespace {

// The dialog's buttons, off while its change runs on the worker and on again after; a page
// painted meanwhile takes the state from the dialog.
void set_buttons(QWidget* top, bool on) {
  if (!top) return;
  top->setProperty(BUSY, !on);
  for (ui::Btn* b : top->findChildren<ui::Btn*>()) b->set_enabled(on);
}

}  // namespace

void VaultSettings::change_record(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                                  std::function<void(VaultRecord&)> change, const QString& title,
                                  std::function<void()> said, std::function<void()> redraw) {
  const QPointer<QWidget> owner(top);
  set_buttons(owner, false);
  // The change is made on a copy of the record, which takes the record's place once saved.
  // Once made, it is said in the log even when the dialog was closed meanwhile.
  work_.run(
      this,
      [copy = *v, change = std::move(change)]() mutable -> std::variant<VaultRecord, std::string> {
        try {
          change(copy);
          return std::move(copy);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      },
      [this, owner, path, v, title, said = std::move(said),
       redraw = std::move(redraw)](std::variant<VaultRecord, std::string> r) {
        set_buttons(owner, true);
        if (auto* why = std::get_if<std::string>(&r)) {
          ask_box_->error(owner, title, qs(*why));
          return;
        }
        *v = std::move(std::get<VaultRecord>(r));
        said();
        if (!redraw) return;
        if (owner) redraw();
        list_.refresh({path});
      });
}

void VaultSettings::change_pw(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                              const SecretBytes& priv) {
  std::optional<SecretBytes> pw = ask_twice(
      top, FKApp::tr("改密碼"), FKApp::tr("新密碼（至少 %1 個字，混用兩種以上）").arg(PW_MIN),
      new_password_problem, true);
  if (!pw) return;
  change_record(
      top, path, std::move(v),
      [path, priv, pw = std::move(*pw), prm = hooks_.prm()](VaultRecord& r) {
        set_password(path, r, priv, pw.view(), prm);
      },
      FKApp::tr("改密碼"),
      [this, path] { jobs_.log(log_text(FKApp::tr("✅ 已改密碼：%1"), {path}), LogTag::ok); }, {});
}

void VaultSettings::change_pin(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                               const SecretBytes& priv, const std::function<void()>& redraw) {
  // Named as the button that asked for it: a PIN that exists is changed, else set.
  const QString title = v->has_pin() ? FKApp::tr("改 PIN") : FKApp::tr("設定 PIN");
  std::optional<SecretBytes> pin =
      ask_twice(top, title, FKApp::tr("新 PIN（6～12 碼數字）"), new_pin_problem);
  if (!pin) return;
  // The derivation and the keyring's store (which may wait for the keyring's own prompt) run
  // off the GUI thread.
  change_record(
      top, path, std::move(v),
      [path, priv, pin = SecretBytes(trim_white(pin->view())), prm = hooks_.prm()](VaultRecord& r) {
        set_pin(path, r, priv, pin.view(), prm);
      },
      FKApp::tr("設定 PIN"),
      [this, path] { jobs_.log(log_text(FKApp::tr("✅ 已設定 PIN：%1"), {path}), LogTag::ok); },
      redraw);
}

void VaultSettings::clear_pin(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                              const std::function<void()>& redraw) {
  // The keyring's delete runs off the GUI thread.
  change_record(
      top, path, std::move(v), [path](VaultRecord& r) { fk::clear_pin(path, r); }, FKApp::tr("取消 PIN"),
      [this] { jobs_.log(log_text(FKApp::tr("已取消 PIN")), LogTag::dim); }, redraw);
}

void VaultSettings::revoke(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                           const KeyWrap& k, const std::function<void()>& redraw) {
  // Copied first: `k` may be an entry of the record that removing the key changes.
  const std::string name = k.name(), kid = k.kid();
  const QString text =
      FKApp::tr(
          "撤銷「%"
          "1」之後，這支隨身碟就打不開這個資料夾了（不會動到隨身碟上的檔案）。\n\n要撤銷嗎？")
          .arg(qs(name));
  if (ask_box_->yes_no(top, FKApp::tr("撤銷 KEY"), text) != Answer::yes) return;
  // The vault file is written on the worker: the drive that holds the vault may be slow to
  // answer, or not answer at all for a while.
  change_record(
      top, path, std::move(v), [path, kid](VaultRecord& r) { remove_key(path, r, kid); },
      FKApp::tr("撤銷 KEY"),
      [this, name] { jobs_.log(log_text(FKApp::tr("已撤銷 KEY「%1」"), {name}), LogTag::dim); },
      redraw);
}

void VaultSettings::make_key(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                             const SecretBytes& priv, const std::string& drive,
                             const std::string& label, const std::function<void()>& redraw) {
  const QPointer<QWidget> owner(top);
  set_buttons(owner, false);
  // The drive's key files are read and the key is written on the worker, on a copy of the
  // record as above: a stick may be slow to answer, or not answer at all for a while.
  struct Made {
    VaultRecord v;
    std::string key_path;
  };
  work_.run(
      this,
      [path, copy = *v, priv, drive, label,
       ops = hooks_.ops()]() mutable -> std::variant<Made, std::string> {
        try {
          std::string key_path = fk::make_key(path, copy, priv, drive, label,
                                              ops->key_files(std::vector<std::string>{drive}))
                                     .path;
          return Made{std::move(copy), std::move(key_path)};
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      },
      [this, owner, path, v, drive, redraw](std::variant<Made, std::string> r) {
        set_buttons(owner, true);
        if (auto* why = std::get_if<std::string>(&r)) {
          ask_box_->error(owner, FKApp::tr("做 KEY"),
                          FKApp::tr("寫不進 %1：%2").arg(qs(drive), qs(*why)));
          return;
        }
        Made& made = std::get<Made>(r);
        *v = std::move(made.v);
        jobs_.log(
            log_text(FKApp::tr("✅ KEY 做好了：%1（鑰匙資料夾 %2）。這支隨身碟插著就能打開「%3」。"),
                     {made.key_path, KEY_DIR, platform::file_name(path)}),
            LogTag::ok);
        // A forced rescan: every usable key counts as newly plugged, so the new binding shows on
        // the card even when the key file was there before. The dialog shows the new key at
        // once, and as plugged once the keys were read.
        // The name went to this key: the field is empty again for the next one.
        if (owner)
          if (auto* name = owner->findChild<QLineEdit*>(QStringLiteral("key_name"))) name->clear();
        hooks_.rescan_keys([owner, redraw] {
          if (owner) redraw();
        });
        if (owner) redraw();
      });
}

}  // namespace fk::app

// CreateFlow: making a folder a vault, and adding a folder that is one already.
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <variant>

#include "fennik/app.h"
#include "fennik/create_flow.h"
#include "fennik/dialog.h"
#include "fennik/jobs.h"
#include "fennik/ops.h"
#include "fennik/secret_field.h"
#include "fennik/vault_flow.h"
#include "fennik/vault_list.h"
#include "fennik/worker.h"
#include "fk_core/eligibility.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The dialog's heading: the folder's name and path, and what it holds.
void add_heading(QDialog* dlg, QVBoxLayout* col, const std::string& folder, size_t nfiles,
                 size_t ndirs, uint64_t total) {
  auto plain = [](QLabel* l) {
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  col->addSpacing(ui::px(16));
  // A long name or path is cut at the dialog's edge and pushes nothing else aside.
  QLabel* heading =
      plain(text_label(dlg, FKApp::tr("加密「%1」").arg(qs(platform::file_name(folder))), ui::GOLD,
                       ui::f(14, true)));
  heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  col->addWidget(heading);
  QLabel* where = plain(text_label(dlg, qs(folder), ui::TEXT_DIM, ui::f(9)));
  where->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  col->addWidget(where);
  col->addWidget(text_label(
      dlg,
      FKApp::tr("%1 個檔案、%2 個資料夾，共 %3").arg(nfiles).arg(ndirs).arg(qs(fmt_size(total))),
      ui::TEXT_DIM, ui::f(9)));
}

}  // namespace

// Everything the submit action uses: it holds it, so that the action may run to its end
// even when the copy it was called through goes away with the closing dialog.
struct CreateFlow::Form {
  CreateFlow* part = nullptr;
  QPointer<QDialog> dlg;
  std::string folder;
  ui::Entry *pw = nullptr, *pw2 = nullptr, *pin = nullptr, *pin2 = nullptr;
  QCheckBox* lock_now = nullptr;
  QLabel* msg = nullptr;
  ui::Btn* ok = nullptr;
  ui::Btn* cancel = nullptr;
  bool making = false;  // the key derivations run
};

CreateFlow::CreateFlow(QWidget* root, Worker& work, Jobs& jobs, VaultList& list,
                       const std::shared_ptr<Asker>& ask, Hooks hooks)
    : root_(root), work_(work), jobs_(jobs), list_(list), ask_box_(ask), hooks_(std::move(hooks)) {}

void CreateFlow::new_vault() {
  if (jobs_.busy()) return;
  const std::string chosen =
      hooks_.ops()->ask_dir(root_, FKApp::tr("選要加密的資料夾").toStdString());
  if (chosen.empty()) return;
  const std::string folder = platform::absolute(chosen);
  if (is_vault(folder)) {
    if (list_.add_path(folder)) list_.render();
    jobs_.log(log_text(FKApp::tr("這個資料夾本來就是加密資料夾，已加入清單。")), LogTag::dim);
    return;
  }
  if (auto why = folder_problem(folder, platform::exe_dir()); !why.empty()) {
    ask_box_->warning(root_, FKApp::tr("不能加密這個資料夾"), qs(why));
    return;
  }
  const PlainItems items = plain_items(folder);
  uint64_t total = 0;
  for (const auto& rel : items.files) total += file_size(platform::join(folder, rel));
  create_dialog(folder, items.files.size(), items.dirs.size(), total);
}

QDialog* CreateFlow::create_dialog(const std::string& folder, size_t nfiles, size_t ndirs,
                                   uint64_t total) {
  // Worded apart from the list's heading of the same Chinese: in English one is an action.
  QDialog* dlg = make_dialog(root_, FKApp::tr("加密資料夾", "create dialog title"), 560, 560,
                             hooks_.screen_size());
  dlg->setObjectName(QStringLiteral("create_dialog"));
  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(ui::px(20), 0, ui::px(20), 0);
  col->setSpacing(0);
  add_heading(dlg, col, folder, nfiles, ndirs, total);

  auto st = std::make_shared<Form>();
  st->part = this;
  st->dlg = dlg;
  st->folder = folder;
  add_fields(*st, col);
  // A copy of `st` for the call: the action may outlive the copy it was called through.
  auto submit = [st] { st->part->submit(st); };

  st->ok = new ui::Btn(dlg, FKApp::tr("建立"), submit,
                       {.kind = ui::BtnKind::primary, .width = 110, .height = 36, .font_size = 11});
  st->cancel = new ui::Btn(dlg, FKApp::tr("取消"), [dlg] { dlg->close(); },
                           {.kind = ui::BtnKind::ghost, .width = 90, .height = 36});
  // Enter in a field or on the box submits (the check says what is missing); Escape cancels.
  add_answer_row(dlg, col, st->ok, st->cancel, 14);

  hooks_.record_dialog({dlg, {st->pw, st->pw2, st->pin, st->pin2}, st->lock_now, submit});
  show_modal(dlg);
  st->pw->setFocus();
  return dlg;
}

void CreateFlow::add_fields(Form& st, QVBoxLayout* col) {
  QDialog* dlg = st.dlg;
  auto field = [&](const QString& label) {
    col->addSpacing(ui::px(10));
    QLabel* l = text_label(dlg, label, ui::TEXT, ui::f(10));
    l->setWordWrap(true);
    col->addWidget(l);
    col->addSpacing(ui::px(2));
    auto* box = new SecretField(dlg, 34, ui::f(10), 3, true);
    ui::Entry* e = box->entry();
    l->setBuddy(e);
    col->addLayout(box->layout());
    return e;
  };
  st.pw =
      field(FKApp::tr("密碼（至少 %1 個字，混用英文大小寫、數字、符號；中文也可以）").arg(PW_MIN));
  QLabel* strength = strength_label(dlg);
  col->addWidget(strength);
  st.pw2 = field(FKApp::tr("再輸入一次密碼"));
  st.pin = field(FKApp::tr("PIN（選填，6～12 碼數字；只在這台電腦的這個帳號能用）"));
  st.pin2 = field(FKApp::tr("再輸入一次 PIN"));

  follow_strength(st.pw, strength);

  col->addSpacing(ui::px(10));
  st.lock_now = new QCheckBox(FKApp::tr("建好馬上上鎖"), dlg);
  st.lock_now->setChecked(true);
  ui::style_check_box(st.lock_now);
  col->addWidget(st.lock_now);

  col->addSpacing(ui::px(6));
  QLabel* no_back_door =
      text_label(dlg,
                 FKApp::tr("⚠ 沒有後門：忘記密碼、PIN 也不能用、又沒有 USB KEY，就再也打不開。\n"
                           "　建好後建議到「設定…」做一支 USB KEY 當備用鑰匙。"),
                 ui::WARN, ui::f(9));
  // Its lines wrap at the dialog's edge where a language words them longer.
  no_back_door->setWordWrap(true);
  col->addWidget(no_back_door);
  col->addSpacing(ui::px(6));
  st.msg = message_line(dlg, ui::f(10), 500);
  st.msg->setObjectName(QStringLiteral("message"));
  col->addWidget(st.msg);
}

void CreateFlow::submit(std::shared_ptr<Form> d) {
  if (d->making || !d->dlg) return;
  const SecretBytes p1 = typed(d->pw), p2 = typed(d->pw2), n1 = typed(d->pin), n2 = typed(d->pin2);
  const std::string_view pin_text = trim_white(n1.view());
  if (auto why = new_secret_problem(p1.view(), p2.view(), pin_text, trim_white(n2.view()));
      !why.empty()) {
    show_message(d->msg, qs(why), ui::ERR);
    ui::announce(d->msg, qs(why));
    return;
  }
  show_message(d->msg, FKApp::tr("建立中…"), ui::WARN);
  d->making = true;
  for (ui::Btn* b : {d->ok, d->cancel}) b->set_enabled(false);
  const bool with_pin = !pin_text.empty();
  // The key derivations and the keyring call of the PIN run off the GUI thread, on copies.
  work_.run(
      this,
      [folder = d->folder, pw = p1, pin = SecretBytes(pin_text),
       prm = hooks_.prm()]() -> std::variant<NewVault, std::string> {
        try {
          NewVault made = create_vault(folder, pw.view(), prm);
          if (!pin.view().empty()) set_pin(folder, made.v, made.priv, pin.view(), prm);
          return made;
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      },
      [this, d, with_pin](std::variant<NewVault, std::string> r) { made(*d, with_pin, r); });
}

void CreateFlow::made(Form& d, bool with_pin, std::variant<NewVault, std::string>& r) {
  d.making = false;
  const bool open = d.dlg && d.dlg->isVisible();
  if (auto* why = std::get_if<std::string>(&r)) {
    // A vault file written before set_pin failed stays as it is, not listed and its key
    // not kept: the next "建立" replaces it.
    if (!open) return;
    for (ui::Btn* b : {d.ok, d.cancel}) b->set_enabled(true);
    const QString text = FKApp::tr("建立失敗：%1").arg(qs(*why));
    show_message(d.msg, text, ui::ERR);
    ui::announce(d.msg, text);
    return;
  }
  // A dialog closed while the vault was made leaves it made, listed and said, but does
  // not lock it: that was asked of the dialog.
  NewVault& vault = std::get<NewVault>(r);
  const bool lock = open && d.lock_now->isChecked();
  if (open) {
    for (ui::Entry* e : {d.pw, d.pw2, d.pin, d.pin2}) e->clear();
    d.dlg->close();
  }
  hooks_.remember(vault.v, vault.priv);
  list_.add_path(d.folder, true);
  jobs_.log(log_text(with_pin ? FKApp::tr("✅ 已建立加密資料夾：%1（密碼＋PIN）")
                              : FKApp::tr("✅ 已建立加密資料夾：%1（密碼）"),
                     {d.folder}),
            LogTag::ok);
  list_.render();
  if (lock) hooks_.lock_vault(d.folder);
}

void CreateFlow::add_existing() {
  const std::string chosen = hooks_.ops()->ask_dir(
      root_, FKApp::tr("選已經加密的資料夾（裡面有 %1）").arg(qs(VAULT_FILE)).toStdString());
  if (chosen.empty()) return;
  const std::string folder = platform::absolute(chosen);
  if (!is_vault(folder)) {
    ask_box_->warning(root_, FKApp::tr("不是加密資料夾"),
                      FKApp::tr("這個資料夾裡沒有「%1」。").arg(qs(VAULT_FILE)));
    return;
  }
  if (list_.add_path(folder)) list_.render();
}

}  // namespace fk::app

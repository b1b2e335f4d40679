// VaultList: the cards keep no state of their own: render() builds them again from what the
// worker last read of each folder (`states_`), and never reads a folder itself.
#include "fennik/vault_list.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <optional>

#include "fennik/app.h"
#include "fennik/asker.h"
#include "fennik/format.h"
#include "fennik/jobs.h"
#include "fennik/vault_flow.h"
#include "fennik/worker.h"
#include "fk_core/errors.h"
#include "fk_core/guard.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/stored.h"
#include "fk_core/texts.h"
#include "fk_core/views.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

CardState card_state(FolderState s) {
  switch (s) {
    case FolderState::missing:
      return CardState::missing;
    case FolderState::partial:
      return CardState::partial;
    case FolderState::locked:
      return CardState::locked;
    case FolderState::open:
      return CardState::open;
    case FolderState::empty:
      return CardState::empty;
  }
  return CardState::missing;
}

const char* card_state_name(CardState s) {
  switch (s) {
    case CardState::reading:
      return "reading";
    case CardState::missing:
      return state_name(FolderState::missing);
    case CardState::partial:
      return state_name(FolderState::partial);
    case CardState::locked:
      return state_name(FolderState::locked);
    case CardState::open:
      return state_name(FolderState::open);
    case CardState::empty:
      return state_name(FolderState::empty);
  }
  return "reading";
}

StateText state_look(CardState s) {
  switch (s) {
    case CardState::locked:
      return {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "🔒 已上鎖")), "GOLD"};
    case CardState::open:
      return {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "🔓 已打開（裡面是一般檔案）")), "GREEN"};
    case CardState::partial:
      return {QString::fromUtf8(
                  QT_TRANSLATE_NOOP("FKApp", "⚠ 只鎖了一部分（有檔案沒鎖成功，再按一次上鎖）")),
              "WARN"};
    case CardState::empty:
      return {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "🔓 已打開（空的）")), "GREEN"};
    case CardState::missing:
      return {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "找不到（磁碟沒接上？）")),
              "TEXT_FAINT"};
    case CardState::reading:
      // Not read yet: the window has just started or the folder was just listed.
      break;
  }
  return {QString::fromUtf8(QT_TRANSLATE_NOOP("FKApp", "讀取中…")), "TEXT_FAINT"};
}

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QLabel* text_label(QWidget* parent, const QString& text, const QColor& color,
                   const ui::Font& font, std::optional<Qt::TextElideMode> elide = std::nullopt) {
  // A card's lines give way to its buttons: cut short with "…" rather than widen the card.
  QLabel* l = elide ? new ui::ElidedLabel(text, parent, *elide) : new QLabel(text, parent);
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


// What bringing one folder's guard in line with the option came to, read on the worker.
struct GuardStep {
  enum class Kind { kept, applied, refused, lifted, failed } kind = Kind::kept;
  std::optional<bool> guarded;  // what the card's badge says from now on; none: as it was
  std::string why;              // refused: the reason; failed: the failure's text
};

// Any thread, never the GUI thread: takes as long as the folder's drive does.
GuardStep bring_guard(const std::string& path, bool want) {
  GuardStep out;
  try {
    if (want) {
      if (is_guarded(path)) {
        out.guarded = true;
        return out;
      }
      const auto why = guard(path);
      out.guarded = !why;
      out.kind = why ? GuardStep::Kind::refused : GuardStep::Kind::applied;
      if (why) out.why = *why;
    } else if (is_guarded(path)) {
      unguard(path);
      out.guarded = false;
      out.kind = GuardStep::Kind::lifted;
    }
  } catch (const std::exception& e) {
    out.kind = GuardStep::Kind::failed;
    out.why = e.what();
  }
  return out;
}

}  // namespace

namespace {

// What overwriting can reach below a folder, by folder and the device of its file system: the
// storage below one rarely changes in a run, and reading it walks sysfs (and, on Btrfs, its
// subvolumes).
std::string wipe_why_of(const std::string& path) {
  static std::mutex mu;
  static std::map<std::pair<std::string, uint64_t>, std::string> known;
  const std::pair<std::string, uint64_t> key{path, platform::status_or_none(path).dev};
  {
    std::lock_guard lock(mu);
    if (const auto it = known.find(key); it != known.end()) return it->second;
  }
  std::string why = wipe_reach_reasons(path);
  std::lock_guard lock(mu);
  return known.emplace(key, std::move(why)).first->second;
}

}  // namespace

FolderInfo read_folder(const std::string& path) {
  FolderInfo out;
  out.sync = sync_signs(path);  // never throws
  try {
    out.v = load_vault(path);
    out.news = vault_news(path, *out.v);
    out.state = card_state(folder_state(path));
    out.guarded = out.state == CardState::locked && is_guarded(path);
  } catch (const std::exception&) {
    // No record, or a folder the system cannot read (a stick pulled in the middle).
    out.v.reset();
    out.state = CardState::missing;
    out.guarded = false;
    return out;
  }
  try {
    out.wipe_why = wipe_why_of(path);
  } catch (const std::exception&) {
    // Said nowhere rather than wrongly: the lock reads it again for its own line.
  }
  return out;
}

QString state_text(const StateText& s) {
  return QCoreApplication::translate("FKApp", s.text.toUtf8().constData());
}

VaultList::VaultList(QObject* ctx, QWidget* root, Worker& work, Jobs& jobs, Settings& s,
                     const std::shared_ptr<Asker>& ask, Hooks hooks)
    : ctx_(ctx), root_(root), work_(work), jobs_(jobs), s_(s), ask_(ask), hooks_(std::move(hooks)) {}

void VaultList::load() {
  vaults_.clear();
  for (const auto& v : s_.vaults)
    if (std::find(vaults_.begin(), vaults_.end(), v) == vaults_.end()) vaults_.push_back(v);
}

const std::map<std::string, std::pair<FolderInfo, uint64_t>>& VaultList::states() const {
  return states_;
}

ui::ScrollList* VaultList::make(QWidget* parent, const QString& name) {
  // The cards scroll; each keeps its own height, and the rows below stay where they are.
  list_ = new ui::ScrollList(parent, name);
  list_->rows()->setSpacing(ui::px(6));
  // Page Up and Page Down scroll it while it has the focus, which a line around it shows; the
  // line is there in BG otherwise, so that nothing moves.
  list_->setStyleSheet(QStringLiteral("QScrollArea { border: 1px solid %1; }"
                                      "QScrollArea:focus { border-color: %2; }")
                           .arg(ui::BG, ui::TEXT_FAINT));
  // The list gives up its height first when the window is too short.
  list_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  list_box_ = list_->content();
  return list_;
}

ui::ScrollList* VaultList::scroll_list() const { return list_; }

QWidget* VaultList::cards_box() const { return list_box_; }

std::vector<std::string> VaultList::open_folders() const {
  std::vector<std::string> out;
  for (const auto& path : vaults_) {
    const auto read = states_.find(path);
    if (read == states_.end() || holds_plain(read->second.first.state)) out.push_back(path);
  }
  return out;
}

void VaultList::refresh(const std::vector<std::string>& paths) {
  if (hooks_.gone()) return;
  for (const std::string& path : paths.empty() ? vaults_ : paths) {
    // The read under way may have started before what this one is asked for.
    if (reading_.count(path)) {
      reread_.insert(path);
      continue;
    }
    reading_.insert(path);
    const uint64_t seq = ++read_seq_;
    work_.run(
        ctx_, [path] { return read_folder(path); },
        [this, path, seq](FolderInfo read) {
          reading_.erase(path);
          if (reread_.erase(path)) {
            refresh({path});
            return;
          }
          // Reads that come back together (the whole list at start) draw the cards once
          // between them, not once each: the window stays drawn, the unread cards saying so.
          if (take({{path, std::move(read)}}, seq)) {
            if (reading_.empty())
              render();
            else
              render_soon();
          }
          read_back(path, seq);
        },
        [this] { return !hooks_.gone(); });
  }
}

void VaultList::read_all_then(std::function<void()> then) {
  if (hooks_.gone()) return;
  if (vaults_.empty()) {
    then();
    return;
  }
  // Done once every listed folder has come back from a read started from now on: each on its
  // own, so that a hung folder holds no other.
  waiting_.push_back({read_seq_, {vaults_.begin(), vaults_.end()}, std::move(then)});
  refresh();
}

void VaultList::read_back(const std::string& path, uint64_t seq) {
  std::vector<std::function<void()>> ready;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (seq > it->after) it->left.erase(path);
    if (it->left.empty()) {
      ready.push_back(std::move(it->then));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& then : ready) hooks_.safely(then);
}

void VaultList::take_states(const std::map<std::string, FolderInfo>& read, uint64_t seq) {
  if (take(read, seq)) render();
}

void VaultList::render_soon() {
  if (render_due_) return;
  render_due_ = true;
  QTimer::singleShot(100, ctx_, [this] {
    if (render_due_ && !hooks_.gone()) hooks_.safely([this] { render(); });
  });
}

bool VaultList::take(const std::map<std::string, FolderInfo>& read, uint64_t seq) {
  bool changed = false;
  for (const auto& [path, got] : read) {
    auto it = states_.find(path);
    if (it != states_.end() && it->second.second > seq) continue;
    if (it == states_.end() || it->second.first != got) changed = true;
    states_[path] = {got, seq};
    if (got.news.any()) tell_news(path, got.news);
  }
  return changed;
}

void VaultList::tell_news(const std::string& path, const VaultNews& news) {
  VaultNews fresh = news;
  std::erase_if(fresh.conflict_copies,
                [&](const std::string& name) { return !told_copies_.insert({path, name}).second; });
  if (!fresh.any()) return;
  std::string name = platform::file_name(path);
  if (name.empty()) name = path;
  for (const auto& l : vault_news_lines(name, fresh, false)) jobs_.log(l.text, l.tag);
  if (fresh.replaced.empty()) return;
  // Asked once the list has taken in what it read: a box of its own, after this delivery.
  QMetaObject::invokeMethod(
      ctx_,
      [this, path, name] {
        hooks_.safely([&] {
          if (hooks_.gone()) return;
          const QString text =
              FKApp::tr("「%1」在這台電腦做的設定改動被另一台裝置存的設定檔蓋掉了（詳細寫在下面的紀錄裡）。\n\n"
                        "要現在打開「設定…」再改一次嗎？")
                  .arg(qs(name));
          if (ask_->yes_no(root_, FKApp::tr("設定被蓋掉了"), text) == Answer::yes)
            hooks_.settings(path);
        });
      },
      Qt::QueuedConnection);
}

void VaultList::render() {
  render_due_ = false;
  if (!list_ || !list_box_) return;
  // What has not been read yet is read now; its card says so until it is.
  std::vector<std::string> unread;
  for (const auto& path : vaults_)
    if (!states_.count(path) && !reading_.count(path)) unread.push_back(path);
  if (!unread.empty()) refresh(unread);
  // The window's own focus, also while a dialog has the keyboard.
  if (QWidget* f = root_ ? root_->focusWidget() : nullptr; f && list_box_->isAncestorOf(f))
    if (auto* b = qobject_cast<ui::Btn*>(f))
      refocus_ = {b->parentWidget()->property("path").toString().toStdString(),
                  b->property("slot").toString().isEmpty() ? b->accessibleName()
                                                           : b->property("slot").toString()};
  clear_rows(list_);
  if (vaults_.empty()) {
    auto* hint = text_label(
        list_box_,
        FKApp::tr("還沒有加密資料夾。按「＋ 加密一個資料夾…」選一個資料夾開始；\n"
                  "已經加密過的（例如重灌後、或在從別的磁碟開機的系統裡）按「加入已加密的資料夾…」"
                  "，或插上 USB KEY。"),
        QColor(ui::TEXT_FAINT), ui::f(10));
    hint->setContentsMargins(0, ui::px(8), 0, ui::px(8));
    list_->add(hint);
  } else {
    for (const auto& path : vaults_) list_->add(card(path));
  }
  // However short the window, the list keeps one whole row in view: the window scrolls first.
  if (QLayoutItem* top = list_->rows()->itemAt(0); top && top->widget())
    list_->setMinimumHeight(top->widget()->sizeHint().height() + 2 * list_->frameWidth());
  if (hooks_.drawn) hooks_.drawn();
  restore_focus();
}

void VaultList::restore_focus() {
  if (!refocus_) return;
  QFrame* card = nullptr;
  for (auto* c : list_box_->findChildren<QFrame*>(QStringLiteral("card"), Qt::FindDirectChildrenOnly))
    if (c->property("path").toString().toStdString() == refocus_->first) card = c;
  if (!card) {
    refocus_.reset();  // the folder left the list
    return;
  }
  ui::Btn* to = nullptr;
  // By its accessible name, or its place for the buttons that take turns in one ("slot").
  const auto same = [&](const ui::Btn* b) {
    return b->accessibleName() == refocus_->second ||
           b->property("slot").toString() == refocus_->second;
  };
  for (auto* b : card->findChildren<ui::Btn*>()) {
    if (!b->_enabled) continue;
    if (!to || same(b)) to = b;
    if (same(b)) break;
  }
  if (!to) return;  // a job runs: its end renders again
  refocus_.reset();
  // Shown with its card, later; the focus is set now, and the window gives it when shown.
  to->setFocus(Qt::OtherFocusReason);
}

QWidget* VaultList::card(const std::string& path) {
  const auto known = states_.find(path);
  const FolderInfo none{};  // CardState::reading
  const FolderInfo& read = known == states_.end() ? none : known->second.first;
  const std::optional<VaultRecord>& v = read.v;
  const CardState st = read.state;
  const StateText shown = state_look(st);

  auto* card = new QFrame(list_box_);
  card->setObjectName(QStringLiteral("card"));
  card->setProperty("path", qs(path));
  card->setProperty("state", QString::fromLatin1(card_state_name(st)));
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
  // Its view, in words after the state: the folder stays locked while it is read.
  const ViewState viewed = hooks_.view_state ? hooks_.view_state(path) : ViewState::none;
  // A folder a sync is still bringing over says so in place of its state, which is only half
  // the truth then; every sign is in the tooltip.
  const QString sync_words = qs(sync_signs_words(read.sync));
  QString state_words =
      sync_words.isEmpty() ? state_text(shown) : FKApp::tr("🔄 %1").arg(sync_words);
  if (viewed == ViewState::viewing) state_words += FKApp::tr("　👁 瀏覽中（只能讀）");
  if (viewed == ViewState::starting) state_words += FKApp::tr("　👁 正在掛載瀏覽…");
  card->setProperty("view", viewed == ViewState::viewing    ? QStringLiteral("viewing")
                            : viewed == ViewState::starting ? QStringLiteral("starting")
                                                          : QString());
  // A screen reader reads the card as the vault's name and its state.
  ui::set_group(card, qs(name), state_words);
  QLabel* name_label =
      text_label(card, qs(name), QColor(ui::TEXT), ui::f(12, true), Qt::ElideRight);
  name_label->setObjectName(QStringLiteral("name"));
  first->addWidget(name_label);
  auto* state_label = text_label(
      card, FKApp::tr("　") + state_words,
      ui::palette_color(sync_words.isEmpty() ? shown.color : "WARN"), ui::f(10, true),
      Qt::ElideRight);
  state_label->setObjectName(QStringLiteral("state"));
  if (!sync_words.isEmpty()) state_label->setToolTip(sync_words);
  // The name gives way first: the state stays whole, but for the start of a long one.
  state_label->setMinimumWidth(std::min(state_label->sizeHint().width(), ui::px(200)));
  first->addWidget(state_label);
  first->addStretch(1);
  left->addLayout(first);
  auto* path_label =
      text_label(card, qs(path), QColor(ui::TEXT_DIM), ui::f(9), Qt::ElideMiddle);
  left->addWidget(path_label);
  if (v) {
    QStringList badges{FKApp::tr("密碼 ✔")};
    badges << (v->has_pin() ? QStringLiteral("PIN ✔") : QStringLiteral("PIN —"));
    const size_t nkeys = v->keys().size();
    badges << FKApp::tr("KEY %1 支").arg(nkeys);
    if (st == CardState::locked && read.guarded) badges << FKApp::tr("🛡 防刪除");
    if (matching_key(*v, hooks_.keys())) badges << FKApp::tr("🔑 插著能開的 KEY");
    auto* badge_label = text_label(card, badges.join(FKApp::tr("　")), QColor(ui::TEXT_FAINT),
                                   ui::f(9), Qt::ElideRight);
    badge_label->setObjectName(QStringLiteral("badges"));
    left->addWidget(badge_label);
  }
  row->addLayout(left, 1);

  auto* right = new QHBoxLayout();
  right->setContentsMargins(0, ui::px(8), ui::px(10), ui::px(8));
  right->setSpacing(0);
  // `enabled`: whether it may be pressed now (by default: while no job runs).
  auto add = [&](const QString& text, bool primary, std::function<void()> cmd,
                 std::optional<bool> enabled = std::nullopt) -> ui::Btn* {
    QString caption = text;
    auto* b = new ui::Btn(card, caption, std::move(cmd),
                          {.kind = primary ? ui::BtnKind::primary : ui::BtnKind::ghost,
                           .width = primary ? 86 : 90,
                           .height = 32,
                           .bg = QColor(ui::CARD)});
    // Ten cards have ten "打開" buttons: each says to assistive technology which vault it is
    // for ("打開「相片」"; "設定…" without its dots).
    if (caption.endsWith(QStringLiteral("…"))) caption.chop(1);
    b->setAccessibleName(FKApp::tr("%1「%2」").arg(caption, qs(name)));
    b->set_enabled(enabled.value_or(!jobs_.busy()));
    right->addSpacing(ui::px(3));
    right->addWidget(b);
    right->addSpacing(ui::px(3));
    return b;
  };
  // "瀏覽" and "結束瀏覽" take turns in one place: the keyboard stays there (restore_focus).
  auto add_view = [&] {
    ui::Btn* b = nullptr;
    if (viewed == ViewState::viewing)
      // Ending a view never waits for a job: it writes nothing.
      b = add(FKApp::tr("結束瀏覽"), false, [this, path] { hooks_.unbrowse(path); }, true);
    else if (st == CardState::locked)
      b = add(FKApp::tr("瀏覽"), false, [this, path] { hooks_.browse(path); },
              !jobs_.busy() && viewed == ViewState::none);
    if (b) b->setProperty("slot", QStringLiteral("view"));
  };
  auto open = [this, path] { hooks_.open(path); };
  auto lock = [this, path] { hooks_.lock(path, {}); };
  auto explore = [this, path] { hooks_.explore(path); };
  auto settings = [this, path] { hooks_.settings(path); };
  switch (st) {
    case CardState::locked:
      add(FKApp::tr("打開"), true, open);
      add_view();
      break;
    case CardState::partial:
      add(FKApp::tr("打開"), true, open);
      add(FKApp::tr("上鎖"), false, lock);
      break;
    case CardState::open:
    case CardState::empty:
      add(FKApp::tr("上鎖"), true, lock);
      break;
    case CardState::missing:
      add(FKApp::tr("從清單移除"), false, [this, path] { forget(path); });
      break;
    case CardState::reading:
      break;
  }
  // A folder opened or gone while it is viewed: its view can still be ended here.
  if (st != CardState::locked) add_view();
  if (st != CardState::missing && st != CardState::reading) {
    add(FKApp::tr("檔案總管"), false, explore);
    add(FKApp::tr("設定…"), false, settings);
  }
  row->addLayout(right);
  return card;
}

bool VaultList::add_path(const std::string& path, bool quiet) {
  const std::string norm = platform::absolute(path);
  for (const auto& v : vaults_)
    if (platform::same_path(v, norm)) return false;
  vaults_.push_back(norm);
  s_.vaults = vaults_;
  hooks_.save();
  // Listed before and forgotten, it shows what was read then until it is read again.
  refresh({norm});
  if (!quiet) jobs_.log(log_text(FKApp::tr("加入清單：%1"), {norm}), LogTag::dim);
  return true;
}

void VaultList::forget(const std::string& path, bool confirm) {
  if (confirm) {
    // As last read: a folder not read yet is read within moments of being listed.
    for (const auto& [listed, read] : states_)
      if (platform::same_path(listed, path) && holds_plain(read.first.state)) {
        forget_open(path);
        return;
      }
    const QString text = FKApp::tr("只是從這個清單拿掉，不會解密、也不會刪除任何檔案。\n"
                            "之後可以用「加入已加密的資料夾…」再加回來。\n"
                            "（真的不要這個資料夾了：先按「打開」解除防止刪除，再自己刪。）\n\n%1")
                             .arg(qs(path));
    if (ask_->yes_no(root_, FKApp::tr("從清單移除"), text) != Answer::yes) return;
  }
  drop(path);
}

void VaultList::drop(const std::string& path) {
  std::erase_if(vaults_, [&](const std::string& v) { return platform::same_path(v, path); });
  s_.vaults = vaults_;
  hooks_.save();
  render();
}

void VaultList::forget_open(const std::string& path) {
  const std::string name = platform::file_name(path);
  const QString text =
      FKApp::tr("「%1」現在沒有上鎖：裡面是一般檔案，誰拿到這台電腦或這顆磁碟都看得到。\n"
                "從清單拿掉以後，螢幕鎖定、睡眠和關掉程式都不會再幫它上鎖，它會一直開著。\n\n"
                "要先上鎖再從清單移除嗎？\n\n%2")
          .arg(qs(name), qs(path));
  const Answer a = ask_->choose(root_, FKApp::tr("從清單移除"), text, FKApp::tr("上鎖再移除"),
                                FKApp::tr("移除，讓它開著"));
  if (a == Answer::cancel) return;
  if (a == Answer::no) {
    drop(path);
    jobs_.log(log_text(FKApp::tr("⚠ 「%1」已從清單移除，但還是打開的：裡面的一般檔案誰都看得到，"
                                 "也不會再自動上鎖。"),
                       {name}),
              LogTag::warn);
    return;
  }
  // The question let the timers run: a plugged or pulled key may have started a job meanwhile.
  if (jobs_.busy()) {
    jobs_.log(log_text(FKApp::tr("「%1」沒有從清單移除：正在加密／解密，做完再移除一次。"), {name}),
              LogTag::warn);
    return;
  }
  // Not called when the lock does not start (the free-space box said why): the folder stays.
  hooks_.lock(path, [this, path] { drop_if_locked(path); });
}

void VaultList::drop_if_locked(const std::string& path) {
  const uint64_t seq = next_read();
  work_.run(
      ctx_, [path] { return read_folder(path); },
      [this, path, seq](const FolderInfo& read) {
        take_states({{path, read}}, seq);
        const std::string name = platform::file_name(path);
        if (read.state == CardState::locked) {
          drop(path);
          jobs_.log(log_text(FKApp::tr("「%1」已上鎖，從清單移除了。"), {name}), LogTag::dim);
        } else {
          jobs_.log(log_text(FKApp::tr("「%1」沒有全部鎖好，還留在清單上：再按一次「上鎖」，"
                                       "鎖好了再移除。"),
                             {name}),
                    LogTag::warn);
        }
      },
      [this] { return !hooks_.gone(); });
}


void VaultList::apply_guard_all(bool logging) {
  for (const auto& path : vaults_) {
    // As last read; a folder not read yet is guarded, when locked, as its read comes back.
    const auto read = states_.find(path);
    if (read == states_.end() || read->second.first.state != CardState::locked) continue;
    guard_folder(path, logging);
  }
  render();
}

void VaultList::guard_folder(const std::string& path, bool logging) {
  // A change under way goes first: this one is made after it, with the option as it is then.
  if (auto [it, fresh] = guarding_.try_emplace(path, std::nullopt); !fresh) {
    it->second = it->second.value_or(false) || logging;
    return;
  }
  work_.run(
      ctx_, [path, want = s_.guard] { return bring_guard(path, want); },
      [this, path, logging](const GuardStep& step) {
        const std::optional<bool> again = guarding_[path];
        guarding_.erase(path);
        const std::string name = platform::file_name(path);
        switch (step.kind) {
          case GuardStep::Kind::kept:
            break;
          case GuardStep::Kind::applied:
            if (logging) jobs_.log(log_text(FKApp::tr("🛡 「%1」已防止刪除"), {name}), LogTag::ok);
            break;
          case GuardStep::Kind::refused:
            if (logging) jobs_.log(log_text(FKApp::tr("「%1」防刪除沒加上：%2"), {name, step.why}), LogTag::warn);
            break;
          case GuardStep::Kind::lifted:
            if (logging) jobs_.log(log_text(FKApp::tr("「%1」已取消防止刪除"), {name}), LogTag::dim);
            break;
          case GuardStep::Kind::failed:
            // Said also at start: the folder keeps a guard the option no longer asks for
            // (another process holds it, the system refused), and the next toggle or lock tries
            // again.
            jobs_.log(log_text(FKApp::tr("「%1」改權限失敗：%2"), {name, step.why}), LogTag::err);
            break;
        }
        // What the card's badge says, when the card still shows the folder locked.
        if (const auto read = states_.find(path); step.guarded && read != states_.end() &&
                                                  read->second.first.state == CardState::locked &&
                                                  read->second.first.guarded != *step.guarded) {
          read->second.first.guarded = *step.guarded;
          render();
        }
        if (again) guard_folder(path, *again);
      },
      [this] { return !hooks_.gone(); });
}

}  // namespace fk::app

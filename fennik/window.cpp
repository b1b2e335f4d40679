// FKApp: construction, the layout of the main window, zoom, the option boxes, the guard
// catch-up over all locked vaults, and writing the settings.
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "fennik/app.h"
#include "fennik/notify.h"
#include "fennik/session_lock.h"
#include "fennik/tray.h"
#include "fk_core/errors.h"
#include "fk_core/guard.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"
#include "ui_kit/accessible.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

const OptionBox OPTIONS[4] = {
    {"auto_open_key", QT_TRANSLATE_NOOP("FKApp", "插上 KEY 自動打開"), &Settings::auto_open_key},
    {"auto_lock_key", QT_TRANSLATE_NOOP("FKApp", "拔掉 KEY 自動上鎖"), &Settings::auto_lock_key},
    {"wipe", QT_TRANSLATE_NOOP("FKApp", "覆寫原檔（防救援軟體）"), &Settings::wipe},
    {"guard", QT_TRANSLATE_NOOP("FKApp", "上鎖後防止刪除"), &Settings::guard},
};

QString build_suffix_for(const QDate& date) {
  if (!date.isValid()) return {};
  return QCoreApplication::translate("FKApp", "　更新:%1-%2-%3")
      .arg(date.year())
      .arg(date.month())
      .arg(date.day());
}

QString _build_suffix() {
  const QFileInfo exe(QCoreApplication::applicationFilePath());
  if (!exe.exists()) return {};
  return build_suffix_for(exe.lastModified().date());
}

QString app_name() { return QCoreApplication::translate("FKApp", APP_NAME_SOURCE); }

// Made at each call: the language may have been chosen after an earlier one.
QString APP_TITLE() { return app_name() + _build_suffix(); }

std::string log_text(const QString& pattern, std::initializer_list<std::string_view> values) {
  return fill(pattern.toStdString(), values);
}

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString css_color(const char* color) {
  return QStringLiteral("color: %1; background: transparent;").arg(color);
}

void paint_bg(QWidget* w, const char* color) {
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, QColor(color));
  w->setPalette(pal);
}

QLabel* label(QWidget* parent, const QString& text, const char* color, const ui::Font& font) {
  auto* l = new QLabel(text, parent);
  l->setFont(font.qfont());
  l->setStyleSheet(css_color(color));
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

// The program's own icon, drawn for it and kept beside the code as SVG.
QIcon app_icon() {
  QSvgRenderer svg(QStringLiteral(":/fennik/fennik.svg"));
  if (!svg.isValid()) return {};
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    svg.render(&p);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

FKApp::FKApp(QWidget* root, std::shared_ptr<Ops> ops, bool sync, std::optional<ScryptParams> prm,
             bool poll, Extras extras)
    : root_(root),
      ops_(ops ? std::move(ops) : std::make_shared<RealOps>()),
      sync_(sync),
      prm_(prm),
      ask_(extras.ask ? std::move(extras.ask) : std::make_shared<QtAsker>()),
      screen_(extras.screen),
      key_poll_ms_(extras.key_poll_ms) {
  jobs_.set_notifier(send_desktop_notification);
  ui::set_command_runner([this](const std::function<void()>& cmd) { safely(cmd); });
  ui::install_accessibility();
  s_ = load_settings();
  pe_ = in_live_session();

  ui::set_zoom(s_.zoom);
  if (screen_)
    ui::init_scaling_dpi(screen_->dpi);
  else
    ui::init_scaling(root);

  root->setWindowTitle(APP_TITLE());
  // Named as it is titled for assistive technology too, whatever the platform makes of a title.
  root->setAccessibleName(APP_TITLE());
  paint_bg(root, ui::BG);
  const QIcon icon = app_icon();
  if (!icon.isNull()) root->setWindowIcon(icon);

  fit_screen();
  root->installEventFilter(this);

  list_.load();

  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  frame_ = new QScrollArea(root);
  frame_->setFrameShape(QFrame::NoFrame);
  frame_->setWidgetResizable(true);
  // The keyboard goes to the body's controls; Tab still brings each into view.
  frame_->setFocusPolicy(Qt::NoFocus);
  paint_bg(frame_, ui::BG);
  paint_bg(frame_->viewport(), ui::BG);
  frame_->verticalScrollBar()->setStyleSheet(ui::scroll_bar_sheet(ui::TEXT_FAINT));
  frame_->horizontalScrollBar()->setStyleSheet(
      QStringLiteral(
          "QScrollBar:horizontal { background: %1; height: %2px; border: none; margin: 0; }"
          "QScrollBar::handle:horizontal { background: %3; min-width: %4px; }"
          "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
          "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: %1; }")
          .arg(ui::TROUGH)
          .arg(ui::px(12))
          .arg(ui::TEXT_FAINT)
          .arg(ui::px(20)));
  layout->addWidget(frame_);
  // The folders are read on the worker; the guards follow the option once they are.
  list_.read_all_then([this] { list_.apply_guard_all(false); });
  build_body();
  if (pe_)
    log(log_text(tr("偵測到從別的磁碟開機的系統（Live 系統）：PIN "
                    "不能用（綁在原本那台電腦的那個帳號），請用密碼或插上 USB KEY。")),
        LogTag::warn);

  jobs_.drain();
  closing_.watch_session();
  session_ = watch_session_locks(*this);
  tray_ = new Tray(*this);
  if (poll) keys_.start();
}

FKApp::~FKApp() {
  ui::set_command_runner({});
  // An open dialog acts on this object: it goes first.
  if (dlg_.win) delete dlg_.win.data();
  dlg_ = {};
  keys_.stop();
  // A job still running is told to stop and waited for: nothing it uses may go first.
  jobs_.end();
  cache_.clear();
  if (root_) root_->removeEventFilter(this);
  if (body_) {
    body_->hide();
    delete body_.data();
  }
}

std::optional<QSize> FKApp::screen_size() const {
  if (screen_) return screen_->size;
  return std::nullopt;
}

void FKApp::record_dialog(DialogRecord d) {
  QDialog* win = d.win;
  dlg_ = std::move(d);
  // Forgotten as soon as the dialog closes; a dialog destroyed otherwise (with the window)
  // leaves a record that is false, its pointer being empty.
  connect(win, &QDialog::finished, this, [this, win] {
    if (dlg_.win == win) dlg_ = {};
  });
}

QCheckBox* FKApp::option_box(const std::string& key) const {
  const auto it = vars_.find(key);
  return it == vars_.end() ? nullptr : it->second.data();
}

ui::Btn* FKApp::new_button() const { return btn_new_; }
ui::Btn* FKApp::add_button() const { return btn_add_; }
QLabel* FKApp::footer_line() const { return footer_; }
ui::Btn* FKApp::zoom_in_button() const { return btn_zoom_in_; }
ui::Btn* FKApp::zoom_out_button() const { return btn_zoom_out_; }

void FKApp::fit_screen() {
  QWidget* root = root_;
  QSize size = screen_ ? screen_->size : QSize(1024, 768);
  if (!screen_) {
    QScreen* sc = root->screen() ? root->screen() : QGuiApplication::primaryScreen();
    if (sc) size = sc->size();
  }
  // A screen too low for the window at the stored zoom shrinks the zoom for this run only (the
  // settings keep the user's); what still does not fit scrolls (see _grow).
  const int available = size.height() - 120;
  if (ui::px(820) > available) {
    ui::set_zoom(ui::USER_ZOOM * available / ui::px(820));
    if (screen_)
      ui::init_scaling_dpi(screen_->dpi);
    else
      ui::init_scaling(root);
  }
  fitted_ = ui::center_window(root, 860, 820, size);
  root->setMinimumSize(ui::px(760), std::min(ui::px(600), available));
}

QRect FKApp::available() const {
  if (screen_) return {QPoint(0, 0), screen_->size};
  QScreen* sc = root_ && root_->screen() ? root_->screen() : QGuiApplication::primaryScreen();
  return sc ? sc->availableGeometry() : QRect(0, 0, 1024, 768);
}

void FKApp::set_minimum() {
  const QRect avail = available();
  root_->setMinimumSize(std::min(ui::px(760), avail.width() - 40),
                        std::min(ui::px(600), avail.height() - 120));
}

void FKApp::grow() {
  QWidget* root = root_;
  const QRect avail = available();
  set_minimum();
  QSize want(ui::px(860), ui::px(820));
  if (body_) want = want.expandedTo(body_->minimumSizeHint());
  // The room center_window leaves around a window.
  want = want.boundedTo(QSize(avail.width() - 40, avail.height() - 80));
  QRect g(root->geometry().topLeft(), root->size().expandedTo(want));
  if (g.right() > avail.right()) g.moveRight(avail.right());
  if (g.bottom() > avail.bottom()) g.moveBottom(avail.bottom());
  if (g.left() < avail.left()) g.moveLeft(avail.left());
  if (g.top() < avail.top()) g.moveTop(avail.top());
  if (g != root->geometry()) root->setGeometry(g);
}

void FKApp::build_body() {
  if (body_) {
    frame_->takeWidget();
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();  // a button of the old body may be the caller
  }
  QWidget* body = new QWidget(root_);
  body_ = body;
  paint_bg(body, ui::BG);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(ui::px(18), ui::px(14), ui::px(18), ui::px(14));
  col->setSpacing(0);

  // From the top down.
  col->addWidget(label(body, tr("🔒 資料夾加密"), ui::GOLD, ui::f(17, true)));
  col->addSpacing(ui::px(2));
  QLabel* about = label(body,
                        tr("檔名、內容、資料夾結構全部加密；從別的磁碟開機、用磁碟精靈也看不到。"
                           "打開用密碼、PIN 或 USB KEY。"),
                        ui::TEXT_DIM, ui::f(10));
  // Longer in some languages than the window is wide: it wraps instead of widening the window.
  about->setWordWrap(true);
  col->addWidget(about);
  col->addSpacing(ui::px(12));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(ui::px(8));
  btn_new_ =
      new ui::Btn(body, tr("＋ 加密一個資料夾…"), [this] { create_.new_vault(); },
                  {.kind = ui::BtnKind::primary, .width = 190, .height = 40, .font_size = 11});
  btn_add_ = new ui::Btn(body, tr("加入已加密的資料夾…"), [this] { create_.add_existing(); },
                        {.kind = ui::BtnKind::ghost, .width = 180, .height = 40});
  // Both wait in the folder picker: a press through assistive technology is answered first.
  btn_new_->set_press_later(true);
  btn_add_->set_press_later(true);
  buttons->addWidget(btn_new_);
  buttons->addWidget(btn_add_);
  buttons->addStretch(1);
  col->addLayout(buttons);
  col->addSpacing(ui::px(8));
  QLabel* key_line = label(body, "", ui::TEXT_DIM, ui::f(10));
  key_line->setWordWrap(true);
  key_line->setMaximumWidth(ui::px(800));
  col->addWidget(key_line);
  col->addSpacing(ui::px(8));
  col->addWidget(ui::section(body, tr("加密資料夾")));
  col->addSpacing(ui::px(4));
  col->addWidget(list_.make(body, tr("加密資料夾清單")), 1);

  // From the bottom up: options, progress row, log, footer.
  auto* options = new QHBoxLayout();
  options->setSpacing(0);
  vars_.clear();
  for (const auto& o : OPTIONS) {
    auto* box = new QCheckBox(tr(o.text), body);
    ui::style_check_box(box);
    box->setChecked(s_.*(o.field));
    const std::string key = o.key;
    // The box's state, however it changed (a click, Space, an assistive technology's Toggle
    // action), is the setting: never only a click.
    connect(box, &QCheckBox::toggled, this, [this, key] { safely([this, key] { toggle(key); }); });
    vars_[key] = box;
    options->addWidget(box);
    options->addSpacing(ui::px(12));
  }
  options->addStretch(1);
  col->addLayout(options);
  show_wipe_reach();
  add_session_options(*this, col);
  add_tray_option(*this, col);
  col->addSpacing(ui::px(6));

  // The progress row and the log keep what the old ones showed.
  col->addWidget(jobs_.make_progress_row(body));
  col->addSpacing(ui::px(8));
  col->addWidget(jobs_.make_log(body));
  col->addSpacing(ui::px(8));

  auto* foot = new QHBoxLayout();
  foot->setSpacing(0);
  if (pe_)
    footer_ = label(body, tr("從別的磁碟開機的系統（Live 系統）"), ui::WARN, ui::f(8));
  else
    footer_ = label(body, tr("設定檔：%1").arg(qs(settings_path())), ui::TEXT_FAINT, ui::f(8));
  foot->addWidget(footer_);
  foot->addStretch(1);
  btn_zoom_in_ = ui::zoom_in_button(body, [this] { zoom(ui::ZOOM_STEP); });
  foot->addWidget(btn_zoom_in_);
  foot->addSpacing(ui::px(2));
  btn_zoom_out_ = ui::zoom_out_button(body, [this] { zoom(-ui::ZOOM_STEP); });
  foot->addWidget(btn_zoom_out_);
  col->addLayout(foot);

  frame_->setWidget(body);
  body->show();
  keys_.show_on(key_line);
  // A rebuild during a job shows the same progress row again.
  jobs_.show_state();
}

void FKApp::show_wipe_reach() {
  QCheckBox* box = option_box("wipe");
  if (!box) return;
  QString text = tr("上鎖時先用零把原檔覆寫一次再刪掉，讓救援軟體救不回來；"
                    "這要覆寫寫得回原來的位置才有用（傳統硬碟上的一般檔案系統）。");
  QStringList where;
  for (const auto& path : list_.vaults()) {
    const auto read = list_.states().find(path);
    if (read == list_.states().end() || read->second.first.wipe_why.empty()) continue;
    std::string name = platform::file_name(path);
    if (name.empty()) name = path;
    where << tr("「%1」：%2").arg(qs(name), qs(read->second.first.wipe_why));
  }
  if (!where.isEmpty())
    text += tr("\n\n這些資料夾所在的地方清不掉舊的內容（覆寫還是會做，但原檔的內容可能還留在"
               "磁碟上別的地方）：\n%1\n\n要確實保護，請用整顆磁碟加密，或只用「瀏覽」讀檔、"
               "不要打開（不會寫出明文）。")
                .arg(where.join('\n'));
  if (box->toolTip() == text) return;
  box->setToolTip(text);
  box->setAccessibleDescription(text);
}

void FKApp::busy_changed(bool busy) {
  if (btn_new_) btn_new_->set_enabled(!busy);
  list_.render();
}

void FKApp::tab_order() {
  QWidget* body = body_;
  if (!body) return;
  std::vector<QWidget*> chain{btn_new_, btn_add_, list_.scroll_list()};
  if (QWidget* list_box = list_.cards_box())
    for (auto* card : list_box->findChildren<QFrame*>(QStringLiteral("card"),
                                                      Qt::FindDirectChildrenOnly))
      for (auto* b : card->findChildren<ui::Btn*>()) chain.push_back(b);
  // The option boxes (and the idle minutes beside theirs) in the order they are laid out, the
  // session's and the tray's rows included.
  for (auto* w : body->findChildren<QWidget*>())
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) chain.push_back(w);
  chain.push_back(jobs_.stop_button());
  chain.push_back(jobs_.details_button());
  if (ui::LogBox* log = jobs_.log_box()) chain.push_back(log->txt);
  chain.push_back(btn_zoom_in_);
  chain.push_back(btn_zoom_out_);
  QWidget* prev = nullptr;
  for (QWidget* w : chain) {
    if (!w) continue;
    if (prev) QWidget::setTabOrder(prev, w);
    prev = w;
  }
}

void FKApp::drawn() {
  tab_order();
  show_wipe_reach();
  if (tray_) tray_->refresh();
}

void FKApp::zoom(double d) {
  if (!ui::bump_zoom(d)) return;
  s_.zoom = ui::USER_ZOOM;
  save();
  QPointer<ui::Btn> pressed = d > 0 ? btn_zoom_in_ : btn_zoom_out_;
  const bool had_focus = pressed && pressed->hasFocus();
  build_body();
  grow();
  // A keyboard user stays on the button just pressed, as the pointer stays over it.
  if (had_focus) (d > 0 ? btn_zoom_in_ : btn_zoom_out_)->setFocus(Qt::OtherFocusReason);
}

void FKApp::toggle(const std::string& key) {
  for (const auto& o : OPTIONS) {
    if (key != o.key) continue;
    const bool value = vars_[key] ? vars_[key]->isChecked() : !(s_.*(o.field));
    if (value == s_.*(o.field)) return;  // told again of a state already taken
    s_.*(o.field) = value;
    save();
    if (key == "wipe" && !value)
      log(log_text(tr("⚠ 已關閉覆寫清除：上鎖會快一點，但原檔用救援軟體可能救得回來。")),
          LogTag::warn);
    if (key == "guard") list_.apply_guard_all(true);
  }
}

void FKApp::explore(const std::string& path) {
  try {
    ops_->open_folder(path);
  } catch (const std::system_error& e) {
    log(log_text(tr("打不開檔案總管：%1"), {e.what()}), LogTag::err);
  }
}

void FKApp::safely(const std::function<void()>& act) noexcept {
  try {
    act();
  } catch (...) {
    const std::string line = "✘ " + failure_text(std::current_exception());
    try {
      log(line, LogTag::err);
    } catch (...) {
      // The log itself failed (no memory): standard error is what is left.
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}

void FKApp::save() {
  if (!save_settings(s_) && !pe_)
    log(log_text(tr("設定存不起來（%1）。"), {settings_path()}), LogTag::err);
}

bool FKApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == root_ && event->type() == QEvent::Close) {
    event->ignore();
    safely([this] { closing_.request(); });
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace fk::app

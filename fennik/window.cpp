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

FKApp::FKApp(QWidget* root_, std::shared_ptr<Ops> ops_, bool sync_,
             std::optional<ScryptParams> prm_, bool poll, Extras extras)
    : _root(root_),
      _ops(ops_ ? std::move(ops_) : std::make_shared<RealOps>()),
      sync(sync_),
      prm(prm_),
      ask(extras.ask ? std::move(extras.ask) : std::make_shared<QtAsker>()),
      screen(extras.screen),
      _key_poll_ms(extras.key_poll_ms) {
  QWidget* root = _root;
  _jobs.set_notifier(send_desktop_notification);
  ui::set_command_runner([this](const std::function<void()>& cmd) { safely(cmd); });
  ui::install_accessibility();
  s = load_settings();
  pe = in_live_session();

  ui::set_zoom(s.zoom);
  if (screen)
    ui::init_scaling_dpi(screen->dpi);
  else
    ui::init_scaling(root);

  root->setWindowTitle(APP_TITLE());
  // Named as it is titled for assistive technology too, whatever the platform makes of a title.
  root->setAccessibleName(APP_TITLE());
  paint_bg(root, ui::BG);
  const QIcon icon = app_icon();
  if (!icon.isNull()) root->setWindowIcon(icon);

  _fit_screen();
  root->installEventFilter(this);

  _list.load();

  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  _frame = new QScrollArea(root);
  _frame->setFrameShape(QFrame::NoFrame);
  _frame->setWidgetResizable(true);
  // The keyboard goes to the body's controls; Tab still brings each into view.
  _frame->setFocusPolicy(Qt::NoFocus);
  paint_bg(_frame, ui::BG);
  paint_bg(_frame->viewport(), ui::BG);
  _frame->verticalScrollBar()->setStyleSheet(ui::scroll_bar_sheet(ui::TEXT_FAINT));
  _frame->horizontalScrollBar()->setStyleSheet(
      QStringLiteral(
          "QScrollBar:horizontal { background: %1; height: %2px; border: none; margin: 0; }"
          "QScrollBar::handle:horizontal { background: %3; min-width: %4px; }"
          "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
          "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: %1; }")
          .arg(ui::TROUGH)
          .arg(ui::px(12))
          .arg(ui::TEXT_FAINT)
          .arg(ui::px(20)));
  layout->addWidget(_frame);
  // The folders are read on the worker; the guards follow the option once they are.
  _list.read_all_then([this] { _list.apply_guard_all(false); });
  build_body();
  if (pe)
    log(log_text(tr("偵測到從別的磁碟開機的系統（Live 系統）：PIN "
                    "不能用（綁在原本那台電腦的那個帳號），請用密碼或插上 USB KEY。")),
        LogTag::warn);

  _jobs.drain();
  _closing.watch_session();
  _session = watch_session_locks(*this);
  _tray = new Tray(*this);
  if (poll) _keys.start();
}

FKApp::~FKApp() {
  ui::set_command_runner({});
  // An open dialog acts on this object: it goes first.
  if (_dlg.win) delete _dlg.win.data();
  _dlg = {};
  _keys.stop();
  // A job still running is told to stop and waited for: nothing it uses may go first.
  _jobs.end();
  _cache.clear();
  if (_root) _root->removeEventFilter(this);
  if (_body) {
    _body->hide();
    delete _body.data();
  }
}

std::optional<QSize> FKApp::_screen_size() const {
  if (screen) return screen->size;
  return std::nullopt;
}

void FKApp::_record_dialog(DialogRecord d) {
  QDialog* win = d.win;
  _dlg = std::move(d);
  // Forgotten as soon as the dialog closes; a dialog destroyed otherwise (with the window)
  // leaves a record that is false, its pointer being empty.
  connect(win, &QDialog::finished, this, [this, win] {
    if (_dlg.win == win) _dlg = {};
  });
}

QCheckBox* FKApp::option_box(const std::string& key) const {
  const auto it = vars.find(key);
  return it == vars.end() ? nullptr : it->second.data();
}

ui::Btn* FKApp::new_button() const { return btn_new; }
ui::Btn* FKApp::add_button() const { return btn_add; }
QLabel* FKApp::footer_line() const { return footer; }
ui::Btn* FKApp::zoom_in_button() const { return btn_zoom_in; }
ui::Btn* FKApp::zoom_out_button() const { return btn_zoom_out; }

void FKApp::_fit_screen() {
  QWidget* root = _root;
  QSize size = screen ? screen->size : QSize(1024, 768);
  if (!screen) {
    QScreen* sc = root->screen() ? root->screen() : QGuiApplication::primaryScreen();
    if (sc) size = sc->size();
  }
  // A screen too low for the window at the stored zoom shrinks the zoom for this run only (the
  // settings keep the user's); what still does not fit scrolls (see _grow).
  const int available = size.height() - 120;
  if (ui::px(820) > available) {
    ui::set_zoom(ui::USER_ZOOM * available / ui::px(820));
    if (screen)
      ui::init_scaling_dpi(screen->dpi);
    else
      ui::init_scaling(root);
  }
  _fitted = ui::center_window(root, 860, 820, size);
  root->setMinimumSize(ui::px(760), std::min(ui::px(600), available));
}

QRect FKApp::_available() const {
  if (screen) return {QPoint(0, 0), screen->size};
  QScreen* sc = _root && _root->screen() ? _root->screen() : QGuiApplication::primaryScreen();
  return sc ? sc->availableGeometry() : QRect(0, 0, 1024, 768);
}

void FKApp::_set_minimum() {
  const QRect avail = _available();
  _root->setMinimumSize(std::min(ui::px(760), avail.width() - 40),
                        std::min(ui::px(600), avail.height() - 120));
}

void FKApp::_grow() {
  QWidget* root = _root;
  const QRect avail = _available();
  _set_minimum();
  QSize want(ui::px(860), ui::px(820));
  if (_body) want = want.expandedTo(_body->minimumSizeHint());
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
  if (_body) {
    _frame->takeWidget();
    _body->hide();
    _body->setParent(nullptr);
    _body->deleteLater();  // a button of the old body may be the caller
  }
  QWidget* body = new QWidget(_root);
  _body = body;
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
  btn_new =
      new ui::Btn(body, tr("＋ 加密一個資料夾…"), [this] { _create.new_vault(); },
                  {.kind = ui::BtnKind::primary, .width = 190, .height = 40, .font_size = 11});
  btn_add = new ui::Btn(body, tr("加入已加密的資料夾…"), [this] { _create.add_existing(); },
                        {.kind = ui::BtnKind::ghost, .width = 180, .height = 40});
  // Both wait in the folder picker: a press through assistive technology is answered first.
  btn_new->set_press_later(true);
  btn_add->set_press_later(true);
  buttons->addWidget(btn_new);
  buttons->addWidget(btn_add);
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
  col->addWidget(_list.make(body, tr("加密資料夾清單")), 1);

  // From the bottom up: options, progress row, log, footer.
  auto* options = new QHBoxLayout();
  options->setSpacing(0);
  vars.clear();
  for (const auto& o : OPTIONS) {
    auto* box = new QCheckBox(tr(o.text), body);
    ui::style_check_box(box);
    box->setChecked(s.*(o.field));
    const std::string key = o.key;
    // The box's state, however it changed (a click, Space, an assistive technology's Toggle
    // action), is the setting: never only a click.
    connect(box, &QCheckBox::toggled, this, [this, key] { safely([this, key] { toggle(key); }); });
    vars[key] = box;
    options->addWidget(box);
    options->addSpacing(ui::px(12));
  }
  options->addStretch(1);
  col->addLayout(options);
  _show_wipe_reach();
  add_session_options(*this, col);
  add_tray_option(*this, col);
  col->addSpacing(ui::px(6));

  // The progress row and the log keep what the old ones showed.
  col->addWidget(_jobs.make_progress_row(body));
  col->addSpacing(ui::px(8));
  col->addWidget(_jobs.make_log(body));
  col->addSpacing(ui::px(8));

  auto* foot = new QHBoxLayout();
  foot->setSpacing(0);
  if (pe)
    footer = label(body, tr("從別的磁碟開機的系統（Live 系統）"), ui::WARN, ui::f(8));
  else
    footer = label(body, tr("設定檔：%1").arg(qs(settings_path())), ui::TEXT_FAINT, ui::f(8));
  foot->addWidget(footer);
  foot->addStretch(1);
  btn_zoom_in = ui::zoom_in_button(body, [this] { zoom(ui::ZOOM_STEP); });
  foot->addWidget(btn_zoom_in);
  foot->addSpacing(ui::px(2));
  btn_zoom_out = ui::zoom_out_button(body, [this] { zoom(-ui::ZOOM_STEP); });
  foot->addWidget(btn_zoom_out);
  col->addLayout(foot);

  _frame->setWidget(body);
  body->show();
  _keys.show_on(key_line);
  // A rebuild during a job shows the same progress row again.
  _jobs.show_state();
}

void FKApp::_show_wipe_reach() {
  QCheckBox* box = option_box("wipe");
  if (!box) return;
  QString text = tr("上鎖時先用零把原檔覆寫一次再刪掉，讓救援軟體救不回來；"
                    "這要覆寫寫得回原來的位置才有用（傳統硬碟上的一般檔案系統）。");
  QStringList where;
  for (const auto& path : _list.vaults()) {
    const auto read = _list.states().find(path);
    if (read == _list.states().end() || read->second.first.wipe_why.empty()) continue;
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

void FKApp::_busy_changed(bool busy) {
  if (btn_new) btn_new->set_enabled(!busy);
  _list.render();
}

void FKApp::_tab_order() {
  QWidget* body = _body;
  if (!body) return;
  std::vector<QWidget*> chain{btn_new, btn_add, _list.scroll_list()};
  if (QWidget* list_box = _list.cards_box())
    for (auto* card : list_box->findChildren<QFrame*>(QStringLiteral("card"),
                                                      Qt::FindDirectChildrenOnly))
      for (auto* b : card->findChildren<ui::Btn*>()) chain.push_back(b);
  // The option boxes (and the idle minutes beside theirs) in the order they are laid out, the
  // session's and the tray's rows included.
  for (auto* w : body->findChildren<QWidget*>())
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QAbstractSpinBox*>(w)) chain.push_back(w);
  chain.push_back(_jobs.stop_button());
  chain.push_back(_jobs.details_button());
  if (ui::LogBox* log = _jobs.log_box()) chain.push_back(log->txt);
  chain.push_back(btn_zoom_in);
  chain.push_back(btn_zoom_out);
  QWidget* prev = nullptr;
  for (QWidget* w : chain) {
    if (!w) continue;
    if (prev) QWidget::setTabOrder(prev, w);
    prev = w;
  }
}

void FKApp::_drawn() {
  _tab_order();
  _show_wipe_reach();
  if (_tray) _tray->refresh();
}

void FKApp::zoom(double d) {
  if (!ui::bump_zoom(d)) return;
  s.zoom = ui::USER_ZOOM;
  save();
  QPointer<ui::Btn> pressed = d > 0 ? btn_zoom_in : btn_zoom_out;
  const bool had_focus = pressed && pressed->hasFocus();
  build_body();
  _grow();
  // A keyboard user stays on the button just pressed, as the pointer stays over it.
  if (had_focus) (d > 0 ? btn_zoom_in : btn_zoom_out)->setFocus(Qt::OtherFocusReason);
}

void FKApp::toggle(const std::string& key) {
  for (const auto& o : OPTIONS) {
    if (key != o.key) continue;
    const bool value = vars[key] ? vars[key]->isChecked() : !(s.*(o.field));
    if (value == s.*(o.field)) return;  // told again of a state already taken
    s.*(o.field) = value;
    save();
    if (key == "wipe" && !value)
      log(log_text(tr("⚠ 已關閉覆寫清除：上鎖會快一點，但原檔用救援軟體可能救得回來。")),
          LogTag::warn);
    if (key == "guard") _list.apply_guard_all(true);
  }
}

void FKApp::explore(const std::string& path) {
  try {
    _ops->open_folder(path);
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
  if (!save_settings(s) && !pe)
    log(log_text(tr("設定存不起來（%1）。"), {settings_path()}), LogTag::err);
}

bool FKApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _root && event->type() == QEvent::Close) {
    event->ignore();
    safely([this] { _closing.request(); });
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace fk::app

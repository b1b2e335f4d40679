// ui_kit_gallery OUT_DIR: renders every widget of the kit in every state, at zoom 1.0 and 1.6,
// to PNG files (OUT_DIR/gallery-1.0.png, OUT_DIR/gallery-1.6.png), so that the look can be
// checked by eye and the drawing code cannot rot. OUT_DIR is made if it is missing. It draws
// off screen: without a display, and without a platform named in QT_QPA_PLATFORM, it takes Qt's
// offscreen platform itself.
#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cstdio>

#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace {

QWidget* build(QWidget* top) {
  auto* layout = new QVBoxLayout(top);
  layout->setContentsMargins(ui::px(16), ui::px(12), ui::px(16), ui::px(12));
  layout->setSpacing(ui::px(8));

  layout->addWidget(ui::section(top, "按鈕"));
  auto* grid_host = new QWidget(top);
  auto* grid = new QGridLayout(grid_host);
  grid->setSpacing(ui::px(6));
  const ui::BtnKind kinds[] = {ui::BtnKind::primary, ui::BtnKind::ghost, ui::BtnKind::danger};
  const char* states[] = {"一般", "游標在上", "停用"};
  for (int k = 0; k < 3; ++k) {
    for (int s = 0; s < 3; ++s) {
      for (int g = 0; g < 2; ++g) {
        auto* b = new ui::Btn(grid_host, QString::fromUtf8(states[s]) + (g ? " ✨" : ""), [] {},
                              {.kind = kinds[k], .width = 120, .height = 34});
        if (s == 1) b->_set_hover(true);
        if (s == 2) b->set_enabled(false);
        if (g) b->set_glow(QColor(ui::GREEN));
        grid->addWidget(b, k, s * 2 + g);
      }
    }
  }
  layout->addWidget(grid_host);

  // The keyboard's focus ring on each kind, the zoom buttons and the progress bar.
  auto* keys = new QWidget(top);
  auto* kl = new QHBoxLayout(keys);
  kl->setSpacing(ui::px(6));
  for (const ui::BtnKind kind : kinds) {
    auto* b = new ui::Btn(keys, "焦點", [] {}, {.kind = kind, .width = 90, .height = 34});
    b->setObjectName("focus_demo");
    kl->addWidget(b);
  }
  kl->addWidget(ui::zoom_in_button(keys, [] {}));
  kl->addWidget(ui::zoom_out_button(keys, [] {}));
  auto* bar = new ui::ProgressBar(keys);
  bar->setFixedHeight(ui::px(10));
  bar->set_fraction(0.42);
  kl->addWidget(bar, 1);
  layout->addWidget(keys);

  layout->addWidget(ui::section(top, "燈號"));
  auto* dots = new QWidget(top);
  auto* dl = new QHBoxLayout(dots);
  for (const char* st : {"up", "down", "busy", "unknown"}) {
    auto* d = new ui::Dot(dots);
    d->set(st);
    dl->addWidget(d);
    auto* l = new QLabel(st, dots);
    l->setFont(ui::f(9).qfont());
    l->setStyleSheet(QStringLiteral("color: %1;").arg(ui::TEXT_DIM));
    dl->addWidget(l);
  }
  dl->addStretch(1);
  layout->addWidget(dots);

  layout->addWidget(ui::section(top, "輸入"));
  layout->addWidget(new ui::Entry(top, "資料夾名稱", 24));
  layout->addWidget(new ui::Entry(top, "secret-密碼", 24, QChar(0x25CF)));
  // The same masked text revealed, with the eye off and on beside it.
  auto* shown = new QWidget(top);
  auto* sl = new QHBoxLayout(shown);
  sl->setContentsMargins(0, 0, 0, 0);
  auto* revealed = new ui::Entry(shown, "secret-密碼", 24, QChar(0x25CF));
  revealed->set_revealed(true);
  sl->addWidget(revealed);
  sl->addWidget(new ui::EyeButton(shown));
  auto* eye_on = new ui::EyeButton(shown);
  eye_on->setChecked(true);
  sl->addWidget(eye_on);
  sl->addStretch(1);
  layout->addWidget(shown);

  layout->addWidget(ui::section(top, "紀錄"));
  auto* log = new ui::LogBox(top, 6);
  log->write("▶ 上鎖「工作文件」", "cmd");
  log->write("✅ 已上鎖「工作文件」：12 個檔案（3.4 MB）、2 個資料夾", "ok");
  log->write("⚠ 1 個沒鎖成功，還是一般檔案。", "warn");
  log->write("✘ 報告.docx：被別的程式開著（先關掉用到它的程式）", "err");
  log->write("插著的 KEY：STICK（E:）", "dim");
  log->write("一般的文字");
  layout->addWidget(log);

  layout->addWidget(ui::section(top, "清單"));
  auto* list = new ui::ScrollList(top, "保險庫");
  list->setFixedHeight(ui::px(220));
  list->rows()->setSpacing(ui::px(6));
  for (int i = 1; i <= 30; ++i) {
    auto* card = new QWidget;
    card->setFixedHeight(ui::px(56));
    card->setAutoFillBackground(true);
    QPalette cp = card->palette();
    cp.setColor(QPalette::Window, QColor(ui::CARD));
    card->setPalette(cp);
    auto* cl = new QHBoxLayout(card);
    cl->setContentsMargins(ui::px(12), 0, ui::px(12), 0);
    auto* dot = new ui::Dot(card, QColor(ui::CARD));
    dot->set(i % 3 ? "down" : "up");
    cl->addWidget(dot);
    auto* name = new QLabel(QStringLiteral("資料夾 %1").arg(i), card);
    name->setFont(ui::f(11, true).qfont());
    name->setStyleSheet(QStringLiteral("color: %1;").arg(ui::TEXT));
    cl->addWidget(name, 1);
    auto* open = new ui::Btn(
        card, "打開", [] {},
        {.kind = ui::BtnKind::primary, .width = 80, .height = 30, .bg = QColor(ui::CARD)});
    open->setAccessibleName(QStringLiteral("打開「資料夾 %1」").arg(i));
    cl->addWidget(open);
    list->add(card);
  }
  layout->addWidget(list);
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_kit_gallery OUT_DIR\n");
    return 3;
  }
  // Pictures need no screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  for (double zoom : {1.0, 1.6}) {
    ui::set_zoom(zoom);
    ui::init_scaling_dpi(96);
    QWidget top;
    top.setAutoFillBackground(true);
    QPalette pal = top.palette();
    pal.setColor(QPalette::Window, QColor(ui::BG));
    top.setPalette(pal);
    build(&top);
    top.adjustSize();
    top.show();
    QApplication::setActiveWindow(&top);
    app.processEvents();
    // The window gives the first button the focus; the rows show every button without it.
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    app.processEvents();
    // One button of each kind with the focus ring: the ring shows on the focused one only, so
    // each is drawn focused in turn and copied into the picture.
    QImage shot = top.grab().toImage();
    {
      QPainter p(&shot);
      for (auto* b : top.findChildren<ui::Btn*>("focus_demo")) {
        b->setFocus();
        app.processEvents();
        p.drawImage(b->mapTo(&top, QPoint(0, 0)) * top.devicePixelRatioF(), b->grab().toImage());
      }
    }
    // The list scrolled a little, so that the scroll bar's handle stands off its top.
    if (auto* list = top.findChild<ui::ScrollList*>()) {
      list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 3);
      app.processEvents();
      QPainter p(&shot);
      p.drawImage(list->mapTo(&top, QPoint(0, 0)) * top.devicePixelRatioF(),
                  list->grab().toImage());
    }
    const QString file = QStringLiteral("%1/gallery-%2.png").arg(out).arg(zoom, 0, 'f', 1);
    if (!shot.save(file)) {
      std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
    std::printf("%s\n", file.toLocal8Bit().constData());
  }
  return 0;
}

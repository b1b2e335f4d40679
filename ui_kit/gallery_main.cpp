// ui_kit_gallery OUT_DIR: renders every widget of the kit in every state, at zoom 1.0 and 1.6,
// to PNG files, so that the look can be checked by eye and the drawing code cannot rot.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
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
  const char* kinds[] = {"primary", "ghost", "danger"};
  const char* states[] = {"一般", "游標在上", "停用"};
  for (int k = 0; k < 3; ++k) {
    for (int s = 0; s < 3; ++s) {
      for (int g = 0; g < 2; ++g) {
        auto* b = new ui::Btn(
            grid_host, QString::fromUtf8(states[s]) + (g ? " ✨" : ""), [] {}, kinds[k], 120, 34);
        if (s == 1) b->_set_hover(true);
        if (s == 2) b->set_enabled(false);
        if (g) b->set_glow(QColor(ui::GREEN));
        grid->addWidget(b, k, s * 2 + g);
      }
    }
  }
  layout->addWidget(grid_host);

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

  layout->addWidget(ui::section(top, "紀錄"));
  auto* log = new ui::LogBox(top, 6);
  log->write("▶ 上鎖「工作文件」", "cmd");
  log->write("✅ 已上鎖「工作文件」：12 個檔案（3.4 MB）、2 個資料夾", "ok");
  log->write("⚠ 1 個沒鎖成功，還是一般檔案。", "warn");
  log->write("✘ 報告.docx：被別的程式開著（先關掉用到它的程式）", "err");
  log->write("插著的 KEY：STICK（E:）", "dim");
  log->write("一般的文字");
  layout->addWidget(log);
  return top;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_kit_gallery OUT_DIR\n");
    return 3;
  }
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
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
    app.processEvents();
    const QString file = QStringLiteral("%1/gallery-%2.png").arg(out).arg(zoom, 0, 'f', 1);
    if (!top.grab().save(file)) {
      std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
    std::printf("%s\n", file.toLocal8Bit().constData());
  }
  return 0;
}

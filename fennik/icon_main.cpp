// fennik_icon SVG OUT_DIR SIZE...: the program's icon as PNG files, one per size
// (OUT_DIR/SIZExSIZE.png), for icon themes that want pixels.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

// Loads the SVG once, then draws it onto a transparent square for each size and saves that as PNG.
// The first bad size or failed save ends the run, leaving the files already written.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fennik_icon SVG OUT_DIR SIZE...\n");
    return 3;
  }
  // Must precede QGuiApplication, which picks its platform plugin when constructed; offscreen
  // needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "fennik_icon: cannot read %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    // atoi gives 0 for text that is no number.
    if (size <= 0) return 3;
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    p.end();
    const QString out = QString::fromLocal8Bit(argv[2]) + QStringLiteral("/%1x%1.png").arg(size);
    if (!img.save(out)) {
      std::fprintf(stderr, "fennik_icon: cannot write %s\n", out.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}

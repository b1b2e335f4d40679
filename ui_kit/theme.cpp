/*
 * Turns design pixels and point sizes into screen pixels from four shared globals, and builds the
 * fonts, rounded shapes, title rows and window rectangles that depend on them. The dpi functions
 * set BASE_SCALE and POINT_FACTOR, the zoom functions set USER_ZOOM, and both recompute SCALE as
 * their product. px(), f() and mono() read these values at each call, so a size already handed to
 * a widget stays as it was after a later zoom change until its owner asks again.
 */
#include "ui_kit/theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>

namespace ui {
namespace {

// Keeps binary error from piling up over repeated zoom steps: 1.1 + 0.1 gives 1.2000000000000002,
// stored as 1.2.
double round2(double v) { return std::nearbyint(v * 100.0) / 100.0; }

// Round half to even, as the kit's sizes are specified.
long round_even(double v) {
  // floor, unlike a cast, also leaves diff in 0 to 1 for negatives: 2.5 gives 2, 3.5 gives 4, and
  // -2.5 has base -3, which is odd, so it gives -2.
  const double fl = std::floor(v);
  const double diff = v - fl;
  if (diff > 0.5) return static_cast<long>(fl) + 1;
  if (diff < 0.5) return static_cast<long>(fl);
  const long base = static_cast<long>(fl);
  return (base % 2 == 0) ? base : base + 1;
}

// Uses USER_ZOOM rather than SCALE because qfont() applies BASE_SCALE later through POINT_FACTOR;
// SCALE here would count it twice. Size 8 at zoom 0.8 is 6.4, rounds to 6 and is raised to 7.
int text_size(double size) { return static_cast<int>(std::max(7L, round_even(size * USER_ZOOM))); }

// The order of names is the order of preference. `last` is returned without checking that it is
// installed, and the font database needs a QGuiApplication to exist first.
QString first_family(std::initializer_list<const char*> names, const char* last) {
  const QStringList have = QFontDatabase::families();
  for (const char* n : names)
    if (have.contains(QString::fromUtf8(n))) return QString::fromUtf8(n);
  return QString::fromUtf8(last);
}

}  // namespace

QColor palette_color(const QString& name) {
  static const std::map<QString, const char*> table = {{"BG", BG},
                                                       {"CARD", CARD},
                                                       {"CARD_HI", CARD_HI},
                                                       {"LINE", LINE},
                                                       {"GOLD", GOLD},
                                                       {"GOLD_HI", GOLD_HI},
                                                       {"GOLD_DIM", GOLD_DIM},
                                                       {"ON_GOLD", ON_GOLD},
                                                       {"TEXT", TEXT},
                                                       {"TEXT_DIM", TEXT_DIM},
                                                       {"TEXT_FAINT", TEXT_FAINT},
                                                       {"GREEN", GREEN},
                                                       {"GREEN_HI", GREEN_HI},
                                                       {"RED", RED},
                                                       {"WARN", WARN},
                                                       {"ERR", ERR},
                                                       {"TROUGH", TROUGH}};
  auto it = table.find(name);
  return it == table.end() ? QColor() : QColor(it->second);
}

void init_scaling_dpi(double dpi) {
  // 72 dpi gives 1.0, 144 gives 1.5 and 240 is held at 2.0.
  double base = dpi > 0 ? std::clamp(dpi / 96.0, 1.0, 2.0) : 1.0;
  BASE_SCALE = base;
  SCALE = BASE_SCALE * USER_ZOOM;
  POINT_FACTOR = BASE_SCALE * 96.0 / 72.0;
}

void init_scaling(QWidget* root) {
  QScreen* screen = root && root->screen() ? root->screen() : QGuiApplication::primaryScreen();
  // The resolution as the display reports it; it does not depend on POINT_FACTOR, so a second
  // call on the same screen finds the same value.
  init_scaling_dpi(screen ? screen->physicalDotsPerInch() : 0);
}

void set_zoom(std::optional<double> value) {
  // value_or(0) folds nullopt and 0 into one test, so *value is read only when a value is present.
  double v = value.value_or(0) == 0 ? 1.0 : *value;
  USER_ZOOM = round2(std::clamp(v, ZOOM_MIN, ZOOM_MAX));
  SCALE = BASE_SCALE * USER_ZOOM;
}

bool bump_zoom(double delta) {
  const double next = round2(std::clamp(USER_ZOOM + delta, ZOOM_MIN, ZOOM_MAX));
  // Both sides are rounded to two decimals, so a real change is at least about 0.01; at 1.6 a
  // further +0.1 is clamped back to 1.6 and nothing is written.
  if (std::fabs(next - USER_ZOOM) < 0.001) return false;
  USER_ZOOM = next;
  SCALE = BASE_SCALE * USER_ZOOM;
  return true;
}

// At SCALE 1.5, px(3) is 4.5 and gives 4, while px(9) is 13.5 and gives 14.
int px(double n) { return static_cast<int>(round_even(n * SCALE)); }

QFont Font::qfont() const {
  QFont q;
  // Emoji in the texts come from the colour emoji font wherever the main family has none.
  q.setFamilies({family, QStringLiteral("Noto Color Emoji")});
  // Size 11 at 96 dpi is 14.67 and becomes 15 pixels. The floor of 1 is there because Qt rejects a
  // pixel size of 0 or less.
  q.setPixelSize(std::max(1, static_cast<int>(std::lround(size * POINT_FACTOR))));
  q.setBold(bold);
  return q;
}

Font f(double size, bool bold) {
  // The family is looked up once, at the first call, while the size is worked out anew each time.
  static const QString family =
      first_family({"Microsoft JhengHei UI", "Noto Sans CJK TC"}, "Noto Sans CJK TC");
  return {family, text_size(size), bold};
}

Font mono(double size) {
  static const QString family =
      first_family({"Consolas", "Noto Sans Mono CJK TC", "DejaVu Sans Mono"}, "DejaVu Sans Mono");
  return {family, text_size(size), false};
}

QPainterPath round_rect_path(double x1, double y1, double x2, double y2, double r) {
  // Clockwise from the top left, each corner point sits between two points r away from it. In a 10
  // x 10 square with r = 2, the top right arc runs from (9, 0) to (10, 1), so the visible curve
  // starts r / 2 from the corner.
  const QPointF pts[12] = {{x1 + r, y1}, {x2 - r, y1}, {x2, y1},     {x2, y1 + r},
                           {x2, y2 - r}, {x2, y2},     {x2 - r, y2}, {x1 + r, y2},
                           {x1, y2},     {x1, y2 - r}, {x1, y1 + r}, {x1, y1}};
  auto mid = [](QPointF a, QPointF b) { return (a + b) / 2.0; };
  QPainterPath path;
  // Each arc runs from the midpoint of one side to the midpoint of the next, with the shared
  // vertex as its control point; on straight runs that is a straight line.
  path.moveTo(mid(pts[11], pts[0]));
  for (int i = 0; i < 12; ++i) {
    const QPointF& vertex = pts[i];
    // The wrap makes the last arc end at the midpoint of points 11 and 0, where the path began.
    const QPointF& next = pts[(i + 1) % 12];
    path.quadTo(vertex, mid(vertex, next));
  }
  path.closeSubpath();
  return path;
}

void round_rect(QPainter& p, double x1, double y1, double x2, double y2, double r,
                const QColor& fill, const QColor& outline, double width) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setBrush(fill.isValid() ? QBrush(fill) : Qt::NoBrush);
  if (outline.isValid()) {
    QPen pen(outline);
    // The pen is centred on the path, so half of the width falls outside the given rectangle;
    // callers must inset it to avoid clipping.
    pen.setWidthF(width);
    p.setPen(pen);
  } else {
    p.setPen(Qt::NoPen);
  }
  p.drawPath(round_rect_path(x1, y1, x2, y2, r));
  p.restore();
}

QWidget* section(QWidget* parent, const QString& title) {
  auto* row = new QWidget(parent);
  row->setAutoFillBackground(true);
  QPalette pal = row->palette();
  pal.setColor(QPalette::Window, QColor(BG));
  row->setPalette(pal);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(px(12));
  auto* label = new QLabel(title, row);
  label->setFont(f(11, true).qfont());
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GOLD));
  layout->addWidget(label);
  // The line sits centred in the part of the row below a top margin of px(9).
  auto* holder = new QWidget(row);
  auto* v = new QVBoxLayout(holder);
  v->setContentsMargins(0, px(9), 0, 0);
  v->addStretch(1);
  auto* line = new QWidget(holder);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette lp = line->palette();
  lp.setColor(QPalette::Window, QColor(LINE));
  line->setPalette(lp);
  v->addWidget(line);
  v->addStretch(1);
  // Only the holder has a stretch factor, so the line takes the width the title leaves.
  layout->addWidget(holder, 1);
  return row;
}

QRect center_rect(int w, int h, QSize screen) {
  const int sw = screen.width(), sh = screen.height();
  // The size is scaled first, then cut to leave 40 pixels across and 80 down. At SCALE 1.0 on 1024
  // x 768, a 500 x 1000 request becomes 500 x 688 at (262, 10).
  const int width = std::min(px(w), sw - 40);
  const int height = std::min(px(h), sh - 80);
  const int left = (sw - width) / 2;
  const int top = std::max(0, (sh - height) / 2 - 30);
  return {left, top, width, height};
}

QRect center_window(QWidget* win, int w, int h, std::optional<QSize> screen) {
  // 1024 x 768 remains only when neither the caller nor Qt supplies a screen.
  QSize size = screen.value_or(QSize(1024, 768));
  if (!screen) {
    QScreen* s = win && win->screen() ? win->screen() : QGuiApplication::primaryScreen();
    if (s) size = s->size();
  }
  const QRect r = center_rect(w, h, size);
  if (win) win->setGeometry(r);
  return r;
}

}  // namespace ui

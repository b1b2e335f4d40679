// The widget kit's shared ground: the dark palette, the scale and zoom state, design pixels
// and fonts, the rounded rectangle the buttons are drawn with, and window placement.
//
// Every size the program passes to the kit is a design pixel (the size on a 96-dpi screen at
// zoom 1.0); text sizes are points. Only the GUI thread touches this state.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

class QPainter;
class QWidget;

namespace ui {

// ---- palette --------------------------------------------------------------------------------
inline constexpr const char* BG = "#1a1a20";
inline constexpr const char* CARD = "#26262e";
inline constexpr const char* CARD_HI = "#32323c";
inline constexpr const char* LINE = "#3a3a45";
inline constexpr const char* GOLD = "#d4a94a";
inline constexpr const char* GOLD_HI = "#e6bb56";
inline constexpr const char* GOLD_DIM = "#8a6f2f";
inline constexpr const char* ON_GOLD = "#1a1a20";
inline constexpr const char* TEXT = "#e8e6e0";
inline constexpr const char* TEXT_DIM = "#96938c";
inline constexpr const char* TEXT_FAINT = "#6f6c65";
inline constexpr const char* GREEN = "#5cb85c";
inline constexpr const char* GREEN_HI = "#7ee88f";
inline constexpr const char* RED = "#c9564e";
inline constexpr const char* WARN = "#e0b070";
inline constexpr const char* ERR = "#e08a7a";
inline constexpr const char* TROUGH = "#33333d";

// The colour of a palette name ("GOLD"); invalid for an unknown name.
QColor palette_color(const QString& name);

// ---- scale and zoom ---------------------------------------------------------------------------
inline constexpr double ZOOM_MIN = 0.8;
inline constexpr double ZOOM_MAX = 1.6;
inline constexpr double ZOOM_STEP = 0.1;

// From the screen's resolution, 1.0 to 2.0 once init_scaling has run.
inline double BASE_SCALE = 1.0;
// The user's zoom, ZOOM_MIN to ZOOM_MAX, two decimals.
inline double USER_ZOOM = 1.0;
// Design pixels to screen pixels: BASE_SCALE x USER_ZOOM.
inline double SCALE = 1.0;
// Screen pixels per point for text. Qt has no settable factor of its own, so the kit keeps it
// and gives fonts pixel sizes. Set only by init_scaling, to BASE_SCALE x 96 / 72: the user
// zoom reaches text through f() and mono() alone, so a zoom looks the same whether it was in
// force at start or reached by steps.
inline double POINT_FACTOR = 96.0 / 72.0;

// Measures the screen of `root` (or the primary screen) and sets BASE_SCALE, SCALE and
// POINT_FACTOR. Run it before creating any widget.
void init_scaling(QWidget* root);
// The same from a resolution in dots per inch (0 or less: unknown).
void init_scaling_dpi(double dpi);
// nullopt or 0 counts as 1.0; clamped and rounded to two decimals.
void set_zoom(std::optional<double> value);
// True when the zoom changed; false at the limit.
bool bump_zoom(double delta);

// Design pixels to screen pixels, ties to even.
int px(double n);

struct Font {
  QString family;
  int size;  // points
  bool bold;
  // The Qt font, sized in pixels through POINT_FACTOR, with fallbacks for Chinese and emoji.
  QFont qfont() const;
};
Font f(double size = 11, bool bold = false);
Font mono(double size = 9);

// The twelve-point smoothed polygon: straight sides, each corner a quadratic arc from the
// midpoint of one side to the next with the corner point as control.
QPainterPath round_rect_path(double x1, double y1, double x2, double y2, double r);
// Draws it filled with `fill` (unless invalid) and outlined in `outline` (unless invalid).
void round_rect(QPainter& p, double x1, double y1, double x2, double y2, double r,
                const QColor& fill, const QColor& outline, double width = 1);

// A titled separator row: the title in GOLD, bold, and a one-pixel LINE to the right of it.
QWidget* section(QWidget* parent, const QString& title);

// The geometry center_window gives a window of w x h design pixels on a screen of that size.
QRect center_rect(int w, int h, QSize screen);
// Sizes the window to w x h design pixels (cut to the screen) and places it a little above
// the middle of its screen. Returns the geometry.
QRect center_window(QWidget* win, int w, int h, std::optional<QSize> screen = std::nullopt);

}  // namespace ui

// The widget kit on a real QApplication (offscreen platform).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "ui_kit/accessible.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace ui {
namespace {

// Puts the scale state back to 1.0 / 1.0 / 1.0 around each test.
class KitTest : public ::testing::Test {
 protected:
  // The zoom and the screen scale are globals shared by the whole process, so a test that ends at
  // zoom 1.6 would change the sizes the next one measures. Resetting on both sides keeps the tests
  // independent of their order.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Both calls are needed: set_zoom() puts back the user's zoom, and init_scaling_dpi(96) puts
  // back the screen's base scale and the point factor, which the zoom does not touch.
  static void reset() {
    set_zoom(1.0);
    init_scaling_dpi(96);
  }
  // Parent for the widgets under test, never shown itself. As a fixture member it outlives the
  // locals of a test body, so a child on the stack is destroyed first and leaves its parent's list
  // before the parent would delete it.
  QWidget host;
};

// grab() renders the widget even when it was never shown, so colours can be checked without a
// visible window. The coordinates are the widget's own, from its top left corner.
QColor pixel(QWidget& w, int x, int y) {
  QImage img = w.grab().toImage();
  return img.pixelColor(x, y);
}

// Names a kind for failure messages. The switch has no default, so a compiler can warn when a kind
// is added, and danger leaves through the return below so that the function ends in a value.
const char* kind_name(BtnKind k) {
  switch (k) {
    case BtnKind::primary:
      return "primary";
    case BtnKind::ghost:
      return "ghost";
    case BtnKind::danger:
      break;
  }
  return "danger";
}

// Expected colours for the three kinds, each idle, hovered and disabled. The last colour of a row
// is optional: only an enabled primary button has none. When disabled, the kinds share one face
// and one line colour, and primary differs only in its second colour.
TEST_F(KitTest, ButtonColourTable) {
  struct Case {
    BtnKind kind;
    bool enabled, hover;
    Btn::Colors expect;
  } cases[] = {
      {BtnKind::primary, true, false, {QColor(GOLD), QColor(ON_GOLD), std::nullopt}},
      {BtnKind::primary, true, true, {QColor(GOLD_HI), QColor(ON_GOLD), std::nullopt}},
      {BtnKind::primary, false, false, {QColor(CARD), QColor(GOLD_DIM), QColor(LINE)}},
      {BtnKind::danger, true, false, {QColor(CARD), QColor(RED), QColor(RED)}},
      {BtnKind::danger, true, true, {QColor(CARD_HI), QColor(RED), QColor(RED)}},
      {BtnKind::danger, false, false, {QColor(CARD), QColor(TEXT_FAINT), QColor(LINE)}},
      {BtnKind::ghost, true, false, {QColor(CARD), QColor(GOLD), QColor(LINE)}},
      {BtnKind::ghost, true, true, {QColor(CARD_HI), QColor(GOLD), QColor(LINE)}},
      {BtnKind::ghost, false, false, {QColor(CARD), QColor(TEXT_FAINT), QColor(LINE)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    Btn b(&host, "按鈕", {}, {.kind = c.kind});
    // Hover is set while the button is still enabled, because a disabled one ignores the change;
    // in the other order a disabled row with hover would test nothing.
    b._set_hover(c.hover);
    b.set_enabled(c.enabled);
    EXPECT_EQ(b._colors(), c.expect) << c.enabled << c.hover;
    // The face is drawn in the face colour: sample the middle of the left part.
    EXPECT_EQ(pixel(b, 8, b._ch / 2), c.expect.face);
  }
}

// A button made with no options is a primary one of the kit's usual size.
TEST_F(KitTest, ButtonOptionsAndTheirDefaults) {
  // Each row gives the options and what the button must make of them. A field left out of the
  // options has to fall back to the value in the first row: the stop button sets everything but
  // its background, the card's button keeps radius 9 and font size 10.
  const struct {
    const char* what;
    BtnOptions opt;
    BtnKind kind;
    QSize size;
    int radius, font_size;
    std::optional<QColor> behind;  // none: the parent's background
  } cases[] = {
      {"defaults", {}, BtnKind::primary, {140, 38}, 9, 10, std::nullopt},
      {"a dialog's cancel",
       {.kind = BtnKind::ghost, .width = 90, .height = 34},
       BtnKind::ghost,
       {90, 34},
       9,
       10,
       std::nullopt},
      {"the stop button",
       {.kind = BtnKind::danger, .width = 70, .height = 28, .radius = 5, .font_size = 9},
       BtnKind::danger,
       {70, 28},
       5,
       9,
       std::nullopt},
      {"on a card",
       {.width = 86, .height = 32, .bg = QColor(CARD)},
       BtnKind::primary,
       {86, 32},
       9,
       10,
       QColor(CARD)},
  };
  const QColor parent = host.palette().color(host.backgroundRole());
  // If the parent happened to have the card colour, the corner pixel could not tell a button with
  // its own background from one that takes its parent's.
  ASSERT_NE(parent, QColor(CARD));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Btn b(&host, "確定", {}, c.opt);
    EXPECT_EQ(b._kind, c.kind);
    EXPECT_EQ(b.size(), c.size);
    EXPECT_EQ(b._r, c.radius);
    EXPECT_EQ(b._font_size, c.font_size);
    EXPECT_EQ(pixel(b, 0, 0), c.behind.value_or(parent));  // outside the rounded corner
  }
}

// The command runs on the press itself: mousePress() sends no release, and the count still goes
// up. Only the left button counts, and disabling takes away the command, the hand cursor and the
// place in the Tab order together.
TEST_F(KitTest, PressesAndCursor) {
  int calls = 0;
  Btn b(&host, "上鎖", [&] { ++calls; });
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
  QTest::mousePress(&b, Qt::RightButton);
  EXPECT_EQ(calls, 1);
  b.set_enabled(false);
  EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
  b.set_enabled(true);
  EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(b.focusPolicy(), Qt::TabFocus);  // Tab reaches it; a click leaves the focus alone
  b.set_enabled(false);
  EXPECT_EQ(b.focusPolicy(), Qt::NoFocus);  // a disabled button leaves the Tab order
  b.set_enabled(true);
  // Hover does not change while disabled.
  b.set_enabled(false);
  // The button is disabled at this point, so the request has to be dropped rather than kept for
  // later.
  b._set_hover(true);
  EXPECT_FALSE(b._hover);
}

// draws() counts redraws, so the test can tell a glow that was really repainted from one that was
// already there and cost nothing.
TEST_F(KitTest, GlowAndText) {
  Btn b(&host, "確定", {}, {.kind = BtnKind::ghost});
  const int before = b.draws();
  b.set_glow(QColor(GREEN));
  EXPECT_EQ(b.draws(), before + 1);
  b.set_glow(QColor(GREEN));
  EXPECT_EQ(b.draws(), before + 1);  // same colour: no redraw
  // Two pixels in from the left edge, half-way down, lies on the rim that the glow colours; the
  // face sampled at x = 8 in the colour table lies further in.
  EXPECT_EQ(pixel(b, 2, b._ch / 2), QColor(GREEN));
  b.set_glow();
  EXPECT_FALSE(b._glow.has_value());
  EXPECT_NE(pixel(b, 2, b._ch / 2), QColor(GREEN));

  // A new caption that fits leaves the size alone. Only a width passed along changes it, and then
  // only the width, scaled by the zoom in force.
  const QSize size = b.size();
  b.set_text("換個字");
  EXPECT_EQ(b.size(), size);
  set_zoom(1.25);
  b.set_text("更寬", 200);
  // 200 asked for at zoom 1.25 gives 250, while the height stays at the 38 it was made with and
  // does not become 38 * 1.25.
  EXPECT_EQ(b.width(), 250);
  EXPECT_EQ(b.height(), size.height());
}

// A caption wider than the width asked for (a longer language's words) is shown whole: the
// button grows to it at every zoom, and a new caption sizes it again, never below that width.
TEST_F(KitTest, ButtonGrowsToACaptionWiderThanAsked) {
  const QString wide = QStringLiteral("Remove from the list of encrypted folders");
  for (double zoom : {1.0, 1.6}) {
    SCOPED_TRACE(zoom);
    set_zoom(zoom);
    // Measured with the caption's own font, size 10 and bold, after the zoom is set, so the
    // comparison holds at 1.6 as well as at 1.0.
    const int text = QFontMetrics(f(10, true).qfont()).horizontalAdvance(wide);
    Btn b(&host, wide, {}, {.kind = BtnKind::ghost, .width = 90, .height = 32});
    EXPECT_GT(b.width(), text);  // whole, with room at both ends
    // For a caption this long the button's width is exactly what caption_width() reports, that is
    // the text and its margins, and the 90 asked for no longer matters.
    EXPECT_EQ(b.width(), b.caption_width());
    EXPECT_EQ(b.height(), px(32));
    b.set_text(QStringLiteral("OK"));
    EXPECT_EQ(b.width(), px(90));  // the width asked for again
    b.set_text(wide);
    EXPECT_GT(b.width(), text);
    Btn fits(&host, QStringLiteral("確定"), {},
             {.kind = BtnKind::ghost, .width = 90, .height = 32});
    // The growth applies only when needed: a short caption gets exactly the width asked for, 90 at
    // zoom 1.0 and 144 at 1.6.
    EXPECT_EQ(fits.width(), px(90));
  }
}

// A button fixes its pixel size when it is made, and a later zoom does not resize it; whoever
// changes the zoom has to build the widgets again to get the new sizes. The font is different,
// since f() works from the zoom of the moment.
TEST_F(KitTest, ButtonKeepsItsSizeWhenTheZoomChanges) {
  Btn b(&host, "A+", {}, {.kind = BtnKind::primary, .width = 140, .height = 38});
  const QSize size = b.size();
  EXPECT_EQ(size, QSize(140, 38));
  EXPECT_EQ(f(b._font_size, true).size, 10);
  ASSERT_TRUE(bump_zoom(ZOOM_STEP));
  ASSERT_TRUE(bump_zoom(ZOOM_STEP));
  EXPECT_EQ(b.size(), size);
  EXPECT_EQ(f(b._font_size, true).size, 12);  // the caption's font follows at the next draw
  Btn fresh(&host, "A+", {}, {.kind = BtnKind::primary, .width = 140, .height = 38});
  // Two steps bring the zoom to 1.2, so a button made now is 140 * 1.2 = 168 wide and 38 * 1.2 =
  // 45.6, rounded to 46, high.
  EXPECT_EQ(fresh.size(), QSize(168, 46));
}

// bump_zoom() answers false once the zoom is at its limit, and the loops rely on that to end.
TEST_F(KitTest, ZoomSequences) {
  std::vector<double> up;
  while (bump_zoom(ZOOM_STEP)) up.push_back(USER_ZOOM);
  // The vectors are compared exactly, so each step must be rounded: in doubles 1.1 + 0.1 is
  // 1.2000000000000002, which would not equal 1.2.
  EXPECT_EQ(up, (std::vector<double>{1.1, 1.2, 1.3, 1.4, 1.5, 1.6}));
  EXPECT_DOUBLE_EQ(SCALE, 1.6);
  set_zoom(1.0);
  std::vector<double> down;
  while (bump_zoom(-ZOOM_STEP)) down.push_back(USER_ZOOM);
  EXPECT_EQ(down, (std::vector<double>{0.9, 0.8}));
  // One step from 1.57 would pass the upper limit. The result is cut to 1.6, and the answer is
  // still true because the zoom did change.
  set_zoom(1.57);
  EXPECT_TRUE(bump_zoom(ZOOM_STEP));
  EXPECT_DOUBLE_EQ(USER_ZOOM, 1.6);

  // What a stored zoom turns into. No value and 0.0 both mean the default 1.0, so zero is not
  // raised to the lower limit; 5.0 and 0.5 are cut to the range 0.8 to 1.6; 1.234 is rounded to
  // two decimals.
  const struct {
    std::optional<double> in;
    double out;
  } table[] = {{std::nullopt, 1.0}, {0.0, 1.0}, {5.0, 1.6}, {0.5, 0.8}, {1.234, 1.23}, {1.1, 1.1}};
  for (const auto& c : table) {
    set_zoom(c.in);
    EXPECT_DOUBLE_EQ(USER_ZOOM, c.out);
  }
}

TEST_F(KitTest, ScreensPixelsAndFonts) {
  // The base scale is the dpi over 96, held between 1.0 and 2.0: 72 gives 0.75 and is raised to
  // 1.0, 144 gives 1.5, 240 gives 2.5 and is cut to 2.0. A screen that reports 0 dpi counts as
  // 1.0.
  const struct {
    double dpi, base;
  } screens[] = {{72, 1.0}, {96, 1.0}, {144, 1.5}, {240, 2.0}, {0, 1.0}};
  for (const auto& s : screens) {
    init_scaling_dpi(s.dpi);
    EXPECT_DOUBLE_EQ(BASE_SCALE, s.base) << s.dpi;
  }
  init_scaling_dpi(144);
  // Pixels per point, the dpi over 72: 144 / 72 = 2.0.
  EXPECT_DOUBLE_EQ(POINT_FACTOR, 2.0);
  // px() rounds a half to the even neighbour. Rounding halves up would give 5 here, and cutting
  // them off would give 7 on the next line, so it takes both to pin the rule down.
  EXPECT_EQ(px(3), 4);  // 4.5 -> 4
  EXPECT_EQ(px(5), 8);  // 7.5 -> 8
  init_scaling_dpi(96);
  set_zoom(1.25);
  EXPECT_EQ(px(10), 12);  // 12.5 -> 12
  EXPECT_EQ(px(2), 2);    // 2.5 -> 2

  set_zoom(0.8);
  // 8 * 0.8 = 6.4 would round to 6, so this shows the smallest size allowed, 7. For 9 the product
  // 7.2 gives 7 without that limit.
  EXPECT_EQ(f(8).size, 7);
  EXPECT_EQ(f(9).size, 7);
  EXPECT_EQ(mono(9).size, 7);
  set_zoom(1.6);
  EXPECT_EQ(f(10, true).size, 16);
  EXPECT_TRUE(f(10, true).bold);
  EXPECT_FALSE(f().bold);

  // A zoom in force at start does not enter the point factor; two starts agree.
  set_zoom(1.2);
  // Called with the zoom already at 1.2 and then called again: if the zoom leaked into the base
  // scale or the point factor, the second start would differ from the first.
  init_scaling_dpi(96);
  const double first = BASE_SCALE;
  init_scaling_dpi(96);
  EXPECT_DOUBLE_EQ(BASE_SCALE, first);
  EXPECT_DOUBLE_EQ(POINT_FACTOR, 96.0 / 72.0);
  EXPECT_EQ(f(10).size, 12);
  // 10 at zoom 1.2 is 12 points, and 12 * 96 / 72 is 16 pixels. The font is set in pixels, so its
  // size follows the kit's own factor.
  EXPECT_EQ(f(10).qfont().pixelSize(), 16);
  init_scaling(&host);  // the real screen: any answer is within range
  EXPECT_GE(BASE_SCALE, 1.0);
  EXPECT_LE(BASE_SCALE, 2.0);
}

// Centred across, but 30 above the centre in height: (1080 - 300) / 2 = 390 becomes 360. A window
// too tall is first cut to the screen's height less 80, here 820 to 688, and (768 - 688) / 2 = 40
// then becomes 10. The width needs no cut in either case.
TEST_F(KitTest, CenterWindow) {
  EXPECT_EQ(center_rect(860, 820, QSize(1366, 768)), QRect(253, 10, 860, 688));
  EXPECT_EQ(center_rect(480, 300, QSize(1920, 1080)), QRect(720, 360, 480, 300));
  QWidget win;
  EXPECT_EQ(center_window(&win, 480, 300, QSize(1920, 1080)), QRect(720, 360, 480, 300));
  EXPECT_EQ(win.size(), QSize(480, 300));
}

// Checks the shape by points inside and outside rather than by its path elements, so the way the
// corners are drawn may change while the outline stays.
TEST_F(KitTest, RoundRectShape) {
  QPainterPath p = round_rect_path(0, 0, 100, 40, 10);
  EXPECT_EQ(p.boundingRect(), QRectF(0, 0, 100, 40));
  EXPECT_TRUE(p.contains(QPointF(50, 20)));
  EXPECT_TRUE(p.contains(QPointF(5, 20)));      // straight side
  EXPECT_FALSE(p.contains(QPointF(0.5, 0.5)));  // rounded corner
  // The rounding spans half the radius: a point 6 in from the corner on the diagonal is in.
  EXPECT_TRUE(p.contains(QPointF(6, 6)));
}

// A dot starts as "unknown" and is painted in the colour of its state, sampled at its centre.
TEST_F(KitTest, DotsEntriesAndSections) {
  Dot d(&host);
  EXPECT_EQ(d.state, "unknown");
  const struct {
    QString state;
    const char* color;
  } lamps[] = {{"up", GREEN}, {"down", RED}, {"busy", WARN}, {"locked", TEXT_FAINT}};
  for (const auto& l : lamps) {
    d.set(l.state);
    EXPECT_EQ(d.state, l.state);
    EXPECT_EQ(pixel(d, d.width() / 2, d.height() / 2), QColor(l.color));
  }

  Entry e(&host, "", 24, QChar(0x25CF));
  // text() drops white space at both ends, the full-width space U+3000 included, which an input
  // method for Chinese easily leaves behind. Spaces between words stay, as the next value shows.
  e.setText(QString::fromUtf8("  word\u3000"));
  EXPECT_EQ(e.text(), "word");
  e.setText(QString::fromUtf8(" two words "));
  EXPECT_EQ(e.text(), "two words");
  e.set_text("abc");
  // One mask character for each character typed: the display hides the text, while text() still
  // returns it.
  EXPECT_EQ(e.displayText(), QString::fromUtf8("●●●"));
  Entry plain(&host, "初始");
  EXPECT_EQ(plain.text(), "初始");
  EXPECT_EQ(plain.displayText(), "初始");

  QWidget* row = section(&host, "設定");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(palette_color("GOLD"), QColor(GOLD));
  // An unknown name gives an invalid colour, not a fallback, so a misspelt name can be noticed by
  // the caller.
  EXPECT_FALSE(palette_color("NOPE").isValid());
}

// The text colour of one line of the log. charFormat() describes the character before the cursor,
// so the cursor first steps over the line's first character.
QColor tag_color(LogBox& log, int block) {
  QTextCursor c(log.txt->document()->findBlockByNumber(block));
  c.movePosition(QTextCursor::NextCharacter);
  return c.charFormat().foreground().color();
}

// Each write ends its text with exactly one line break: "one\n" gets no second one and "two" is
// given its own. A text with a break inside makes two lines that share the tag, so six writes give
// seven lines, and an empty tag means the plain text colour.
TEST_F(KitTest, LogLinesAndTags) {
  LogBox log(&host, 5);
  EXPECT_TRUE(log.txt->isReadOnly());
  log.write("one\n", "ok");
  log.write("two", "err");
  log.write("three\nfour", "warn");
  log.write("five", "");
  log.write("six", "dim");
  log.write("seven", "cmd");
  EXPECT_EQ(log.txt->toPlainText(), "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
  const QColor expect[] = {QColor(GREEN), QColor(ERR),        QColor(WARN), QColor(WARN),
                           QColor(TEXT),  QColor(TEXT_FAINT), QColor(GOLD)};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(tag_color(log, i), expect[i]) << i;
  EXPECT_EQ(log.txt->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
  log.clear();
  EXPECT_EQ(log.txt->toPlainText(), "");
}

// What assistive technology sees, asked in process through QAccessible.
TEST_F(KitTest, AccessibleButtonIsAPushButtonThatPresses) {
  // Has to come before the first query: Qt keeps the interface it creates for an object and hands
  // the same one out again. Several tests call this in one process, so a repeated call must do no
  // harm.
  install_accessibility();
  int presses = 0;
  Btn b(&host, "＋ 加密一個資料夾…", [&] { ++presses; });
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&b);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), "＋ 加密一個資料夾…");
  EXPECT_FALSE(a->state().disabled);
  ASSERT_NE(a->actionInterface(), nullptr);
  const QString press = QAccessibleActionInterface::pressAction();
  // Press is the only action offered. The state, the name and the action are asked through the
  // same pointer again below, so the interface must read the button as it is now and hold no copy.
  EXPECT_EQ(a->actionInterface()->actionNames(), QStringList{press});
  a->actionInterface()->doAction(press);
  EXPECT_EQ(presses, 1);
  b.set_enabled(false);
  EXPECT_TRUE(a->state().disabled);
  a->actionInterface()->doAction(press);  // nothing while disabled, as with a click
  EXPECT_EQ(presses, 1);
  b.set_enabled(true);
  b.set_text("上鎖");
  EXPECT_EQ(a->text(QAccessible::Name), "上鎖");
  a->actionInterface()->doAction(press);
  EXPECT_EQ(presses, 2);
}

// The widgets that are not buttons: what they are, what they are called and what they must not
// tell.
TEST_F(KitTest, AccessibleEntryLogDotAndWindow) {
  install_accessibility();
  QLabel label("密碼", &host);
  Entry masked(&host, "", 24, QChar(0x25CF));
  // The masked field has no name of its own; it gets the one of the label whose buddy it is.
  label.setBuddy(&masked);
  masked.setText("secret-pw");
  QAccessibleInterface* e = QAccessible::queryAccessibleInterface(&masked);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->role(), QAccessible::EditableText);
  EXPECT_TRUE(e->state().passwordEdit);
  EXPECT_EQ(e->text(QAccessible::Name), "密碼");
  // The value is what a screen reader speaks, so the password itself must not appear in it.
  EXPECT_FALSE(e->text(QAccessible::Value).contains("secret"));
  Entry plain(&host, "abc");
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(&plain)->state().passwordEdit);

  LogBox log(&host, 5);
  log.write("第一行", "ok");
  QAccessibleInterface* t = QAccessible::queryAccessibleInterface(log.txt);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->role(), QAccessible::EditableText);
  EXPECT_TRUE(t->state().readOnly);
  EXPECT_TRUE(t->state().multiLine);
  ASSERT_NE(t->textInterface(), nullptr);
  EXPECT_TRUE(t->textInterface()->text(0, t->textInterface()->characterCount()).contains("第一行"));

  Dot dot(&host);
  dot.set("up");
  QAccessibleInterface* d = QAccessible::queryAccessibleInterface(&dot);
  EXPECT_EQ(d->role(), QAccessible::Indicator);
  // Without a name of its own the dot is called by its state. Once it is named, the state is still
  // there as its value.
  EXPECT_EQ(d->text(QAccessible::Name), "up");
  dot.setAccessibleName("USB KEY");
  EXPECT_EQ(d->text(QAccessible::Name), "USB KEY");
  EXPECT_EQ(d->text(QAccessible::Value), "up");

  QWidget window;
  window.setWindowTitle("加密資料夾");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&window)->text(QAccessible::Name), "加密資料夾");
}

// A shown, active top-level window, as the keyboard needs it.
void show_active(QWidget& w) {
  w.show();
  // setActiveWindow() sets Qt's own idea of the active window and activateWindow() asks the
  // platform. Without an active window no widget reports hasFocus(), and the focus checks would
  // fail.
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  // A failed ASSERT leaves only this helper; the calling test runs on, so its later focus checks
  // may fail for the same cause.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

TEST_F(KitTest, TabReachesEnabledButtonsInOrderAndKeysPressThem) {
  QDialog dlg;
  auto* layout = new QVBoxLayout(&dlg);
  auto* field = new Entry(&dlg);
  int a_calls = 0, b_calls = 0, c_calls = 0;
  auto* a = new Btn(&dlg, "建立", [&] { ++a_calls; });
  auto* b = new Btn(&dlg, "取消", [&] { ++b_calls; }, {.kind = BtnKind::ghost});
  auto* c = new Btn(&dlg, "停用的", [&] { ++c_calls; }, {.kind = BtnKind::danger});
  c->set_enabled(false);
  // The casts give the list a single element type, which the loop needs to deduce it. The widgets
  // are added in the order they were made, and Qt's default Tab order follows the making, so what
  // is seen and what Tab does agree.
  for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(a),
                     static_cast<QWidget*>(b), static_cast<QWidget*>(c)})
    layout->addWidget(w);
  show_active(dlg);
  field->setFocus();
  ASSERT_TRUE(field->hasFocus());
  // The disabled button is passed over; the chain comes back to the field.
  const QWidget* expect[] = {a, b, field, a};
  for (const QWidget* w : expect) {
    // Sent to whatever has the focus now, so each step continues from the last one. The four steps
    // go once round the chain and one further.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w) << w->metaObject()->className();
  }

  // The two numbers are running totals, not presses of that row. Space, Return and the keypad's
  // Enter press; Space with Control and other keys leave the totals at 3 and 1.
  const struct {
    Btn* target;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int a, b;
  } presses[] = {
      {a, Qt::Key_Space, Qt::NoModifier, 1, 0},      {a, Qt::Key_Return, Qt::NoModifier, 2, 0},
      {a, Qt::Key_Enter, Qt::KeypadModifier, 3, 0},  {b, Qt::Key_Space, Qt::NoModifier, 3, 1},
      {b, Qt::Key_Space, Qt::ControlModifier, 3, 1}, {b, Qt::Key_A, Qt::NoModifier, 3, 1},
  };
  for (const auto& p : presses) {
    p.target->setFocus();
    QTest::keyClick(p.target, p.key, p.mods);
    EXPECT_EQ(a_calls, p.a) << p.key;
    EXPECT_EQ(b_calls, p.b) << p.key;
  }
  // A held key presses once.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
  // The event is built by hand because it must carry the auto-repeat flag, its last argument,
  // which keyClick() does not set.
  QApplication::sendEvent(a, &repeat);
  EXPECT_EQ(a_calls, 3);
  // The keys of a disabled button do nothing, as its clicks.
  c->setFocus();
  // keyClick() delivers to the button itself whether or not it took the focus, so it is the button
  // that has to refuse the key.
  QTest::keyClick(c, Qt::Key_Space);
  EXPECT_EQ(c_calls, 0);
}

// set_dialog_buttons() ties Enter in a field to the default button and Escape to the cancel
// button. Both run the button's own command, so the dialog closes only if that command closes it.
TEST_F(KitTest, DialogEnterPressesTheDefaultAndEscapeCancels) {
  QDialog dlg;
  auto* layout = new QVBoxLayout(&dlg);
  auto* field = new Entry(&dlg);
  int ok = 0, cancel = 0, other = 0;
  auto* btn_ok = new Btn(&dlg, "建立", [&] { ++ok; });
  auto* btn_cancel = new Btn(&dlg, "取消", [&] { ++cancel; }, {.kind = BtnKind::ghost});
  auto* btn_other = new Btn(&dlg, "密碼", [&] { ++other; }, {.kind = BtnKind::ghost});
  for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(btn_ok),
                     static_cast<QWidget*>(btn_cancel), static_cast<QWidget*>(btn_other)})
    layout->addWidget(w);
  set_dialog_buttons(&dlg, btn_ok, btn_cancel);
  EXPECT_TRUE(btn_ok->_default);
  EXPECT_FALSE(btn_cancel->_default);
  show_active(dlg);
  field->setFocus();
  QTest::keyClicks(field, "abc");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(ok, 1);
  QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(ok, 2);
  // A focused button takes Enter itself.
  btn_other->setFocus();
  QTest::keyClick(btn_other, Qt::Key_Return);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(ok, 2);
  // Not while the input is not acceptable: the window keeps the default button disabled.
  btn_ok->set_enabled(false);
  // The focus goes back to the field so that Enter takes the dialog's route again; with the
  // default button disabled nothing happens, and no other button is pressed in its place.
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(ok, 2);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(cancel, 1);
  EXPECT_TRUE(dlg.isVisible());  // the cancel button's command decides

  // Marking another default moves the mark; without a cancel button Escape rejects.
  btn_ok->set_enabled(true);
  // A second call replaces the first entirely: Enter now raises only the new button's count, and
  // by one, and the old cancel button is forgotten, so Escape falls back to rejecting the dialog.
  set_dialog_buttons(&dlg, btn_other);
  EXPECT_FALSE(btn_ok->_default);
  EXPECT_TRUE(btn_other->_default);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(other, 2);
  EXPECT_EQ(ok, 2);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(cancel, 1);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(KitTest, FocusRingShowsOnEveryKind) {
  QWidget win;
  auto* layout = new QVBoxLayout(&win);
  auto* field = new Entry(&win);
  layout->addWidget(field);
  std::vector<Btn*> buttons;
  for (BtnKind kind : {BtnKind::primary, BtnKind::ghost, BtnKind::danger}) {
    buttons.push_back(new Btn(&win, "打開", {}, {.kind = kind}));
    layout->addWidget(buttons.back());
  }
  show_active(win);
  for (Btn* b : buttons) {
    // The field takes the focus first, so the plain picture has no ring and the button before this
    // one has lost its own.
    field->setFocus();
    const QImage plain = b->grab().toImage();
    b->setFocus();
    ASSERT_TRUE(b->hasFocus());
    const QImage ring = b->grab().toImage();
    // The ring runs px(4) inside the edge: on the left side, half-way down.
    const int in = std::max(4, px(4));
    EXPECT_EQ(ring.pixelColor(in, b->_ch / 2), b->focus_color()) << kind_name(b->_kind);
    // The ring's colour must be absent before the focus arrives; otherwise a face of the same
    // colour would pass the check above.
    EXPECT_NE(plain.pixelColor(in, b->_ch / 2), b->focus_color()) << kind_name(b->_kind);
    EXPECT_NE(plain.pixelColor(in, b->_ch / 2), ring.pixelColor(in, b->_ch / 2));
  }
}

// The log has to follow its newest line from the start, although its first line was written before
// it had a size.
TEST_F(KitTest, LogKeepsItsLastLineInViewAsLinesArrive) {
  QWidget win;
  auto* layout = new QVBoxLayout(&win);
  auto* log = new LogBox(&win, 5);
  log->setFixedHeight(log->txt->minimumHeight());  // as the window holds it: five lines
  layout->addWidget(log);
  layout->addStretch(1);
  log->write("早先的一行");  // written before the window shows
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  for (int i = 1; i <= 12; ++i) {
    log->write(QStringLiteral("第 %1 行").arg(i), i % 2 ? "ok" : "");
    QApplication::processEvents();
    const QRect view = log->txt->viewport()->rect();
    // The last written line and the four before it are whole in view.
    const QTextBlock last = log->txt->document()->lastBlock().previous();
    // Each write ends in a line break, so the document's last block is empty and the last written
    // line is the one before it.
    ASSERT_EQ(last.text(), QStringLiteral("第 %1 行").arg(i));
    QTextBlock b = last;
    // After the first round there are only two lines, so the walk back also stops at the start of
    // the document.
    for (int k = 0; k < 5 && b.isValid(); ++k, b = b.previous()) {
      // cursorRect() is in the viewport's coordinates: a top below 0 or a bottom past the view's
      // means the line is cut off.
      const QRect r = log->txt->cursorRect(QTextCursor(b));
      EXPECT_GE(r.top(), 0) << i << " line " << b.text().toStdString();
      EXPECT_LE(r.bottom(), view.bottom()) << i << " line " << b.text().toStdString();
    }
  }
}

// The opposite case to the test above: when all the lines fit, following the newest one must not
// scroll the oldest out.
TEST_F(KitTest, LogWrittenBeforeItShowsIsNotScrolledPastItsFirstLines) {
  // The window writes the earlier lines back while it builds, before the log has its size.
  QWidget win;
  auto* layout = new QVBoxLayout(&win);
  auto* log = new LogBox(&win, 5);
  log->setFixedHeight(log->txt->minimumHeight());
  layout->addWidget(log);
  // As many lines as the log holds.
  const QString lines[] = {"▶ 上鎖「工作文件」", "⚠ 1 個沒鎖成功。", "一般的文字", "第四行",
                           "第五行"};
  for (const QString& l : lines) log->write(l, "dim");
  win.resize(500, 300);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  QApplication::processEvents();
  // Five written lines make six blocks, the last one empty. Scrolling to that empty block would
  // push this first line out of the view.
  const QTextBlock first = log->txt->document()->firstBlock();
  ASSERT_EQ(first.text(), lines[0]);
  EXPECT_GE(log->txt->cursorRect(QTextCursor(first)).top(), 0);
  EXPECT_EQ(log->txt->verticalScrollBar()->value(), 0);
}

// Twenty rows of 80 need 1600 pixels in a window 300 high, so the list must scroll; it may not
// squeeze the rows to fit.
TEST_F(KitTest, ScrollListScrollsRowsOfTheirOwnHeight) {
  QWidget win;
  auto* layout = new QVBoxLayout(&win);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* list = new ScrollList(&win, "保險庫");
  layout->addWidget(list);
  win.resize(400, 300);
  std::vector<Btn*> buttons;
  for (int i = 0; i < 20; ++i) {
    // Made without a parent, since the list takes the row in when it is added.
    auto* row = new QWidget;
    row->setFixedHeight(80);
    auto* rl = new QHBoxLayout(row);
    buttons.push_back(new Btn(row, "打開"));
    rl->addWidget(buttons.back());
    list->add(row);
  }
  show_active(win);
  QApplication::processEvents();
  EXPECT_EQ(list->rows()->count(), 21);  // twenty rows and the room below them
  for (int i = 0; i < 20; ++i) EXPECT_EQ(buttons[i]->parentWidget()->height(), 80) << i;
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->width(), px(12));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(list)->text(QAccessible::Name), "保險庫");
  // The scroll bar in the kit's colours: the handle at the top, the trough below it.
  const QImage img = bar->grab().toImage();
  // The list is at its top, so the handle covers the upper end of the bar and leaves the lower end
  // to the trough.
  EXPECT_EQ(img.pixelColor(bar->width() / 2, 2), QColor(TEXT_FAINT));
  EXPECT_EQ(img.pixelColor(bar->width() / 2, bar->height() - 2), QColor(TROUGH));

  // Tab brings a row's button that lies below into view.
  buttons[0]->setFocus();
  // Seven Tabs go from the first row's button to the eighth's, which starts more than 560 pixels
  // down and so lies outside the view until the list follows the focus.
  for (int i = 1; i < 8; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), buttons[7]);
  EXPECT_GT(bar->value(), 0);
  // Mapped to the viewport, so that this and the next checks prove the button is wholly visible,
  // not just that the bar moved.
  const QPoint at = buttons[7]->mapTo(list->viewport(), QPoint(0, 0));
  EXPECT_GE(at.y(), 0);
  EXPECT_LE(at.y() + buttons[7]->height(), list->viewport()->height());
  // The wheel moves it too; clear() empties it.
  const int before = bar->value();
  // A turn of -240 is two notches of the wheel, towards the end of the list.
  QWheelEvent wheel(QPointF(50, 50), list->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(),
                    QPoint(0, -240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(list->viewport(), &wheel);
  EXPECT_GT(bar->value(), before);
  list->clear();
  // The room below the rows stays after clear(), so that new rows can be added above it.
  EXPECT_EQ(list->rows()->count(), 1);
}

TEST_F(KitTest, AccessibleNamesRolesAndValues) {
  install_accessibility();
  // A button says which vault it acts on while it shows the short caption.
  Btn open(&host, "打開");
  // A name set by hand wins over the caption and outlasts a new caption, unlike on a button
  // without one, whose name follows set_text().
  open.setAccessibleName("打開「相片」");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&open);
  EXPECT_EQ(a->text(QAccessible::Name), "打開「相片」");
  open.set_text("打開");
  EXPECT_EQ(a->text(QAccessible::Name), "打開「相片」");
  EXPECT_EQ(open._text, "打開");
  EXPECT_TRUE(a->state().focusable);
  EXPECT_EQ(a->actionInterface()->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
            (QStringList{"Space", "Return"}));

  const struct {
    Btn* (*make)(QWidget*, std::function<void()>);
    const char *text, *name;
  } zooms[] = {{zoom_in_button, "A+", ZOOM_IN_NAME}, {zoom_out_button, "A-", ZOOM_OUT_NAME}};
  for (const auto& z : zooms) {
    int calls = 0;
    // The button belongs to its parent, so the test does not delete it.
    Btn* b = z.make(&host, [&] { ++calls; });
    EXPECT_EQ(b->_text, z.text);
    EXPECT_EQ(b->_kind, BtnKind::ghost);
    EXPECT_EQ(b->size(), QSize(40, 30));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), z.name);
    QTest::mousePress(b, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
  }

  ProgressBar bar(&host);
  bar.resize(200, 10);
  QAccessibleInterface* p = QAccessible::queryAccessibleInterface(&bar);
  EXPECT_EQ(p->role(), QAccessible::ProgressBar);
  EXPECT_EQ(p->text(QAccessible::Name), PROGRESS_NAME);
  ASSERT_NE(p->valueInterface(), nullptr);
  const struct {
    double in;
    int percent, filled;
  } steps[] = {{0.0, 0, 0}, {0.425, 42, 85}, {1.0, 100, 200}, {7.0, 100, 200}, {-1, 0, 0}};
  // Fractions outside 0 to 1 are cut to the ends: 7.0 reads as 100% and -1 as 0%. At 0.425 the bar
  // fills 0.425 * 200 = 85 pixels, while the percentage 42.5 is given as 42.
  for (const auto& st : steps) {
    bar.set_fraction(st.in);
    EXPECT_EQ(p->valueInterface()->currentValue().toInt(), st.percent) << st.in;
    EXPECT_EQ(p->text(QAccessible::Value), QStringLiteral("%1%").arg(st.percent));
    EXPECT_EQ(bar.filled_width(), st.filled);
  }
  EXPECT_EQ(p->valueInterface()->maximumValue().toInt(), 100);
  EXPECT_EQ(p->valueInterface()->minimumValue().toInt(), 0);
  bar.set_fraction(0.5);
  // Half of 200 is filled, so x = 50 lies in the filled part and x = 150 in the trough.
  EXPECT_EQ(pixel(bar, 50, 5), QColor(GOLD));
  EXPECT_EQ(pixel(bar, 150, 5), QColor(TROUGH));

  LogBox log(&host, 5);
  QAccessibleInterface* l = QAccessible::queryAccessibleInterface(&log);
  EXPECT_EQ(l->role(), QAccessible::Grouping);
  // The group and the text inside it carry the same name, so the log can be told whichever of the
  // two is reached.
  EXPECT_EQ(l->text(QAccessible::Name), LOG_NAME);
  QAccessibleInterface* t = QAccessible::queryAccessibleInterface(log.txt);
  EXPECT_EQ(t->text(QAccessible::Name), LOG_NAME);
  EXPECT_TRUE(t->state().readOnly);
}

TEST_F(KitTest, FocusedEntriesAndCheckBoxesAreOutlined) {
  QWidget win;
  auto* layout = new QVBoxLayout(&win);
  auto* other = new Btn(&win, "別的");
  auto* plain = new Entry(&win, "名稱");
  auto* masked = new Entry(&win, "", 24, QChar(0x25CF));
  auto* box = new QCheckBox("自動上鎖", &win);
  style_check_box(box);
  for (QWidget* w : {static_cast<QWidget*>(other), static_cast<QWidget*>(plain),
                     static_cast<QWidget*>(masked), static_cast<QWidget*>(box)})
    layout->addWidget(w);
  show_active(win);
  for (Entry* e : {plain, masked}) {
    // Taking the focus away first gives the unfocused colour to compare with; the outline is the
    // widget's outermost column, x = 0.
    other->setFocus();
    EXPECT_EQ(pixel(*e, 0, e->height() / 2), QColor(CARD_HI));
    e->setFocus();
    EXPECT_EQ(pixel(*e, 0, e->height() / 2), QColor(GOLD));
  }
  // The square's left edge, half-way down.
  auto edge = [&] {
    const QImage img = box->grab().toImage();
    // Walks in from the left to the first pixel that is not background. Only the left half is
    // searched, since the square stands before the caption.
    for (int x = 0; x < img.width() / 2; ++x) {
      const QColor c = img.pixelColor(x, img.height() / 2);
      if (c != QColor(BG)) return c;
    }
    // An invalid colour when nothing was found; it equals neither expected colour, so the check
    // fails instead of passing by chance.
    return QColor();
  };
  other->setFocus();
  EXPECT_EQ(edge(), QColor(LINE));
  box->setFocus();
  EXPECT_EQ(edge(), QColor(TEXT));
}

// A container becomes a group only when it is marked; a plain widget keeps its usual role.
TEST_F(KitTest, MarkedContainerIsANamedGroup) {
  install_accessibility();
  QFrame card(&host);
  Btn open(&card, "打開");
  set_group(&card, "相片", "已上鎖");
  QAccessibleInterface* g = QAccessible::queryAccessibleInterface(&card);
  EXPECT_EQ(g->role(), QAccessible::Grouping);
  EXPECT_EQ(g->text(QAccessible::Name), "相片");
  EXPECT_EQ(g->text(QAccessible::Description), "已上鎖");
  // Marking the same container again updates it, and the interface fetched before the call shows
  // the new description.
  set_group(&card, "相片", "已打開");
  EXPECT_EQ(g->text(QAccessible::Description), "已打開");
  QWidget plain(&host);
  EXPECT_NE(QAccessible::queryAccessibleInterface(&plain)->role(), QAccessible::Grouping);
}

TEST_F(KitTest, AnnouncementIsANotificationThatDrawsNothing) {
  install_accessibility();
  QWidget win;
  win.resize(200, 100);
  // The window gets a solid background of its own, so anything the announcer painted would stand
  // out in the comparison with the picture taken before.
  win.setAutoFillBackground(true);
  QPalette pal = win.palette();
  pal.setColor(QPalette::Window, QColor(BG));
  win.setPalette(pal);
  auto* inner = new QWidget(&win);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  const QImage before = win.grab().toImage();
  // Called with a widget inside the window, yet the announcer is found under the window: later
  // messages from anywhere in it share the same one.
  announce(inner, "密碼不對。");
  auto* a = win.findChild<QWidget*>("ui_announcer");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->isVisible());
  QAccessibleInterface* n = QAccessible::queryAccessibleInterface(a);
  EXPECT_EQ(n->role(), QAccessible::Notification);
  EXPECT_EQ(n->text(QAccessible::Name), "密碼不對。");
  announce(&win, "已上鎖「相片」");
  EXPECT_EQ(win.findChildren<QWidget*>("ui_announcer").size(), 1);  // one per window
  // Read through the interface of the first message, which shows that the same widget is used
  // again with a new text.
  EXPECT_EQ(n->text(QAccessible::Name), "已上鎖「相片」");
  // The announcer is visible, as it must be for assistive technology, and still the whole picture
  // is unchanged.
  EXPECT_EQ(win.grab().toImage(), before);
  EXPECT_TRUE(a->testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
}  // namespace ui

// The platform has to be chosen before the QApplication is made, which reads it then, and the
// QApplication has to exist before the tests run, since each fixture builds a QWidget. The
// variable is overwritten even if it was set, so the tests need no display.
int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

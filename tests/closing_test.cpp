// Closing the window: a real FKApp offscreen, real vault folders, real lock jobs, the close
// request sent to the real window.
#include <gtest/gtest.h>

#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include "app_fixture.h"
#include "mounts.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

using namespace watch_test;

// Counts the times a timer fired.
class Fired : public QObject {
 public:
  explicit Fired(QObject* timer) { timer->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Timer) ++count;
    return false;
  }
};

// Answers the question after doing what may happen while it is shown.
class AskerDoing : public ScriptedAsker {
 public:
  Answer yes_no_cancel(QWidget* owner, const QString& title, const QString& text) override {
    if (meanwhile) meanwhile();
    return ScriptedAsker::yes_no_cancel(owner, title, text);
  }
  std::function<void()> meanwhile;
};

class ClosingTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  void list(const std::vector<std::string>& folders) {
    Settings s;
    s.vaults = folders;
    s.guard = false;
    s.wipe = false;
    save(s);
  }
  FKApp& make(bool sync = true) {
    FKApp& a = AppTest::make(sync);
    // The log outlives the window in `seen`, line by line as written.
    QTextDocument* doc = a.jobs().log_box()->txt->document();
    QObject::connect(doc, &QTextDocument::contentsChanged, doc, [this, doc] {
      seen = doc->toPlainText().split('\n', Qt::SkipEmptyParts);
    });
    return a;
  }
  // The program has ended: the window is gone once pending deletions ran.
  bool ended() {
    settle();
    return !root_alive;
  }
  QStringList seen;
  static QString question_for(const std::vector<std::string>& open) {
    QString text = "這些加密資料夾現在是打開的（裡面是一般檔案）：\n\n";
    for (const auto& p : open) text += QString::fromStdString(p) + "\n";
    return text + "\n要先全部上鎖再關嗎？";
  }
  // No job runs, and the folders its end read again are drawn.
  void wait_idle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->is_busy(); }, 60000));
    settle_work();
  }
};

// The answers to the question, with two open vaults, a partial one, an empty one and a locked
// one: what is asked, what is locked, whether the program ends.
TEST_F(ClosingTest, TheQuestionAndItsAnswers) {
  const struct {
    const char* what;
    std::optional<Answer> answer;  // none: the question is dismissed
    bool ends;
    const char* locked;  // the states of the open, the second open and the partial folder after
  } table[] = {
      {"dismissed", std::nullopt, false, "open open partial"},
      {"cancel", Answer::cancel, false, "open open partial"},
      {"no", Answer::no, true, "open open partial"},
      {"yes", Answer::yes, true, "locked locked locked"},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.what);
    TempDir here;
    const std::string one = (here / "一").string(), two = (here / "二").string(),
                      part = (here / "半").string(), empty = (here / "空").string(),
                      shut = (here / "鎖").string();
    vault_with(one, {{"a.txt", "alpha"}});
    vault_with(two, {{"b.txt", "beta"}, {"sub/c.txt", "gamma"}});
    NewVault np = vault_with(part, {{"p.txt", "part"}});
    core_lock(part, np.v);
    test::write_file(fs::path(part) / "later.txt", "written later");
    vault_with(empty, {});
    NewVault ns = vault_with(shut, {{"s.txt", "shut"}});
    core_lock(shut, ns.v);
    list({one, empty, two, shut, part});
    ask->shown.clear();
    ask->answers.clear();
    if (t.answer) ask->answers.push_back(*t.answer);
    FKApp& a = make();
    a.key_cache().remember(std::string("cached"), SecretBytes(std::string(32, 'k')));

    root->close();
    settle_work();  // the folders are read before the question
    ASSERT_EQ(ask->shown.size(), 1u);
    EXPECT_EQ(ask->shown[0].kind, "yes_no_cancel");
    EXPECT_EQ(ask->shown[0].title, "還有打開的資料夾");
    EXPECT_EQ(ask->shown[0].text, question_for({one, two, part}));
    const std::string states = state(one) + " " + state(two) + " " + state(part);
    EXPECT_EQ(states, t.locked);
    EXPECT_EQ(state(empty), "empty");
    EXPECT_EQ(state(shut), "locked");
    EXPECT_EQ(ended(), t.ends);
    EXPECT_EQ(a.key_cache().empty(), t.ends);
    if (t.answer == Answer::yes) {
      QStringList starts;
      for (const QString& l : seen)
        if (l.startsWith("▶") || l.startsWith("✅")) starts << l;
      EXPECT_EQ(starts,
                QStringList({"▶ 上鎖「一」", "✅ 已上鎖「一」：1 個檔案（5 B）、0 個資料夾",
                             "▶ 上鎖「二」", "✅ 已上鎖「二」：2 個檔案（9 B）、1 個資料夾",
                             "▶ 上鎖「半」", "✅ 已上鎖「半」：1 個檔案（13 B）、0 個資料夾"}));
    }
    app.reset();
    if (!root_alive) (void)root.release();
    root.reset();
  }
}

// Nothing open: the program ends at once, without a question. Afterwards no timer fires, the
// private keys of the run are gone, and the session's end is agreed to.
TEST_F(ClosingTest, NothingOpenEndsAtOnceAndNothingRunsAfter) {
  const std::string v = at("v");
  NewVault nv = vault_with(v, {{"a.txt", "alpha"}});
  core_lock(v, nv.v);
  list({v});
  FKApp& a = make(false);
  ASSERT_TRUE(press(v, "打開"));
  fill(0, PW);
  submit();
  wait_idle();
  ASSERT_EQ(state(v), "open");
  // Locked behind the window's back: the key proven by the dialog stays cached.
  core_lock(v, nv.v);
  a.vault_list().refresh();
  settle_work();
  ASSERT_EQ(a.key_cache().has(nv.v.id()), 1u);
  ASSERT_TRUE(a.key_watch().timer()->isActive());
  Fired scanned(a.key_watch().timer());
  a.key_watch().queue(KeyWatch::Action::open, v);

  EXPECT_TRUE(
      a.closing().end_session());  // the session's end goes the same way as the close button
  EXPECT_TRUE(ask->shown.empty());
  EXPECT_TRUE(a.key_cache().empty());
  EXPECT_TRUE(a.key_watch().pending().empty());
  EXPECT_TRUE(ended());
  QTest::qWait(2500);
  EXPECT_EQ(scanned.count, 0);
  EXPECT_FALSE(a.key_watch().timer()->isActive());
  EXPECT_EQ(state(v), "locked");
}

// The chain: a second close request while the first lock runs is refused; the stop button ends
// only the first folder's lock, the second is locked, and then the program ends.
TEST_F(ClosingTest, StoppedFirstLockAndACloseRequestDuringTheChain) {
  const std::string big = at("大"), small = at("小");
  vault_with(big, {});
  three_batch_sized_files(big);
  vault_with(small, {{"s.txt", "small"}});
  list({big, small});
  ask->answers = {Answer::yes};
  FKApp& a = make(false);
  Pause pause("entry-in-place");
  root->close();
  ASSERT_TRUE(pause.wait_reached());
  ASSERT_TRUE(a.is_busy());
  const qsizetype from = log_lines().size();
  root->close();
  EXPECT_EQ(log_lines(from), QStringList({"正在加密／解密，請等它做完（或按「停止」）再關。"}));
  EXPECT_EQ(ask->shown.size(), 1u);
  a.jobs().stop_button()->_on_click();
  pause.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended(); }, 60000)) << seen.join('\n').toStdString();
  EXPECT_EQ(state(big), "partial");
  EXPECT_EQ(state(small), "locked");
  // Ended from the last lock's done handler, inside a drain: nothing is shown after it.
  const QStringList at_end = seen;
  QTest::qWait(300);
  EXPECT_EQ(seen, at_end);
  QStringList starts;
  for (const QString& l : seen)
    if (l.startsWith("▶")) starts << l;
  EXPECT_EQ(starts, QStringList({"▶ 上鎖「大」", "▶ 上鎖「小」"}));
}

// A lock of the chain that does not start (the free-space check refuses): its warning, no
// folder locked, the program keeps running with its buttons enabled.
TEST_F(ClosingTest, RefusedLockEndsTheChainWithTheProgramOpen) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string small_fs = at("small");
  const test::SmallTmpfs small(small_fs, "32m");
  ASSERT_TRUE(small.mounted());
  const std::string first = small_fs + "/小", second = at("二");
  vault_with(first, {{"a.txt", "alpha"}});
  vault_with(second, {{"b.txt", "beta"}});
  list({first, second});
  ask->answers = {Answer::yes};
  FKApp& a = make();
  root->close();
  settle_work();
  ASSERT_EQ(ask->shown.size(), 2u);
  EXPECT_EQ(ask->shown[1].kind, "warning");
  EXPECT_EQ(ask->shown[1].title, "空間不夠");
  EXPECT_EQ(state(first), "open");
  EXPECT_EQ(state(second), "open");
  EXPECT_FALSE(ended());
  EXPECT_FALSE(a.is_busy());
  EXPECT_TRUE(a.new_button()->_enabled);
  EXPECT_TRUE(press(second, "上鎖"));  // still usable
  EXPECT_EQ(state(second), "locked");
  EXPECT_FALSE(ended());
}

// While the question is shown the timers go on: a key plugged meanwhile starts its automatic
// open. Whatever the answer, the program must not end under that job: the close is refused.
TEST_F(ClosingTest, JobStartedWhileTheQuestionIsShown) {
  const std::string open = at("開"), shut = at("鎖"), usb = at("USB");
  vault_with(open, {{"a.txt", "alpha"}});
  NewVault ns = vault_with(shut, {{"s.txt", "shut"}});
  fs::create_directories(usb);
  bind_new_key(usb, "甲", shut, ns);
  core_lock(shut, ns.v);
  Settings s;
  s.vaults = {open, shut};
  s.guard = s.wipe = false;
  s.auto_open_key = true;
  save(s);
  auto asker = std::make_shared<AskerDoing>();
  ask = asker;
  ops->roots = {};
  FKApp& a = make(false);
  asker->meanwhile = [&] {
    ops->roots = {usb};
    a.key_watch().scan_now();
  };
  for (Answer answer : {Answer::no, Answer::yes}) {
    asker->answers = {answer};
    const qsizetype from = log_lines().size();
    root->close();
    settle_work();
    EXPECT_EQ(log_lines(from).back(), "正在加密／解密，請等它做完（或按「停止」）再關。");
    wait_idle();
    EXPECT_FALSE(ended());
    EXPECT_EQ(state(open), "open");
    if (answer == Answer::no) {
      EXPECT_EQ(state(shut), "open");  // the job that ran meanwhile
      core_lock(shut, ns.v);
      ops->roots = {};
      a.key_watch().scan_now();
    }
  }
}

}  // namespace
}  // namespace fk::app

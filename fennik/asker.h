// Message boxes and questions of the window, through one seam: the real one shows Qt's boxes
// owned by the window; ScriptedAsker gives preset answers and keeps what was shown, for the
// self-check and the tests.
//
// Threads: GUI thread only; a box of the real one is modal and runs an event loop of its own
// until it is answered, so the window goes on repainting and its timers fire meanwhile.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

class QWidget;

namespace fk::app {

enum class Answer { yes, no, cancel };

class Asker {
 public:
  virtual ~Asker() = default;
  virtual void info(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* owner, const QString& title, const QString& text) = 0;
  // yes or no; closing the box counts as no.
  virtual Answer yes_no(QWidget* owner, const QString& title, const QString& text) = 0;
  // yes, no or cancel; closing the box counts as cancel.
  virtual Answer yes_no_cancel(QWidget* owner, const QString& title, const QString& text) = 0;
  // A question whose two answers say what they do: `yes` is the default button (Enter), `no`
  // the other, and "取消" (also Escape and closing the box) gives cancel.
  virtual Answer choose(QWidget* owner, const QString& title, const QString& text,
                        const QString& yes, const QString& no) = 0;
};

class QtAsker : public Asker {
 public:
  void info(QWidget* owner, const QString& title, const QString& text) override;
  void warning(QWidget* owner, const QString& title, const QString& text) override;
  void error(QWidget* owner, const QString& title, const QString& text) override;
  Answer yes_no(QWidget* owner, const QString& title, const QString& text) override;
  Answer yes_no_cancel(QWidget* owner, const QString& title, const QString& text) override;
  Answer choose(QWidget* owner, const QString& title, const QString& text, const QString& yes,
                const QString& no) override;
};

class ScriptedAsker : public Asker {
 public:
  struct Shown {
    QString kind;  // "info", "warning", "error", "yes_no", "yes_no_cancel", "choose"
    QString title;
    QString text;
    QStringList buttons;  // choose: the captions of yes and no
  };
  void info(QWidget* owner, const QString& title, const QString& text) override;
  void warning(QWidget* owner, const QString& title, const QString& text) override;
  void error(QWidget* owner, const QString& title, const QString& text) override;
  Answer yes_no(QWidget* owner, const QString& title, const QString& text) override;
  Answer yes_no_cancel(QWidget* owner, const QString& title, const QString& text) override;
  Answer choose(QWidget* owner, const QString& title, const QString& text, const QString& yes,
                const QString& no) override;

  std::deque<Answer> answers;  // taken in order; when none is left, a question is dismissed
  std::vector<Shown> shown;

 private:
  Answer next(Answer dismissed);
};

}  // namespace fk::app

// How the window reaches what lies outside it: the folder picker, the file manager, drives
// and key files. The self-check and the tests put FakeOps in the place of RealOps.
//
// Threads: ask_dir and open_folder on the GUI thread only; key_files and drives on any thread
// (the window calls them on its worker: they take as long as the slowest drive answers).
#pragma once

#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "fk_core/keys.h"

class QFileDialog;
class QWidget;

namespace fk::app {

using Roots = std::optional<std::vector<std::string>>;

class Ops {
 public:
  virtual ~Ops() = default;
  // The chosen folder, or "" when the user cancelled.
  virtual std::string ask_dir(QWidget* parent, const std::string& title) = 0;
  // Shows the folder in the file manager. OsError when that cannot start.
  virtual void open_folder(const std::string& path) = 0;
  // Plugged keys on the given drives (all drives when none are given).
  virtual std::vector<PluggedKey> key_files(const Roots& roots = std::nullopt) = 0;
  virtual std::vector<std::string> drives() = 0;
};

// The system's own: Qt's folder picker owned by the window, the desktop's file manager, the
// core's drives and key files.
// Gives Qt's own folder picker the room its columns need (no change to a desktop's own picker).
// GUI thread.
void fit_folder_picker(QFileDialog& dlg);

class RealOps : public Ops {
 public:
  std::string ask_dir(QWidget* parent, const std::string& title) override;
  void open_folder(const std::string& path) override;
  std::vector<PluggedKey> key_files(const Roots& roots = std::nullopt) override;
  std::vector<std::string> drives() override;
};

// Answers the folder picker with a preset folder, records the folders it was asked to show,
// and looks for drives and key files only under fixed folder roots.
class FakeOps : public Ops {
 public:
  explicit FakeOps(std::string preset = {}, std::vector<std::string> fixed_roots = {})
      : dir(std::move(preset)), roots(std::move(fixed_roots)) {}
  std::string ask_dir(QWidget* parent, const std::string& title) override;
  void open_folder(const std::string& path) override;
  std::vector<PluggedKey> key_files(const Roots& given = std::nullopt) override;
  std::vector<std::string> drives() override;

  // The only "drives": set on the GUI thread while the worker may be reading them.
  class Drives {
   public:
    explicit Drives(std::vector<std::string> v) : v_(std::move(v)) {}
    Drives& operator=(std::vector<std::string> v) {
      std::lock_guard lock(mu_);
      v_ = std::move(v);
      return *this;
    }
    std::vector<std::string> get() const {
      std::lock_guard lock(mu_);
      return v_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> v_;
  };

  std::string dir;  // the answer of ask_dir
  Drives roots;
  std::vector<std::string> asked;  // titles of the folder pickers asked for
  std::vector<std::string> opened;
};

}  // namespace fk::app

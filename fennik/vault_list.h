// VaultList: the window's part that lists the vault folders and shows them as cards. It keeps
// what was last read of each folder; the reads run on the window's worker, one per folder, so
// that a folder whose drive does not answer holds up no other, and come back as queued calls.
// The deletion guard that the options ask of the listed locked folders is changed there too.
//
// Threads: construct, destroy and every member on the GUI thread only; the reads and guard
// changes run on the worker and use only what they captured by value. Lifetime: the worker,
// the settings record, the asker's holder, the job part and whatever the hooks use outlive the
// part; the part outlives the worker's deliveries to it (the worker drops them once `ctx` goes).
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "fk_core/settings.h"
#include "fk_core/vault_seen.h"
#include "fk_core/vault.h"

class QWidget;

namespace ui {
class ScrollList;
}

namespace fk::app {

class Asker;
class Jobs;
class Worker;

// What a card says of its folder: the folder's state as last read (fk::FolderState), and
// before its first read comes back, `reading`.
enum class CardState { reading, missing, partial, locked, open, empty };
// The card's state for a folder read as `s`.
CardState card_state(FolderState s);
// Its name, for the card's "state" property and the checks that read it: "reading", else the
// name state_name() gives the folder's state.
const char* card_state_name(CardState s);
// Plain files in it ("open" or "partial"): what nothing locks once it is off the list.
inline bool holds_plain(CardState s) { return s == CardState::open || s == CardState::partial; }
// Entries in it ("locked" or "partial"): what an open or a check reads.
inline bool holds_entries(CardState s) { return s == CardState::locked || s == CardState::partial; }

// `text` is the state's Chinese source; the card shows it translated (state_text()).
struct StateText {
  QString text;
  const char* color;  // palette name
};
// What the card says of a state, and in which colour.
StateText state_look(CardState s);
// The text of a state as the card shows it, in the language in force.
QString state_text(const StateText& s);

// What the list shows of one folder: its vault record (none when it cannot be read, and then
// the state is `missing`), its state and, when locked, whether it is guarded against
// deletion. Where the wipe's zeros cannot reach the old blocks of its files
// (a copy-on-write file system, a solid-state disk, snapshots), why (wipe_reach_reasons);
// "" where they can, or when the record cannot be read.
struct FolderInfo {
  std::optional<VaultRecord> v;
  CardState state = CardState::reading;
  bool guarded = false;
  // Signs that a sync is still bringing the folder over (shown on the card, asked about
  // before an open or a lock starts).
  SyncSigns sync;
  // What the vault file says of changes made here that another device's save replaced, and
  // its conflict copies (read_folder keeps the file as seen: each replaced change comes once).
  VaultNews news;
  // What overwriting cannot reach there, in words; "" where it can.
  std::string wipe_why;
  bool operator==(const FolderInfo&) const = default;
};
// What a card shows of a read-only view of its folder (browse.h).
enum class ViewState { none, starting, viewing };

// Any thread, never the GUI thread: reads the folder's vault file and its state, which takes as
// long as the folder's drive does (a hung stick: until it answers), and what overwriting can
// reach there (read once per folder and file system in a run). Never throws.
FolderInfo read_folder(const std::string& path);


class VaultList {
 public:
  // What the rest of the window gives the list; each is called on the GUI thread.
  struct Hooks {
    // The folder's card buttons.
    std::function<void(const std::string& path)> open, explore, settings;
    // Locks the folder; `then` (when given) runs after the lock has reported, whatever its
    // outcome, and never when the lock did not start.
    std::function<void(const std::string& path, std::function<void()> then)> lock;
    // The usable plugged keys, for the cards' badges.
    std::function<const std::vector<PluggedKey>&()> keys;
    // Writes the settings record; says so in the log when it cannot.
    std::function<void()> save;
    // After each drawing of the cards (the window's keyboard order).
    std::function<void()> drawn;
    // The window's last resort, for the callers of read_all_then.
    std::function<void(const std::function<void()>&)> safely;
    // True once the program has ended: no more reads.
    std::function<bool()> gone;
    // The card's "瀏覽" and "結束瀏覽", and what it shows of the folder's view.
    std::function<void(const std::string& path)> browse, unbrowse;
    std::function<ViewState(const std::string& path)> view_state;
  };
  // `ctx` receives the worker's deliveries; `root` is the window (the focus, the boxes' owner).
  // `ask` is the window's holder of its message boxes, read at each use.
  VaultList(QObject* ctx, QWidget* root, Worker& work, Jobs& jobs, Settings& s,
            const std::shared_ptr<Asker>& ask, Hooks hooks);
  VaultList(const VaultList&) = delete;
  VaultList& operator=(const VaultList&) = delete;

  // The folders the settings record lists, each once: the list from now on.
  void load();
  // The listed folders, in list order.
  const std::vector<std::string>& vaults() const { return vaults_; }
  // What was last read of the listed folders, with the number of the read it came from; a
  // folder absent has not been read yet.
  const std::map<std::string, std::pair<FolderInfo, uint64_t>>& states() const;

  // The scrolling list of cards, made anew with each body of the window, a child of `parent`.
  ui::ScrollList* make(QWidget* parent, const QString& name);
  ui::ScrollList* scroll_list() const;
  QWidget* cards_box() const;

  // Draws the cards from what was last read of each folder; a folder not read yet shows
  // `reading` and is read on the worker, its card drawn again when the read comes back.
  void render();
  // Reads the listed folders (those given, else all) again on the worker; a card is drawn again
  // when its read brings a change. A folder whose read is still under way is read once more
  // after it, so that what arrives last is what the folder holds now.
  void refresh(const std::vector<std::string>& paths = {});
  // Reads every listed folder anew on the worker, takes the results in and then runs `then`;
  // after it open_folders() answers from what was just read. At once when nothing is listed;
  // never when a read does not come back.
  void read_all_then(std::function<void()> then);
  // What reads elsewhere brought back (a key scan's, numbered by next_read()), drawn again
  // where something changed. A read older than the one the card shows is dropped.
  void take_states(const std::map<std::string, FolderInfo>& read, uint64_t seq);
  // The number for a read of folders about to start elsewhere.
  uint64_t next_read() { return ++read_seq_; }
  // The listed folders that held plain files ("open" or "partial") when last read, and those
  // not read yet (they may), in list order; no reading. read_all_then first for what they hold
  // now.
  std::vector<std::string> open_folders() const;

  // Lists the folder (made absolute); false when it was listed already. Logs it unless `quiet`.
  bool add_path(const std::string& path, bool quiet = false);
  // Takes the folder off the list, after asking when `confirm`; nothing on disk changes. A
  // folder last read with plain files in it ("open", "partial") is offered to be locked first,
  // as nothing locks it once it is off the list: lock then take off (the default), take off and
  // leave it open (said in the log), or nothing.
  void forget(const std::string& path, bool confirm = true);

  // Brings the guard of every listed folder last read as locked in line with the option, each
  // on the worker; what each came to is logged (when `log`) and shown on its card as it comes
  // back.
  void apply_guard_all(bool log = false);

 private:
  void read_back(const std::string& path, uint64_t seq);
  // Takes the reads in; true when one changed what a card shows.
  bool take(const std::map<std::string, FolderInfo>& read, uint64_t seq);
  // Draws the cards in a moment, once for all the reads that come back meanwhile.
  void render_soon();
  // Takes the folder off the list and writes the settings; no question.
  void drop(const std::string& path);
  // forget() of a folder with plain files in it.
  void forget_open(const std::string& path);
  // After the lock that forget_open() asked for: the folder is read again and taken off the
  // list only when it is now locked through and through.
  void drop_if_locked(const std::string& path);
  // Says what a read found of another device's save (see FolderInfo::news) and, for a change
  // made here that it replaced, offers the vault's settings to make it again.
  void tell_news(const std::string& path, const VaultNews& news);
  void guard_folder(const std::string& path, bool logging);
  QWidget* card(const std::string& path);
  void restore_focus();

  QObject* ctx_;
  QPointer<QWidget> root_;
  Worker& work_;
  Jobs& jobs_;
  Settings& s_;
  const std::shared_ptr<Asker>& ask_;
  Hooks hooks_;
  std::vector<std::string> vaults_;
  std::map<std::string, std::pair<FolderInfo, uint64_t>> states_;
  QPointer<ui::ScrollList> list_;
  QPointer<QWidget> list_box_;
  uint64_t read_seq_ = 0;                   // reads of folders started so far
  bool render_due_ = false;                 // render_soon() asked, render() not run since
  std::set<std::string> reading_, reread_;  // folders being read, and to be read once more
  // The callers of read_all_then: the reads numbered above `after` they wait for, by folder.
  struct ReadWait {
    uint64_t after;
    std::set<std::string> left;
    std::function<void()> then;
  };
  std::vector<ReadWait> waiting_;
  // The folders whose guard is being changed on the worker; a value when another change was
  // asked for meanwhile (whether it logs), made once the one under way is back.
  std::map<std::string, std::optional<bool>> guarding_;
  // A card button that had the keyboard when render() threw its card away: the folder and the
  // button's accessible name (or its "slot" property, for buttons that take turns in one place). The new card's button of that name (else its first one) takes
  // the focus back as soon as it is enabled, so a keyboard user is not sent elsewhere.
  std::optional<std::pair<std::string, QString>> refocus_;
  // The conflict copies of vault files said in this run (folder, name): each is said once.
  std::set<std::pair<std::string, std::string>> told_copies_;
};

}  // namespace fk::app

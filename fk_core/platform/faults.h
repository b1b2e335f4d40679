// Faults on purpose, for tests: a plan that watches every call of this layer that changes what
// is on disk, fails chosen calls, and cuts the power.
//
// A killed process loses nothing the system already holds, so killing it cannot show whether
// the program forces the right things to disk in the right order. A plan can: it records what
// has been forced (a file's data by syncing that file, a name by syncing its directory after
// the name changed) and, when the power is cut, it undoes everything else the way a machine
// that lost power would find its disk: files cut back to what was last forced (or gone when
// their creation was never forced), renames not forced undone, deletions not forced undone.
//
// Without a plan every call pays one pointer test. A plan is process-wide: install one at a
// time, from a test, and let it go before the next (RAII). While a plan is installed, forcing
// to disk is only recorded: the system is not asked, since the power never really goes.
//
// Not modelled: the metadata of directories (times, permissions) counts as forced at once,
// hard links of one file are brought back as separate files, and the deletion guard's
// extended attributes are outside the plan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fk::platform {

// The kinds of calls a plan tells apart.
enum class Call {
  create,      // a new file or directory (or an existing file truncated by creating it)
  write,       // data or size of an open file
  sync_file,   // forcing a file's data (and perhaps its metadata) to disk
  sync_dir,    // forcing a directory's names to disk
  sync_fs,     // forcing everything of a file system to disk: every file's data, every name
  rename,      // moving a name
  remove,      // deleting a file or an empty directory
  set_times,   // access and modification times
  set_access,  // permissions, the read-only attribute, the owner
};
inline constexpr Call ALL_CALLS[] = {Call::create,   Call::write,     Call::sync_file,
                                     Call::sync_dir, Call::sync_fs,   Call::rename,
                                     Call::remove,   Call::set_times, Call::set_access};
const char* call_name(Call kind);

// Thrown out of an operation when the simulated power goes, and by every call after that until
// the power comes back. Not a std::exception, so that nothing on the way out mistakes it for a
// failure of one item and carries on.
struct PowerCut {};

namespace fault_hooks {
struct PlanState;
}

// Whether a plan is installed: work that would spread calls over threads keeps them on one
// then, in one order, so that a plan's cuts and failures land where a test puts them.
bool fault_plan_installed();

class FaultPlan {
 public:
  // Installs the plan; std::logic_error when another one is installed.
  FaultPlan();
  ~FaultPlan();
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // Calls seen since the plan was installed or the power last came back, all kinds or one.
  uint64_t calls() const;
  uint64_t calls(Call kind) const;
  // Each of those calls as "<kind> <path>", in order.
  std::vector<std::string> call_log() const;

  // The nth call of `kind` from now (1 = the next) does not happen and fails with `error`.
  // A call whose failures the layer ignores (the read-only attribute) just does nothing.
  void fail(Call kind, uint64_t nth, std::errc error);

  // The power goes at the kth call counted by calls() (k > calls()): that call does not happen
  // and throws PowerCut, and so does every later call until power_on().
  void cut_at(uint64_t k);
  // Cuts the power now, between two calls (after an operation returned, say).
  void cut_now();
  bool power_off() const;
  // What a machine finds when it starts again: everything not forced before the cut is undone,
  // except the names of the directories for which `written_back` answers true (given their
  // paths as the program knew them): the system wrote those out on its own before the power
  // went, as it does in its own order. With `data_back`, the data (and times and permissions)
  // of every file was written out on its own too, whatever was forced: a file then keeps what
  // was last written to it, wherever its name ends up. Afterwards everything on disk counts as
  // forced, the counts start again from 0, and planned failures, cuts and skips are dropped.
  // Also fine without a cut: the power goes and comes back.
  void power_on(const std::function<bool(const std::string& dir)>& written_back = {},
                bool data_back = false);

  // As if everything had been forced just now: nothing is left to undo, the counts start again
  // from 0, and planned failures, cuts and skips are dropped.
  void settle();

  // The nth forced write from now (file or directory, counted together) forces nothing: the
  // plan's way of showing what a missing sync would cost.
  void skip_sync(uint64_t nth);
  // Every forced write since the plan was installed or the power last came back, in order:
  // "data <path>", "all <path>" (a file's data and metadata), "dir <path>" or "fs <path>" (the
  // whole file system); a skipped one
  // ends in " (skipped)".
  std::vector<std::string> syncs() const;
  // Files deleted while they held data never forced: a wipe whose zeros never reached the disk.
  std::vector<std::string> deleted_unforced() const;

  // Called by the program at named moments (see checkpoint()).
  void on_checkpoint(std::function<void(const char* where)> fn);
  // The machine id and the kernel command line are read from these files instead.
  void set_machine_id_file(std::string path);
  void set_kernel_cmdline_file(std::string path);

 private:
  std::unique_ptr<fault_hooks::PlanState> s_;
};

// Marks a moment where a process that dies must still lose nothing; a plan's checkpoint
// function, if any, is called with `where`.
void checkpoint(const char* where);

}  // namespace fk::platform

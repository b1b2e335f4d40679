// What the Linux implementation of the layer tells an installed fault plan, call by call.
// Internal to fk_core/platform.
//
// Each hook that starts with a Call counts it, and may throw PowerCut (the power is off, or
// goes now) or OsError (a failure planned for this call) before the call happens. The after_*
// hooks record what a call did once it succeeded. Directories are named by a descriptor and
// the path the caller knows them by; files by their descriptor.
#pragma once

#include <atomic>
#include <string>

#include "fk_core/platform/faults.h"

namespace fk::platform::fault_hooks {

struct PlanState;
extern std::atomic<PlanState*> g_active;

inline PlanState* active() { return g_active.load(std::memory_order_acquire); }

// Data or size of the open file `fd` is about to change.
void before_write(PlanState* s, int fd, const std::string& path);
// Forcing `fd` to disk (`all`: metadata too). Under a plan the system is never asked: the plan
// records what is forced.
void sync_file(PlanState* s, int fd, const std::string& path, bool all);
// Times or permissions of the open file or directory `fd`. Returns false when the change is to
// be left out (a planned failure of a call whose failures are ignored).
bool before_times(PlanState* s, int fd, const std::string& path);
bool before_access(PlanState* s, int fd, const std::string& path, bool failures_ignored);

// Creating `name` in the directory `dirfd` (a file, or a directory when `dir`).
void before_create(PlanState* s, int dirfd, const std::string& dir_path, const std::string& name);
void after_create(PlanState* s, int dirfd, const std::string& dir_path, const std::string& name,
                  bool dir);
// Renaming `from` to `to`, both in the directory `dirfd`.
void before_rename(PlanState* s, int dirfd, const std::string& dir_path, const std::string& from,
                   const std::string& to);
void after_rename(PlanState* s);
// Removing `name` (a directory when `dir`) from the directory `dirfd`.
void before_remove(PlanState* s, int dirfd, const std::string& dir_path, const std::string& name,
                   bool dir);
void after_remove(PlanState* s);
// Forcing the names of the directory `dirfd` to disk.
void sync_dir(PlanState* s, int dirfd, const std::string& dir_path);
// Forcing the whole file system of `fd` to disk. The plan models one file system: everything it
// watches is forced.
void sync_fs(PlanState* s, int fd, const std::string& path);

// Test files that replace system files; empty when none is set.
std::string machine_id_file();
std::string kernel_cmdline_file();

}  // namespace fk::platform::fault_hooks

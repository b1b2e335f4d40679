// Making a batch of written files durable with few forced writes.
//
// Forcing each small file on its own costs a journal commit each (about 0.5 ms here). Where the
// file system's own flush reaches the device, one syncfs() makes a whole batch durable for the
// price of one commit; elsewhere each file is forced, several at once from a few threads, so
// that the file system can commit them together.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/platform/platform.h"

namespace fk {

class BatchForcer {
 public:
  enum class Way { whole_fs, each_file };

  // `dir`: a directory on the file system the files are on (kept by reference: it must outlive
  // this object).
  explicit BatchForcer(const platform::Dir& dir);

  Way way() const { return way_; }

  // A file written in full whose data (with `all`, its times and permissions too) must last
  // once force() returns. Whole-file-system forcing needs no descriptor: the file is closed at
  // once; otherwise it stays open until then, or is forced at once with the others kept open
  // when there are many. `tag` names it in failures.
  void add(platform::File file, size_t tag, bool all);

  // Forces every file added since the last call. Returns the tags of the files that may not
  // have reached the disk, each with the reason text; when the whole file system was forced, a
  // failure concerns every file (syncfs reports any write-back error of the file system since
  // `dir` was opened, from Linux 5.8 on, without saying whose).
  std::vector<std::pair<size_t, std::string>> force();

  // Forces the names changed in the directories of the file system at once (one syncfs) when
  // that is how this file system is forced; false when each directory must be forced instead.
  bool force_names();

  // Tests choose the way instead of the file system (nullopt: back to the file system's).
  static void choose_way_for_tests(std::optional<Way> way);

 private:
  std::vector<std::pair<size_t, std::string>> force_each();

  struct Added {
    platform::File file;
    size_t tag;
    bool all;
  };
  const platform::Dir& dir_;
  Way way_;
  std::vector<size_t> closed_;  // whole_fs: the tags waiting for the next force
  std::vector<Added> open_;     // each_file: the files themselves
  std::vector<std::pair<size_t, std::string>> early_;  // failures of files forced early
};

}  // namespace fk

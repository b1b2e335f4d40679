// state and check: what the folder is, and whether every entry still reads back.
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fennik/cli/commands.h"
#include "fennik/cli/terminal.h"
#include "fennik/cli/unlock.h"
#include "fk_core/beside.h"
#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/guard.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::cli {

namespace pf = platform;

int cmd_state(const Args& a) {
  std::printf("%s\n%s\n", state(a.folder).c_str(),
              is_guarded(a.folder) ? "guarded" : "not guarded");
  return DONE;
}

// Entries checked at once: on a disk, with nothing cached, an entry's reads wait far longer than
// its checking takes, and the disk serves many reads at once much as fast as one.
constexpr size_t CHECK_THREADS = 8;

int cmd_check(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  auto priv = unlock(a, *v);
  if (!priv) return VAULT_PROBLEM;
  const auto entries = locked_entries(a.folder);
  std::vector<uint64_t> sizes(entries.size());
  in_parallel(entries.size(), CHECK_THREADS, [&](size_t i) { sizes[i] = file_size(entries[i]); });
  uint64_t total = 0, done = 0;
  for (const uint64_t n : sizes) total += n;
  ProgressBar bar;
  const VaultKeys keys(*v, *priv);  // the private key imported once for all entries
  // Each entry's outcome in its own place, told in the entries' order once all are checked.
  std::vector<std::optional<std::string>> failed(entries.size());
  // The bar, `done` and the spare scratches (one for each thread at most) under one lock.
  std::mutex mu;
  std::vector<std::unique_ptr<Scratch>> spare;
  in_parallel(entries.size(), CHECK_THREADS, [&](size_t i) {
    if (g_stop) return;
    std::unique_ptr<Scratch> scratch;
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        scratch = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!scratch) scratch = std::make_unique<Scratch>();
    const std::string& path = entries[i];
    try {
      verify_entry(
          keys, path,
          [&](uint64_t n) {
            std::lock_guard lock(mu);
            bar(done += n, total);
          },
          [] { return g_stop.load(); }, scratch.get());
    } catch (const Interrupted&) {
    } catch (const VaultError& e) {
      failed[i] = fill(translate("folders", "✘ %1：%2"), {pf::file_name(path), e.what()});
    } catch (const std::exception& e) {
      failed[i] = fill(translate("folders", "✘ %1：%2"), {pf::file_name(path), item_reason(e)});
    }
    std::lock_guard lock(mu);
    spare.push_back(std::move(scratch));
  });
  size_t bad = 0;
  for (const auto& f : failed)
    if (f) {
      ++bad;
      log_line(*f, LogTag::err);
    }
  if (g_stop) {
    log_line(translate("cli", "已停止。"), LogTag::warn);
    return ITEM_ERRORS;
  }
  if (bad) {
    log_line(fill(translate("cli", "⚠ %1 個加密檔有問題（共 %2 個）"),
                  {std::to_string(bad), std::to_string(entries.size())}),
             LogTag::warn);
    return ITEM_ERRORS;
  }
  log_line(fill(translate("cli", "✅ %1 個加密檔都完好"), {std::to_string(entries.size())}), LogTag::ok);
  return DONE;
}

}  // namespace fk::cli

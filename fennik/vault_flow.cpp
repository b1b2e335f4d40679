/*
 * Stands between the vault core and whatever shows its results: each step calls the core, catches
 * the errors it can name, and returns a plain outcome or ready log lines in the language in force.
 * An unlock goes through try_plugged_key, try_pin or try_password, and failure_line words the
 * result of the last two. Locking, opening and checking each have a start line, a failure line and
 * a summary built from the core's result. The state that threads share is local to check_folder;
 * the rest works on its arguments, and the vault record changes through try_pin and make_key.
 */
#include "fennik/vault_flow.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "fennik/format.h"
#include "fk_core/beside.h"
#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/storage.h"
#include "fk_core/texts.h"
#include "fk_core/views.h"
#include "fk_core/vault_store.h"

namespace fk {

// No matching key gives the default KeyAttempt, so a caller can tell "nothing plugged in fits"
// from "a key fits but was refused". Just WrongSecret becomes an outcome; other exceptions reach
// the caller. The secret is dereferenced unchecked, so matching_key has to pick a key whose secret
// was read.
KeyAttempt try_plugged_key(const VaultRecord& v, const std::vector<PluggedKey>& keys) {
  const PluggedKey* k = matching_key(v, keys);
  if (!k) return {};
  try {
    return {KeyTry::opened, unlock_key(v, k->record, *k->secret)};
  } catch (const WrongSecret&) {
    return {KeyTry::refused, std::nullopt};
  }
}

// On success just `priv` is set and the outcome keeps the value SecretAttempt starts with;
// failure_line relies on that value being `opened`. `v` is not const because a wrong PIN changes
// its count of failures, and `folder` is where that count is saved.
SecretAttempt try_pin(const std::string& folder, VaultRecord& v, std::string_view pin) {
  SecretAttempt a;
  // Nothing typed, a letter, too few or too many digits: no PIN could be that, and it costs no
  // try (five presses of Enter on an empty field would otherwise discard the PIN).
  pin = trim_white(pin);  // as the PIN was set
  // Measured after trimming, in ASCII digits: " 123456 " passes with 6, while "12345" and "12345a"
  // come back as not_a_pin without reaching unlock_pin, so they use up no try.
  const bool digits = pin.size() >= 6 && pin.size() <= 12 &&
                      pin.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) {
    a.outcome = SecretTry::not_a_pin;
    a.detail = translate("vault", "PIN 是 6～12 碼數字。");
    return a;
  }
  // A count that could not be saved leaves `v` as the file is (the core changes it only once
  // saved): the same PIN may be tried again.
  try {
    a.priv = unlock_pin(folder, v, pin);
  } catch (const WrongSecret&) {
    // unlock_pin has already updated `v` when it throws, so the record itself tells whether this
    // failure was the last one allowed: a PIN that is gone was discarded just now.
    if (!v.has_pin()) {
      a.outcome = SecretTry::pin_discarded;
    } else {
      a.outcome = SecretTry::wrong_pin;
      // Read from the updated record, so the failure just made is included: with a limit of 5 and
      // 2 failures recorded, 3 tries are left.
      a.pin_tries_left = PIN_MAX_FAILS - v.pin_fails();
    }
  } catch (const VaultError& e) {
    // Kept apart from the general failure below because failure_line adds the advice to use the
    // password to pin_unusable, while `failed` shows the bare message and leaves the PIN worth
    // another try.
    a.outcome = SecretTry::pin_unusable;
    a.detail = e.what();
  } catch (const std::exception& e) {
    // Another operation holds the folder (FolderBusy), or the count could not be written: the
    // PIN is fine, only its count was not recorded.
    a.outcome = SecretTry::failed;
    a.detail = e.what();
  }
  return a;
}

// Unlike try_pin this takes the record as const and needs no folder: a wrong password leaves no
// count behind, so there are no tries left to report. As there, success leaves the outcome at its
// starting value.
SecretAttempt try_password(const VaultRecord& v, std::string_view password) {
  SecretAttempt a;
  try {
    a.priv = unlock_password(v, password);
  } catch (const WrongSecret&) {
    a.outcome = SecretTry::wrong_password;
  } catch (const VaultError& e) {
    a.outcome = SecretTry::vault_error;
    a.detail = e.what();
  } catch (const std::exception& e) {
    a.outcome = SecretTry::failed;
    a.detail = e.what();
  }
  return a;
}

std::string key_refused_text() {
  return translate("unlock", "插著的 KEY 開不了這個資料夾（KEY 被撤銷了？），改用密碼。");
}

std::string pin_not_in_winpe_text() {
  return translate("unlock", "（從別的磁碟開機的系統裡 PIN 不能用）");
}

// No default case, so that a compiler which checks switches can point out a way of opening added
// later. The password case breaks out to the last return, which also gives a value outside the
// enum some text.
std::string via_text(OpenedVia via) {
  switch (via) {
    case OpenedVia::key:
      return translate("unlock", "USB KEY");
    case OpenedVia::cache:
      return translate("unlock", "這次已驗證過");
    case OpenedVia::pin:
      return translate("unlock", "PIN");
    case OpenedVia::password:
      break;
  }
  return translate("unlock", "密碼");
}

// Gives an empty line for `opened`, so callers need not test for success first. Outcomes whose
// `detail` is already a full sentence are passed on as they are; the PIN and password cases are
// worded here.
LogLine failure_line(const SecretAttempt& a) {
  switch (a.outcome) {
    case SecretTry::opened:
      return {};
    case SecretTry::wrong_password:
      return {translate("unlock", "密碼不對。"), LogTag::err};
    case SecretTry::pin_discarded:
      return {
          translate("unlock", "PIN 錯太多次，已經作廢。請改用密碼或 USB KEY，打開後可以重設 PIN。"),
          LogTag::err};
    case SecretTry::wrong_pin:
      // %1 is what is left and %2 the fixed limit, so the two numbers differ after the first wrong
      // try: with a limit of 5, one failure reads 4 and 5.
      return {
          fill(translate("unlock", "PIN 不對，還可以試 %1 次（錯 %2 次 PIN 就作廢，要改用密碼）。"),
               {std::to_string(a.pin_tries_left), std::to_string(PIN_MAX_FAILS)}),
          LogTag::err};
    case SecretTry::pin_unusable:
      return {fill(translate("unlock", "%1\n請改用密碼。"), {a.detail}), LogTag::err};
    case SecretTry::not_a_pin:
    case SecretTry::vault_error:
    case SecretTry::failed:
      return {a.detail, LogTag::err};
  }
  return {};
}

namespace {

// The code point that starts at `s[i]` and its length in bytes; a byte that does not start a
// well-formed sequence is taken alone, as U+FFFD.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  // The cast matters: where plain char is signed, a byte such as 0xE3 would be negative and the
  // shifts and comparisons below would go wrong. `i` must be inside `s`; trim_white calls this on
  // non-empty text.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 0xE, so 3 bytes. A continuation byte
  // such as 0x80 matches none of the patterns and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Also catches a sequence cut off by the end of the text, before the loop below could read past
  // it.
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return c < 0x80 ? c : 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. The ideographic
  // space E3 80 80 starts as 0x3, becomes 0xC0 and ends as 0x3000.
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  *len = n;
  return cp;
}

// The code points that Unicode counts as white space, among them the full-width space U+3000 that
// Chinese input methods type. U+FFFD is not in the set, so a malformed byte stops the trimming
// instead of being dropped.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Returns a view into the caller's text, not a copy: the text must outlive the result. Text that
// is all white space comes back empty.
std::string_view trim_white(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_white(decode_at(s, 0, &len))) s.remove_prefix(len);
  while (!s.empty()) {
    // UTF-8 is read forwards, so the last character is found by stepping back over continuation
    // bytes, at most to 4 bytes from the end. For "1" followed by U+3000 (31 E3 80 80), `start`
    // goes from 3 to 1, where the lead byte stands.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    // The decoded character must end exactly where the text ends. With a space followed by a stray
    // 0x80, the step back lands on the space, whose length 1 does not reach the end; without this
    // test the stray byte would be cut off as if it were the space.
    if (!is_white(decode_at(s, start, &len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// Answers the first problem found, or "" when all is acceptable. The password's own rule comes
// before the comparison, so a password that is too weak is reported as such even if the two
// entries differ.
std::string new_secret_problem(std::string_view pw, std::string_view pw_again, std::string_view pin,
                               std::string_view pin_again) {
  if (auto why = password_problem(pw); !why.empty()) return why;
  if (pw != pw_again) return translate("secrets", "兩次輸入的密碼不一樣。");
  // A PIN is optional: both fields empty means none is wanted. Text in just the second field still
  // counts as wanting one, and the empty first field then goes to pin_problem.
  if (!pin.empty() || !pin_again.empty()) {
    if (auto why = pin_problem(pin); !why.empty()) return why;
    if (pin != pin_again) return translate("secrets", "兩次輸入的 PIN 不一樣。");
  }
  return "";
}

std::string new_password_problem(std::string_view first, std::string_view again) {
  if (auto why = password_problem(first); !why.empty()) return why;
  if (first != again) return translate("secrets", "兩次不一樣。");
  return "";
}

std::string new_pin_problem(std::string_view first, std::string_view again) {
  // Trimmed before the rule is applied, as try_pin trims what is typed at unlocking, so a space
  // picked up by pasting does not count as a wrong character.
  if (auto why = pin_problem(trim_white(first)); !why.empty()) return why;
  if (first != again) return translate("secrets", "兩次不一樣。");
  return "";
}

// Adds a USB key to the vault, reusing a key already on the drive where possible, so that one key
// file can serve several vaults. `on_drive` is taken by value because the chosen entry, secret
// included, is moved out of it. `priv` is the vault's unlocked private key, so the vault must have
// been opened first.
MadeKey make_key(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
                 const std::string& drive, std::string_view label,
                 std::vector<PluggedKey> on_drive) {
  std::optional<PluggedKey> use;
  // The first key whose secret could be read wins; entries without one are passed over, since
  // add_key below needs the secret.
  for (auto& k : on_drive)
    if (k.secret) {
      use = std::move(k);
      break;
    }
  if (!use) {
    std::string name(trim_white(label));
    // Made absolute first, because a relative path such as "." has no useful last part to name the
    // key after.
    if (name.empty()) name = platform::file_name(platform::absolute(folder));
    auto [made_path, made] = create_key(drive, name);
    // Must come before the next statement, which moves `made` away. The volume serial is taken
    // from the file just written, so the secret belongs to the drive the key really lies on.
    SecretBytes secret = key_file_secret(made, volume_serial(made_path));
    use = PluggedKey{made_path, std::move(made), std::move(secret)};
  }
  // Runs for a reused key as for a new one, and before the return, which moves the record out of
  // `use`.
  add_key(folder, v, priv, use->path, use->record, *use->secret);
  return {use->path, std::move(use->record)};
}

// Explains a refusal for lack of space in three lines: the rule, the two sizes, and the total with
// the margin. `c.free` is signed; a negative value is shown as 0, since the cast to uint64_t would
// turn it into a huge number.
std::vector<LogLine> space_lines(const SpaceCheck& c) {
  return {{translate("summary",
                     "上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。"),
           LogTag::err},
          {fill(translate("summary", "最大的檔案 %1，這顆磁碟剩 %2。"),
                {fmt_size(c.need), fmt_size(static_cast<uint64_t>(c.free < 0 ? 0 : c.free))}),
           LogTag::err},
          // The margin is part of the rule: without it a refusal with more free space than the
          // largest file reads as a fault.
          {fill(translate("summary", "再加上一定要多留的 %1，一共要 %2 才能上鎖。"),
                {fmt_size(SPACE_MARGIN), fmt_size(c.need + SPACE_MARGIN)}),
           LogTag::err}};
}

// Answers "" where overwriting reaches the old contents. Otherwise every cause that applies is
// listed, as a folder can be on a solid-state disk and have snapshots too.
std::string wipe_reach_reasons(const std::string& folder) {
  const platform::OverwriteReach r = platform::overwrite_reach(folder);
  if (r.reaches()) return "";
  std::string why;
  const auto add = [&](const std::string& part) {
    // The separator goes in front of each part but the first, so two causes read "a；b" with
    // nothing trailing.
    why += (why.empty() ? "" : translate("folders", "；")) + part;
  };
  if (r.copy_on_write)
    add(fill(translate("folders", "這裡的檔案系統（%1）改寫時會寫到新的位置"), {r.fs_type}));
  if (r.solid_state) add(translate("folders", "這顆是固態硬碟，寫進去的零會落在別的記憶格"));
  if (r.snapshots) add(translate("folders", "這裡有快照，快照裡還留著原來的檔案"));
  return why;
}

std::string wipe_reach_text(const std::string& folder) {
  const std::string why = wipe_reach_reasons(folder);
  if (why.empty()) return "";
  return fill(translate("folders",
                        "⚠ 上鎖時用零覆寫原檔，在這裡清不掉舊的內容：%1。覆寫還是會做，但原檔的"
                        "內容可能還留在磁碟上別的地方。要確實保護，請用整顆磁碟加密，或只用"
                        "「瀏覽」讀檔、不要打開（不會寫出明文）。"),
              {why});
}

LogLine lock_start_line(const std::string& name) {
  return {fill(translate("summary", "▶ 上鎖「%1」"), {name}), LogTag::cmd};
}

LogLine open_start_line(const std::string& name, OpenedVia via) {
  return {fill(translate("summary", "▶ 打開「%1」（%2）"), {name, via_text(via)}), LogTag::cmd};
}

LogLine lock_failed_line(const std::string& why) {
  return {fill(translate("summary", "✘ 上鎖失敗：%1"), {why}), LogTag::err};
}

LogLine open_failed_line(const std::string& why) {
  return {fill(translate("summary", "✘ 打開失敗：%1"), {why}), LogTag::err};
}

// The headline comes first, then skipped links, failed items, files still plain and the guard. The
// line on plain files appears when more are left than failed: 2 errors and 5 left gives a line
// saying 5, while 2 and 2 gives none, as those were already told. `stopped` suppresses it, since a
// lock cut short is expected to leave files plain.
std::vector<LogLine> lock_summary(const std::string& name, const LockResult& r, bool guard_asked,
                                  bool stopped) {
  std::vector<LogLine> out;
  out.push_back({fill(translate("summary", "✅ 已上鎖「%1」：%2 個檔案（%3）、%4 個資料夾"),
                      {name, std::to_string(r.files), fmt_size(r.bytes), std::to_string(r.dirs)}),
                 LogTag::ok});
  for (const auto& l : r.links)
    out.push_back(
        {fill(translate("summary", "　略過連結（不屬於這個資料夾）：%1"), {l}), LogTag::warn});
  // Items held by another program are counted with that advice; every other item is named
  // with its own reason, which closing programs would not mend.
  // (A reason is in the language of the lock that gave it: both are taken.)
  static const char* const held_sources[] = {"被別的程式開著（先關掉用到它的程式）",
                                             "被別的程式開著或沒有權限（先關掉用到它的程式）"};
  const auto is_held = [](const std::string& why) {
    for (const char* s : held_sources)
      if (why == s || why == translate("errors", s)) return true;
    return false;
  };
  // Points into `r.errors`, which outlives this call, so the reasons are not copied.
  std::vector<const ItemError*> other;
  size_t held = 0;
  for (const auto& e : r.errors) {
    if (is_held(e.reason))
      ++held;
    else
      other.push_back(&e);
  }
  if (held > 0)
    out.push_back(
        {fill(translate("summary",
                        "⚠ %1 個沒鎖成功，還是一般檔案。關掉用到它們的程式後再按一次「上鎖」。"),
              {std::to_string(held)}),
         LogTag::warn});
  if (!other.empty()) {
    out.push_back({fill(translate("summary", "⚠ %1 個沒鎖成功，還是一般檔案："),
                        {std::to_string(other.size())}),
                   LogTag::warn});
    for (const ItemError* e : other)
      out.push_back({fill(translate("summary", "　%1：%2"), {e->item, e->reason}), LogTag::warn});
  }
  // Files added (or changed) while locking stay plain: say how many the folder still holds.
  if (!stopped && r.state == FolderState::partial && r.plain_left > r.errors.size())
    out.push_back(
        {fill(translate("summary",
                        "⚠ 資料夾裡還有 %1 "
                        "個一般檔案沒上鎖（上鎖的時候加進來或改動的），再按一次「上鎖」。"),
              {std::to_string(r.plain_left)}),
         LogTag::warn});
  // With failed items the guard is not mentioned at all; the warnings above already say the lock
  // is incomplete. A guard that was applied is reported whether or not it was asked for, a missing
  // one just when it was.
  if (r.errors.empty()) {
    if (r.guard.kind == GuardOutcome::Kind::applied)
      out.push_back(
          {translate("summary",
                     "🛡 "
                     "已防止刪除：這個資料夾和裡面的檔案刪不掉、改不了（按「打開」時自動解除）"),
           LogTag::ok});
    else if (guard_asked)
      // A guard asked for but not tried (the folder did not end fully locked) says "沒開".
      out.push_back(
          {fill(translate("summary", "⚠ 防止刪除沒加上：%1"),
                {r.guard.kind == GuardOutcome::Kind::refused ? r.guard.reason
                                                             : translate("summary", "沒開")}),
           LogTag::warn});
  }
  return out;
}

// Failed items are counted here, not named: the text sends the user to the red lines above, so the
// caller must have logged each one while opening.
std::vector<LogLine> open_summary(const std::string& name, const OpenResult& r) {
  std::vector<LogLine> out;
  out.push_back({fill(translate("summary", "✅ 已打開「%1」：%2 個檔案、%3 個資料夾"),
                      {name, std::to_string(r.files), std::to_string(r.dirs)}),
                 LogTag::ok});
  for (const auto& [stored, written] : r.renamed)
    out.push_back({fill(translate("summary", "　同名檔已存在：%1 → 另存成 %2"), {stored, written}),
                   LogTag::warn});
  if (!r.errors.empty())
    out.push_back({fill(translate("summary", "⚠ %1 個沒解開（看上面的紅字）"),
                        {std::to_string(r.errors.size())}),
                   LogTag::warn});
  return out;
}

// Entries checked at once: on a disk, with nothing cached, an entry's reads wait far longer than
// its checking takes, and the disk serves many reads at once much as fast as one.
constexpr size_t CHECK_THREADS = 8;

// Works in two parallel passes: the first gets the sizes, so that progress has a total from the
// start, the second verifies the entries. A bad entry does not end the check; it is recorded and
// the others go on.
CheckResult check_folder(const std::string& folder, const VaultRecord& v, const SecretBytes& priv,
                         const CheckOptions& opt) {
  CheckResult r;
  const std::vector<std::string> entries = locked_entries(folder);
  r.entries = entries.size();
  // One slot for each entry, created before the threads start, so each writes its own element
  // without a lock. An entry whose size cannot be read keeps 0 and adds nothing to the total.
  std::vector<uint64_t> sizes(entries.size());
  in_parallel(entries.size(), CHECK_THREADS, [&](size_t i) {
    try {
      sizes[i] = file_size(entries[i]);
    } catch (const std::exception&) {
      // Unreadable: its check says why.
    }
  });
  uint64_t total = 0;
  for (const uint64_t n : sizes) total += n;
  // Keeps a progress callback that divides by the total from dividing by zero when there are no
  // entries or all are empty.
  if (total == 0) total = 1;
  std::atomic<bool> stopped{false};
  // Once `cancel` has said yes the answer is kept, so every thread stops even if `cancel` would
  // later say no. It is called from the parallel work without `mu`, so it must bear calls from
  // several threads at once.
  const auto stop = [&] {
    if (stopped) return true;
    if (opt.cancel && opt.cancel()) stopped = true;
    return stopped.load();
  };
  const VaultKeys keys(v, priv);  // the private key imported once for all entries
  if (opt.files) opt.files(0, r.entries);
  // Each entry's outcome in its own place, told in the entries' order once all are checked.
  std::vector<std::optional<std::string>> failed(entries.size());
  // The progress, the counts and the spare scratches (one for each thread at most) under one
  // lock: the callbacks are called from one thread at a time.
  std::mutex mu;
  uint64_t done = 0;
  std::vector<std::unique_ptr<Scratch>> spare;
  in_parallel(entries.size(), CHECK_THREADS, [&](size_t i) {
    if (stop()) return;
    std::unique_ptr<Scratch> scratch;
    {
      std::lock_guard lock(mu);
      if (!spare.empty()) {
        scratch = std::move(spare.back());
        spare.pop_back();
      }
    }
    // Made outside the lock, so that building one does not hold up the other threads.
    if (!scratch) scratch = std::make_unique<Scratch>();
    uint64_t read = 0;
    bool interrupted = false;
    try {
      verify_entry(
          keys, entries[i],
          [&](uint64_t n) {
            // Counts just the bytes within the size measured earlier, in case the file has grown
            // or is read beyond it: with size 100, 80 read and 30 more, min(110, 100) - min(80,
            // 100) adds 20.
            const uint64_t counted = std::min(read + n, sizes[i]) - std::min(read, sizes[i]);
            read += n;
            std::lock_guard lock(mu);
            done += counted;
            if (opt.progress) opt.progress(std::min(done, total), total);
          },
          stop, scratch.get());
    } catch (const Interrupted&) {
      // Stopping is no finding about the entry: it is left out of both `checked` and `bad`.
      interrupted = true;
    } catch (const VaultError& e) {
      failed[i] = e.what();
    } catch (const std::exception& e) {
      // A VaultError's text is shown as it is; other exceptions, such as those of the file system,
      // go through item_reason to get their wording.
      failed[i] = item_reason(e);
    }
    std::lock_guard lock(mu);
    spare.push_back(std::move(scratch));
    // Comes after the scratch is handed back but before the counting, so a half-read entry does
    // not count as checked.
    if (interrupted) return;
    // Adds the part that was not read, so the bar still reaches its end when an entry fails early:
    // failing after 30 of 100 bytes adds 70.
    done += sizes[i] - std::min(read, sizes[i]);
    ++r.checked;
    if (opt.progress) opt.progress(std::min(done, total), total);
    if (opt.files) opt.files(r.checked, r.entries);
  });
  r.stopped = stopped;
  // Runs after the threads are done, so `failed` needs no lock and the log keeps the entries'
  // order however the threads finished. After a stop, the bad entries found so far are still
  // reported.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!failed[i]) continue;
    const std::string name = platform::file_name(entries[i]);
    r.bad.push_back({name, *failed[i]});
    if (opt.log) opt.log(fill(translate("folders", "✘ %1：%2"), {name, *failed[i]}), LogTag::err);
  }
  return r;
}

LogLine check_start_line(const std::string& name) {
  return {fill(translate("summary", "▶ 檢查「%1」"), {name}), LogTag::cmd};
}

LogLine check_failed_line(const std::string& why) {
  return {fill(translate("summary", "✘ 檢查失敗：%1"), {why}), LogTag::err};
}

std::vector<LogLine> check_summary(const std::string& name, const CheckResult& r) {
  const std::string bad = std::to_string(r.bad.size());
  // Tested first: a stopped check that found nothing bad must not fall through to the last line,
  // which calls all entries intact.
  if (r.stopped)
    return {
        {fill(translate("summary", "已停止檢查「%1」：查了 %2 個加密檔（共 %3 個），%4 個有問題"),
              {name, std::to_string(r.checked), std::to_string(r.entries), bad}),
         LogTag::warn}};
  if (!r.bad.empty())
    return {{fill(translate("summary", "⚠ 已檢查「%1」：%2 個加密檔有問題（共 %3 個）"),
                  {name, bad, std::to_string(r.entries)}),
             LogTag::warn}};
  return {{fill(translate("summary", "✅ 已檢查「%1」：%2 個加密檔都完好"),
                {name, std::to_string(r.entries)}),
           LogTag::ok}};
}

// Several signs can hold at once and are joined with "、" inside one pair of brackets; no sign
// gives "", so callers can test for an empty text.
std::string sync_signs_words(const SyncSigns& s) {
  if (!s.any()) return "";
  std::vector<std::string> why;
  if (s.temporaries) why.push_back(translate("summary", "裡面有同步程式的暫存檔"));
  if (s.entries_without_vault) why.push_back(translate("summary", "有加密檔，設定檔還沒到"));
  if (s.entries_beside_plain)
    why.push_back(translate("summary", "加密檔旁邊有和它們一樣大的一般檔案"));
  std::string joined;
  for (const auto& w : why) joined += (joined.empty() ? "" : translate("summary", "、")) + w;
  return fill(translate("summary", "還在同步？（%1）"), {joined});
}

std::string sync_question(const std::string& name, const SyncSigns& s, bool lock) {
  return fill(lock ? translate("summary",
                               "「%1」看起來還在同步：%2\n現在上鎖只會鎖到已經同步過來的那一部分。"
                               "最好等同步做完再上鎖。")
                   : translate("summary",
                               "「%1」看起來還在同步：%2\n現在打開只會打開已經同步過來的那一部分。"
                               "最好等同步做完再打開。"),
              {name, sync_signs_words(s)});
}

LogLine synced_lock_line(const std::string& name, const std::string& tool) {
  return {fill(translate("summary",
                         "ℹ「%1」在 %2 同步的資料夾裡：別的裝置上還是一般檔案，"
                         "要等它們同步到這次上鎖才會變成加密檔。"),
               {name, tool}),
          LogTag::warn};
}

// A replaced part is "pw" or "pin"; any other value is worded as a USB key. The advice on doing
// the change again follows once, after all replaced parts, and `cli` picks between commands and
// the window's button.
std::vector<LogLine> vault_news_lines(const std::string& name, const VaultNews& news, bool cli) {
  std::vector<LogLine> out;
  for (const auto& part : news.replaced) {
    if (part == "pw")
      out.push_back({fill(translate("summary",
                                    "⚠「%1」：在這台電腦改的密碼被另一台裝置存的設定檔蓋掉了"
                                    "（同步時後存的那份贏了）。新密碼打不開，能打開的是那一份的密碼"
                                    "（可能是改之前的舊密碼）。"),
                               {name}),
                     LogTag::err});
    else if (part == "pin")
      out.push_back({fill(translate("summary",
                                    "⚠「%1」：在這台電腦設的 PIN 被另一台裝置存的設定檔蓋掉了"
                                    "（同步時後存的那份贏了）。"),
                          {name}),
                     LogTag::err});
    else
      out.push_back({fill(translate("summary",
                                    "⚠「%1」：在這台電腦改的 USB KEY 被另一台裝置存的設定檔蓋掉了"
                                    "（同步時後存的那份贏了）。"),
                          {name}),
                     LogTag::err});
  }
  if (!news.replaced.empty())
    out.push_back({cli ? translate("summary",
                                   "　要再做一次：fennik-cli password、pin set 或 key make（看蓋掉的是哪一項）。")
                       : translate("summary", "　要再做一次：按「設定…」再改一次。"),
                   LogTag::warn});
  // Independent of the replaced parts: a conflict copy is reported even when nothing was
  // overwritten, one line for each copy.
  for (const auto& copy : news.conflict_copies)
    out.push_back({fill(translate("summary",
                                  "⚠「%1」旁邊有同步程式留下的設定檔衝突副本：%2"
                                  "（兩台裝置同時改過設定；確定現在的設定是對的以後再刪掉它）"),
                        {name, copy}),
                   LogTag::warn});
  return out;
}

}  // namespace fk

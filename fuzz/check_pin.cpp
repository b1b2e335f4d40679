// pin: the PIN record and its sealed content.
#include "fuzz/check_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/settings.h"
#include "fk_core/stored.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fk_core/vault_store.h"
#include "fuzz/sandbox.h"

namespace fk::fuzz {

namespace pf = platform;

// Input: a mode byte; with bit 0 set, a 16-bit length, the PIN record's JSON text, then the
// content to seal for this account (which replaces the record's "dpapi"); otherwise the PIN
// record's JSON text alone.
std::string check_pin(std::span<const uint8_t> d) {
  if (d.empty()) return "empty";
  const bool seal = d[0] & 1;
  std::string record_text, sealed_content;
  if (seal) {
    size_t len = d.size() > 1 ? d[1] : 0;
    if (d.size() > 2) len |= size_t{d[2]} << 8;
    const size_t start = std::min<size_t>(3, d.size());
    len = std::min(len, d.size() - start);
    record_text = text_of(d.subspan(start, len));
    sealed_content = text_of(d.subspan(start + len));
  } else {
    record_text = text_of(d.subspan(1));
  }
  Json rec = parsed_or_discarded(record_text);
  if (rec.is_discarded()) {
    // Not JSON: the text stands where the record belongs, as far as a vault file can hold it.
    rec = Json(record_text);
    try {
      (void)rec.dump();
    } catch (const Json::exception&) {
      return "not UTF-8";
    }
  }
  const std::string run = fresh_run_dir();
  const std::string folder = run + "/v";
  ::mkdir(folder.c_str(), 0700);
  if (seal && rec.is_object()) {
    try {
      rec["dpapi"] = b64(seal_for_account(as_bytes(sealed_content)));
    } catch (const std::exception& e) {
      throw Finding(std::string("sealing failed in the throw-away folder: ") + e.what());
    }
  }
  Json stored = fixed_record().json();
  stored["pin"] = rec;
  VaultRecord v = VaultRecord::from_json(std::move(stored));
  save_vault(folder, v);
  const std::string file_before = read_bytes(vault_path(folder));
  const VaultRecord v_before = v;

  // The counter as the state table reads it: a missing one is 0; one that is not a whole
  // number from 0 to 4 (negative, a fraction, past the limit, not a number) is at the limit.
  int64_t k = 0;
  if (rec.is_object() && rec.contains("fails")) {
    const Json& f = rec["fails"];
    k = PIN_MAX_FAILS;
    if (f.is_number_unsigned() && f.get<uint64_t>() < PIN_MAX_FAILS)
      k = static_cast<int64_t>(f.get<uint64_t>());
    else if (f.is_number_integer() && f.get<int64_t>() >= 0 && f.get<int64_t>() < PIN_MAX_FAILS)
      k = f.get<int64_t>();
    else if (f.is_number_float())
      for (int64_t whole = 0; whole < PIN_MAX_FAILS; ++whole)
        if (f.get<double>() == static_cast<double>(whole)) k = whole;
  }
  // The window shows the count the PIN check goes by.
  if (v.pin_fails() != k)
    throw Finding("the record reads a PIN count of " + std::to_string(v.pin_fails()) +
                  " where the PIN check counts " + std::to_string(k));
  if (rec.is_object()) {
    const ScryptCost cost = scrypt_cost(rec);
    if (!cost.cheap && !cost.refused) return "costly scrypt skipped";
  }

  std::string o;
  {
    Armed guard;
    try {
      SecretBytes got = unlock_pin(folder, v, FIXED_PIN);
      if (!(got == fixed_priv())) throw Finding("the PIN opened a key that is not the vault's");
      o = "PIN opens";
    } catch (...) {
      o = classify();
    }
  }
  expect_no_outside_writes();
  std::optional<VaultRecord> after;
  try {
    after = load_vault(folder);
  } catch (const std::exception& e) {
    throw Finding(std::string("the vault file no longer loads: ") + e.what());
  }
  // The PIN record as the file holds it ("null" when there is none), and its count member
  // (nullptr when missing).
  const auto pin_text = [](const VaultRecord& r) {
    return r.pin() ? r.pin()->stored().dump() : std::string("null");
  };
  const auto stored_fails = [](const VaultRecord& r) -> const Json* {
    return r.pin() ? member(r.pin()->stored(), "fails") : nullptr;
  };
  const auto fails_written = [&](const VaultRecord& r, int64_t n) {
    const Json* f = stored_fails(r);
    return f && *f == n;
  };
  if (o == "PIN opens") {
    const bool was_zero = rec.contains("fails") && rec["fails"] == 0;
    if (was_zero && read_bytes(vault_path(folder)) != file_before)
      throw Finding("a right PIN with the counter at 0 wrote the vault file");
    if (const Json* f = stored_fails(*after); f && !(*f == 0))
      throw Finding("a right PIN left the counter at " + f->dump());
    if (!(*after == v)) throw Finding("after a right PIN the caller's record is not the file's");
  } else if (o == "WrongSecret") {
    if (k + 1 >= PIN_MAX_FAILS) {
      if (after->has_pin() || v.has_pin())
        throw Finding("the fifth wrong PIN did not discard the PIN");
    } else if (!after->pin() || !after->pin()->stored().is_object() ||
               !fails_written(*after, k + 1) || !fails_written(v, k + 1) ||
               after->pin_fails() != k + 1) {
      throw Finding("a wrong PIN with the counter at " + std::to_string(k) + " left " +
                    pin_text(*after));
    }
    if (!(*after == v)) throw Finding("after a wrong PIN the caller's record is not the file's");
  } else if (starts_with(o, "VaultError: ")) {
    if (read_bytes(vault_path(folder)) != file_before || !(v == v_before))
      throw Finding("a PIN that could not be tried changed the vault");
  } else {
    throw Finding("unlock_pin: unexpected outcome «" + o + "»");
  }
  return o;
}

}  // namespace fk::fuzz

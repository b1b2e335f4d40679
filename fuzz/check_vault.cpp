// vault: the vault file and what is done with it.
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
#include "fk_core/vault_store.h"
#include "fuzz/sandbox.h"

namespace fk::fuzz {

namespace {

namespace pf = platform;

// Compared whole with the outcome text, so it must match the core's message to the letter.
const std::string DAMAGED = "VaultError: 加密資料夾的設定檔格式不對";

}  // namespace

// Takes the input as a vault file and runs the vault operations on it in turn: load, typed
// readers, password, key, reading and writing an entry, save. Each stage adds its result to the
// outcome; when all succeed it reads "loaded | password opens | key opens | entry reads | entry
// writes".
std::string check_vault(std::span<const uint8_t> d) {
  const std::string run = fresh_run_dir();
  const std::string folder = run + "/v";
  ::mkdir(folder.c_str(), 0700);
  const std::string file = vault_path(folder);
  write_bytes(file, text_of(d));

  std::string outcome;
  std::optional<VaultRecord> loaded;
  {
    Armed guard;
    try {
      loaded = load_vault(folder);
      outcome = "loaded";
    } catch (...) {
      outcome = classify();
    }
  }
  expect_no_outside_writes();
  if (outcome != "loaded") {
    // A refused file has two legitimate outcomes. The second is matched by its beginning, because
    // a varying detail follows the colon.
    if (outcome != DAMAGED && !starts_with(outcome, "VaultError: 加密資料夾的設定檔讀不出來："))
      throw Finding("load_vault: unexpected outcome «" + outcome + "»");
    if (read_bytes(file) != text_of(d)) throw Finding("loading changed the vault file");
    return outcome;
  }
  const VaultRecord& v = *loaded;
  // What loading promises, read from the members as the file holds them.
  const Json& stored = v.json();
  // value() throws on anything but an object, hence the test before it. A missing id becomes null
  // and fails the string test below.
  const Json id = stored.is_object() ? stored.value("id", Json()) : Json();
  // The order of the tests matters: get<std::string>() would throw on an id that is not a string,
  // so is_string() stands before it.
  if (!stored.is_object() || stored.value("magic", Json()) != "ZVFK" ||
      stored.value("v", Json()) != 1 || !id.is_string() || id.get<std::string>().size() != 32 ||
      id.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos)
    throw Finding("load_vault accepted a record without magic, version or id");
  // The typed readers the window and the tool show a record through read every member,
  // whatever its type in the file.
  try {
    if (v.id() != id.get<std::string>()) throw Finding("the record reads another id");
    // The count stays within 0 and PIN_MAX_FAILS, and a record without a PIN has to read 0.
    const int fails = v.pin_fails();
    if (fails < 0 || fails > PIN_MAX_FAILS || (!v.has_pin() && fails != 0))
      throw Finding("the record reads a PIN count of " + std::to_string(fails));
    (void)v.created();
    (void)v.pin_user();
    (void)v.pub_text();
    for (const KeyWrap& k : v.keys()) {
      (void)k.name();
      (void)k.created();
      if (!v.has_key(k.kid())) throw Finding("the record lists a key it does not have");
    }
  } catch (const Finding&) {
    // Passed on as it is; the handler below would wrap it in a second Finding and hide its text.
    throw;
  } catch (...) {
    throw Finding("the typed readers of a loaded record failed: " + classify());
  }

  const SecretBytes priv = fixed_priv();
  const bool ours = v.id() == FIXED_ID;
  {
    Armed guard;
    // The password, with the record's own scrypt parameters when they are cheap (or refused).
    const Json pw = v.pw() ? *v.pw() : Json();
    // The record chooses its own scrypt parameters, so a costly set would stall the run. Cheap
    // ones are tried, refused ones must fail as damaged, and those between are skipped.
    const ScryptCost cost = scrypt_cost(pw);
    if (cost.cheap || cost.refused) {
      std::string o;
      try {
        SecretBytes got = unlock_password(v, FIXED_PASSWORD);
        if (!(got == priv)) throw Finding("the password opened a key that is not the vault's");
        o = "password opens";
      } catch (...) {
        o = classify();
      }
      // Stricter than the test after it: for refused parameters, WrongSecret is a finding too.
      if (cost.refused && o != DAMAGED)
        throw Finding("a wrap beyond the scrypt bounds gave «" + o + "»");
      if (o != "password opens" && o != "WrongSecret" && o != DAMAGED)
        throw Finding("unlock_password: unexpected outcome «" + o + "»");
      outcome += " | " + o;
    } else {
      outcome += " | costly scrypt skipped";
    }
    (void)inside::priv_ok(v, priv.span());

    // The key entries, with the fixed key (its secret as made on serial 0).
    std::string o;
    try {
      // Serial 0 is also what fixed_vault_text() makes its key entry for, so the unchanged fixed
      // vault opens here.
      SecretBytes got = unlock_key(v, fixed_key_record(), key_file_secret(fixed_key_record(), 0));
      if (!(got == priv)) throw Finding("the key opened a key that is not the vault's");
      o = "key opens";
    } catch (...) {
      o = classify();
    }
    // Unlike the password, a malformed key entry may not be reported as a damaged vault; it has to
    // count as a key that does not fit.
    if (o != "key opens" && o != "WrongSecret") throw Finding("unlock_key: unexpected outcome «" + o + "»");
    outcome += " | " + o;
    std::vector<PluggedKey> plugged;
    // The result of matching_key() is dropped. The call has to return for whatever key entries the
    // record holds, since no handler here catches an exception from it.
    plugged.push_back({"/k", fixed_key_record(), key_file_secret(fixed_key_record(), 0)});
    (void)matching_key(v, plugged);

    // Entries read and written with this record.
    const Bytes entry = seal_entry(R"({"t": "f", "p": "a.txt", "sz": 0})", {{0, true, {}}});
    write_bytes(folder + "/" + std::string(ENTRY_NAME),
                std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()));
    try {
      (void)entry_meta(priv, v, folder + "/" + std::string(ENTRY_NAME));
      o = "entry reads";
    } catch (...) {
      o = classify();
    }
    // The outcome for an entry that does not belong to the record, as when the input carries
    // another id or public key.
    const std::string foreign = "VaultError: 加密檔被改過或不屬於這個資料夾：" + std::string(ENTRY_NAME);
    if (o != "entry reads" && o != foreign && o != DAMAGED)
      throw Finding("entry_meta: unexpected outcome «" + o + "»");
    // seal_entry() binds the entry to FIXED_ID and to the fixed public key, so reading it is right
    // just when the record has both. pub_text() is tested before it is dereferenced.
    if (o == "entry reads" && (!ours || !v.pub_text() || unb64(*v.pub_text()) != fixed_pub()))
      throw Finding("an entry of the fixed vault read with another vault's record");
    outcome += " | " + o;
    try {
      Json m = Json::object();
      m["t"] = "d";
      m["p"] = "d";
      // No private key is passed: writing needs the record alone. It must therefore work, or
      // report the record as damaged, even when no secret opened the vault.
      encrypt_entry(v, folder + "/new.fkk", m, std::nullopt);
      o = "entry writes";
    } catch (...) {
      o = classify();
    }
    if (o != "entry writes" && o != DAMAGED)
      throw Finding("encrypt_entry: unexpected outcome «" + o + "»");
    outcome += " | " + o;

    // What was loaded saves and loads back the same.
    try {
      // Replaces the input file, so it comes after the steps that work from the loaded record.
      save_vault(folder, v);
      if (load_vault(folder) != v) throw Finding("the record did not survive saving and loading");
    } catch (const Finding&) {
      throw;
    } catch (...) {
      throw Finding("saving a loaded record failed: " + classify());
    }
  }
  expect_no_outside_writes();
  return outcome;
}

}  // namespace fk::fuzz

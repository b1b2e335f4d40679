#include "fuzz/check_helpers.h"

#include "fk_core/json_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <typeinfo>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/settings.h"
#include "fk_core/stored.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fuzz/sandbox.h"

namespace fk::fuzz {

namespace pf = platform;

// ---- the fixed vault ---------------------------------------------------------------------------

// Each made once: every input of every target needs them.
const SecretBytes& fixed_priv() {
  static const SecretBytes k = [] {
    SecretBytes b(32);
    for (size_t i = 0; i < 32; ++i) b.data()[i] = static_cast<uint8_t>(7 * i + 3);
    return b;
  }();
  return k;
}

const Bytes& fixed_pub() {
  static const Bytes pub = [] {
    auto p = x25519_public(fixed_priv().span());
    return Bytes(p.begin(), p.end());
  }();
  return pub;
}

// The record as the entry reader needs it: id and public key.
const VaultRecord& fixed_record() {
  static const VaultRecord v = [] {
    Json r = Json::object();
    r["magic"] = "ZVFK";
    r["v"] = 1;
    r["id"] = std::string(FIXED_ID);
    r["pub"] = b64(fixed_pub());
    return VaultRecord::from_json(std::move(r));
  }();
  return v;
}

// The fixed vault's keys as the entry reader holds them while it works.
const VaultKeys& fixed_keys() {
  static const VaultKeys k(fixed_record(), fixed_priv());
  return k;
}

const Json& fixed_key_record() {
  static const Json record = [] {
    Json k = Json::object();
    k["magic"] = "ZVFKKEY";
    k["v"] = 1;
    k["kid"] = std::string(FIXED_KID);
    k["label"] = "FUZZ";
    Bytes secret(32);
    for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
    k["secret"] = b64(secret);
    k["created"] = "2024-01-01 00:00";
    k["vaults"] = Json::array();
    k["check"] = inside::key_check(key_file_secret(k, 0));
    return k;
  }();
  return record;
}

// The key entry of the fixed key in the fixed vault, for the key secret of `serial`.
Json fixed_key_entry(uint32_t serial) {
  const SecretBytes secret = key_file_secret(fixed_key_record(), serial);
  Bytes nonce(GCM_NONCE, 0x42);
  Json e = Json::object();
  e["kid"] = std::string(FIXED_KID);
  e["label"] = "FUZZ";
  e["nonce"] = b64(nonce);
  e["ct"] = b64(gcm_seal(secret.span(), nonce, inside::aad(FIXED_ID, "key:" + std::string(FIXED_KID)),
                         fixed_priv().span()));
  e["created"] = "2024-01-01 00:00";
  return e;
}

// ---- small helpers -----------------------------------------------------------------------------

Json parsed_or_discarded(std::string_view text) {
  if (json_nesting(text) > JSON_MAX_DEPTH) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::string text_of(std::span<const uint8_t> d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

void write_bytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (fd < 0 || done != bytes.size()) throw Finding("cannot write the input file " + path);
}

// The whole file into `out` (whose room is kept from call to call); empty when it cannot be read.
void read_bytes_into(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
}

std::string read_bytes(const std::string& path) {
  std::string out;
  read_bytes_into(path, out);
  return out;
}

bool is_within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Nothing was refused by the write guard.
void expect_no_outside_writes() {
  const auto refused = take_refused_writes();
  if (!refused.empty()) throw Finding("wrote outside the throw-away folder: " + refused.front());
}

// The outcome of the exception in flight, as text; a kind the core does not document is a
// finding. An operating-system error must concern a path inside the throw-away folder.
std::string classify() {
  try {
    throw;
  } catch (const Finding&) {
    throw;
  } catch (const WrongSecret&) {
    return "WrongSecret";
  } catch (const FolderBusy& e) {
    return std::string("FolderBusy: ") + e.what();
  } catch (const VaultError& e) {
    return std::string("VaultError: ") + e.what();
  } catch (const RuleError& e) {
    return std::string("RuleError: ") + e.what();
  } catch (const ForeignKey&) {
    throw Finding("a logic failure (ForeignKey) from reading an input");
  } catch (const Interrupted&) {
    throw Finding("Interrupted without a request to stop");
  } catch (const NotTouched&) {
    return "NotTouched";
  } catch (const OsError& e) {
    if (!e.path().empty() && !is_within(pf::absolute(e.path()), sandbox_root()))
      throw Finding("an operating-system error about a path outside: " + e.path());
    const char* name = strerrorname_np(e.code().value());
    return std::string("OsError: ") + (name ? name : std::to_string(e.code().value()));
  } catch (const std::exception& e) {
    throw Finding(std::string("an undocumented error kind (") + typeid(e).name() + "): " + e.what());
  } catch (...) {
    throw Finding("a thrown value that is no exception");
  }
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void expect_one_of(const std::string& outcome, const std::vector<std::string>& allowed,
                   const char* what) {
  for (const auto& a : allowed)
    if (outcome == a) return;
  throw Finding(std::string(what) + ": unexpected outcome «" + outcome + "»");
}

ScryptCost scrypt_cost(const Json& wrap) {
  ScryptCost c;
  if (!wrap.is_object()) return {false, true};
  uint64_t v[3];
  const char* keys[3] = {"n", "r", "p"};
  for (int i = 0; i < 3; ++i) {
    auto it = wrap.find(keys[i]);
    if (it == wrap.end() || !it->is_number_unsigned()) return {false, true};
    v[i] = it->get<uint64_t>();
  }
  uint64_t nr = 0, mem = 0, work = 0;
  const bool overflow = __builtin_mul_overflow(v[0], v[1], &nr) ||
                        __builtin_mul_overflow(nr, uint64_t{128}, &mem) ||
                        __builtin_mul_overflow(nr, v[2], &work);
  const bool pow2 = v[0] >= 2 && (v[0] & (v[0] - 1)) == 0;
  const bool within = pow2 && v[1] > 0 && v[2] > 0 && !overflow && mem <= (uint64_t{1} << 30) &&
                      work <= 4 * uint64_t{131072} * 8;
  c.refused = !within;
  c.cheap = within && work <= 4096;
  return c;
}

// The independent reading of a recorded relative path: its components, or nullopt when unsafe.
std::optional<std::vector<std::string>> recorded_components(const std::string& s) {
  if (s.empty() || s.find('\0') != std::string::npos || s.find(':') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> parts{""};
  for (char c : s) {
    if (c == '/' || c == '\\')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The names directly in a directory, sorted; nullopt when it cannot be read.
std::optional<std::vector<std::string>> names_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every partial file left anywhere below `dir` (links are not followed): a file whose name ends
// in PART, as opening names them and locking wipes them. A recorded path may itself hold PART
// (in a folder's name, or at the end of the opened file's name), so `opened`, the file the
// reader wrote, is not one.
std::optional<std::string> partial_left(const std::string& dir, const std::string& opened) {
  const auto names = names_in(dir);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      if (auto left = partial_left(path, opened)) return left;
    } else if (n.ends_with(PART) && path != opened) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace fk::fuzz

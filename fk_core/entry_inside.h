// Inside the core: what the parts of an entry's reading and writing share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "fk_core/entry.h"

namespace fk {

// An entry's metadata record read into EntryMeta, once it authenticated.
// VaultError naming the entry when a member has the wrong type or range.
EntryMeta read_meta(const Json& meta, const std::string& entry_name);

}  // namespace fk

namespace fk::inside {

// A chunk as stored: its plaintext and its tag.
inline constexpr size_t STORED_CHUNK = CHUNK + GCM_TAG;
// Permission bits kept and given back: never set-user-id or set-group-id.
inline constexpr uint32_t KEPT_MODE = 01777;

Bytes make_aad(std::span<const uint8_t> eph_pub, const std::string& id);
void put_u32le(uint8_t* p, uint32_t x);
int64_t recorded_size(const Json& meta);
std::string entry_name(const std::string& path);

// Authenticates the chunks of an opened entry in order and hands each plaintext to `sink`;
// returns the plaintext length. The last flag comes from the position reached against the
// entry's size, never from a marker in the data.
uint64_t read_chunks(OpenedEntry& e, const std::string& rel, const Cancel& cancel, Scratch& scratch,
                     const std::function<void(const uint8_t*, size_t)>& sink);

// An entry opened with what read_entry_head learned of it, when its head still says the same;
// else opened and authenticated afresh.
OpenedEntry reopen_entry(const VaultKeys& k, const std::string& path, const EntryHead& head,
                         std::span<const uint8_t> data_key, const platform::Dir* top);

}  // namespace fk::inside

// The account's sealing secret, the root of data sealed for this user on this computer.
#pragma once

#include <optional>

#include "fk_core/secret_bytes.h"

namespace fk::platform {

// 32 random bytes kept for this user: in the desktop's Secret Service (attributes application
// "ZorvanFennik", purpose "seal") when one answers on the session bus, otherwise in
// $XDG_DATA_HOME/ZorvanFennik/seal.key (folder 0700, file 0600). Created on first use. A key
// file that another user owns or that others may read is refused. Throws OsError.
SecretBytes sealing_secret();
// The secret when one is already kept (keyring first, then the key file); nullopt when none is.
// Creates and stores nothing, so that opening what was sealed leaves no trace. Throws OsError
// for a key file that cannot be read or is refused.
std::optional<SecretBytes> existing_sealing_secret();

}  // namespace fk::platform

// The desktop's keyring holds the secret a PIN is sealed with. A keyring that waits for an
// unlock prompt nobody answers (a locked collection over SSH, a frozen daemon) would hold the
// tool without a word: its calls run on a thread of their own, watched from the main thread.
#pragma once
#include <chrono>
#include <functional>

namespace fk::cli {

// How long a keyring call may take before the tool gives up: FK_KEYRING_LIMIT_SECONDS when it
// is a whole number of seconds from 1 to 86400 (the tests set a short one), else 60 seconds.
// Any thread.
std::chrono::seconds keyring_limit();

// Main thread. Runs `call` (a core operation that reaches the keyring) on a thread of its own
// and waits for it: after a short moment without an answer a line on standard error says that
// the tool waits for the keyring; at keyring_limit() the tool says it gives up and ends the
// process with VAULT_PROBLEM, and on Ctrl-C with "已停止。" and ITEM_ERRORS. The call cannot be
// stopped inside the keyring library, so the process ends without unwinding: nothing is
// written by then but what the call finished (a vault file is replaced whole). What `call`
// throws is thrown here.
void with_keyring(const std::function<void()>& call);

}  // namespace fk::cli

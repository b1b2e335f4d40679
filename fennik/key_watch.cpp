// FKApp: the plugged USB keys.
#include "fennik/app.h"

namespace fk::app {

// One scan of the plugged keys; the repeating scan and the automatic actions it queues come
// with the key watching itself.
void FKApp::poll_keys() { scan_keys(); }

void FKApp::scan_keys() {
  keys = ops->key_files();
  std::set<std::string> usable;
  for (const auto& k : keys)
    if (k.secret) usable.insert(k.record.value("kid", ""));
  kids = std::move(usable);
  _render_keys();
  render();
}

void FKApp::_run_pending() {}

}  // namespace fk::app

/*
 * Reads `kid` and `label` from the borrowed record at each call.
 */
#include "fk_core/views.h"

#include "fk_core/stored.h"

namespace fk {

std::string KeyFileView::kid() const { return text_member(*k_, "kid"); }
std::string KeyFileView::label() const { return text_member(*k_, "label"); }

}  // namespace fk

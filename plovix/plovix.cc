/*
 * Returns the build version held in detail::kVersion, as a view of that constant.
 */
#include "plovix/plovix.h"

#include "plovix/version.h"

namespace plovix {

std::string_view version() { return detail::kVersion; }

}  // namespace plovix

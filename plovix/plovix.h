// plovix - HTTP/1.1 over Reticulum Network Stack.
//
// The package entry: the version of this build.
#ifndef PLOVIX_PLOVIX_H_
#define PLOVIX_PLOVIX_H_

#include <string_view>

namespace plovix {

// The project version this library was built as (CMake's PROJECT_VERSION).
std::string_view version();

}  // namespace plovix

#endif  // PLOVIX_PLOVIX_H_

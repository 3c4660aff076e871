// plovix - HTTP/1.1 over Reticulum Network Stack.
//
// The package entry: HttpServer, HttpClient and the version of this build.
//
//   #include "plovix/plovix.h"
//   plovix::HttpServer server(8080);
//   plovix::HttpClient client("b99425e335ed140f72bebdbebcd4db9b", 8080);
//   std::cout << plovix::version();
#ifndef PLOVIX_PLOVIX_H_
#define PLOVIX_PLOVIX_H_

#include <string_view>

#include "plovix/client.h"
#include "plovix/server.h"

namespace plovix {

// The project version this library was built as (CMake's PROJECT_VERSION).
std::string_view version();

}  // namespace plovix

#endif  // PLOVIX_PLOVIX_H_

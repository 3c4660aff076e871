/*
 * Checks that the entry header exposes HttpServer and HttpClient as classes and that version()
 * returns detail::kVersion.
 */
#include "plovix/plovix.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "plovix/version.h"

namespace plovix {
namespace {

TEST(PlovixTest, EntryExportsBothClassesAndTheBuildVersion) {
  static_assert(std::is_class_v<HttpServer> && std::is_class_v<HttpClient>);
  EXPECT_EQ(version(), detail::kVersion);
  EXPECT_EQ(version(), "0.1.0");
}

}  // namespace
}  // namespace plovix

/*
 * Reads the system clock as fractional seconds since the Unix epoch.
 */
#include "rns/clock.h"

#include <chrono>

namespace rns {

double now() {
  using std::chrono::duration;
  using std::chrono::system_clock;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace rns

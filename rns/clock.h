// The wall clock, as the protocol code sees time: seconds since the Unix epoch as a double.
//
// Protocol classes take `now` as a parameter so that tests can drive time; only the I/O
// layer (timers, the Reticulum instance) reads the clock itself.
//
// Thread safety: safe to call from any thread.
#ifndef RNS_CLOCK_H_
#define RNS_CLOCK_H_

namespace rns {

// Current wall-clock time in seconds since 1970-01-01 UTC, with sub-second precision
// (the reference's time.time()).
double now();

}  // namespace rns

#endif  // RNS_CLOCK_H_

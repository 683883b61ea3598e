#pragma once
// The host clock of captured audio: CLOCK_MONOTONIC in seconds. Every capture
// timestamp in the system is on this clock, so stamps from different devices
// can be compared directly.

namespace platform {

double hostTimeSeconds() noexcept;

}  // namespace platform

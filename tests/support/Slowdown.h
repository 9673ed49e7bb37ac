#pragma once

// The sanitiser builds run several times slower than the plain one: a test's bound on time
// (a main-thread hold, a timer's lateness, a close after a bound) is widened by this factor
// there, so that it still tells a linear cost from a runaway one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

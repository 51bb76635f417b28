#pragma once
// Pseudo-random identifiers without cryptographic strength.

#include <string>

namespace base {

// `length` characters, each picked uniformly from 0-9, a-z and A-Z by a generator of the call's
// own, seeded with the current time in nanoseconds. 0 or less gives empty text. Thread-safe.
std::string GetRandomString(int length);

}  // namespace base

/*
 * Builds random text with a generator local to each call, so concurrent callers share no mutable
 * state.
 */
#include "base/random.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>

namespace base {

std::string GetRandomString(int length) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Must precede the cast to size_t below, which would turn a negative length into a huge
  // reservation.
  if (length <= 0) return {};
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::mt19937_64 gen(static_cast<uint64_t>(nanos));
  // Both bounds are inclusive: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) out += kAlphabet[pick(gen)];
  return out;
}

}  // namespace base

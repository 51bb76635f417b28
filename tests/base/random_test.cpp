#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(RandomString, LengthAlphabetAndSpread) {
  EXPECT_EQ(GetRandomString(0), "");
  EXPECT_EQ(GetRandomString(-3), "");
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string id = GetRandomString(20);
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
  // Every character of the alphabet turns up, and only those, over a long text.
  std::string longText = GetRandomString(20000);
  EXPECT_EQ(std::set<char>(longText.begin(), longText.end()),
            std::set<char>(alphabet.begin(), alphabet.end()));
}

}  // namespace
}  // namespace base

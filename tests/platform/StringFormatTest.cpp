/*
 * Checks that stringWithFormat gives printf-style output for a short argument and for a
 * 2000-character one. Also checks that Error::fromErrno starts the description with the context
 * and treats ENOENT, but not EACCES, as not found.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/StringFormat.h"

namespace qs {
namespace {

TEST(StringFormatTest, FormatsShortAndLongTexts) {
  EXPECT_EQ(stringWithFormat("%s-%d", "a", 7), "a-7");
  const std::string longArg(2000, 'x');
  EXPECT_EQ(stringWithFormat("<%s>", longArg.c_str()), "<" + longArg + ">");
}

TEST(ErrorTest, FromErrnoNamesContextAndCause) {
  const Error e = Error::fromErrno(ENOENT, "/no/such");
  EXPECT_TRUE(e.isNotFound());
  EXPECT_EQ(e.description.rfind("/no/such: ", 0), 0u);
  EXPECT_FALSE(Error::fromErrno(EACCES, "x").isNotFound());
}

}  // namespace
}  // namespace qs

#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.hpp"

namespace nodewarden::host {

// A parse result: the value, or no value and this error text (a malformed
// text, so kInvalid).
template <typename T>
void ExpectOutcome(const Expected<T>& got, const std::optional<T>& want, const std::string& error) {
  if (want) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), error);
    EXPECT_EQ(got.error().kind(), Error::Kind::kInvalid);
  }
}

}  // namespace nodewarden::host

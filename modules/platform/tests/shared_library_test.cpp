/*
 * Opens a system library by name and calls a function bound from it, then checks that failures
 * come back as text naming the library and the function.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/shared_library.hpp"
#include "testing/expected_matchers.hpp"

using zelvo_testing::HasValue;

TEST(SharedLibrary, BindsAFunctionOfALibraryOpenedByName) {
  auto library = platform::SharedLibrary::open("libm.so.6");
  ASSERT_THAT(library, HasValue());
  double (*square_root)(double) = nullptr;
  // The pointer's declared type fixes the signature; bind() fills in the address.
  ASSERT_THAT(library->bind(square_root, "sqrt"), HasValue());
  ASSERT_NE(square_root, nullptr);
  EXPECT_DOUBLE_EQ(square_root(6.25), 2.5);
}

TEST(SharedLibrary, FailuresNameTheLibraryAndTheFunction) {
  auto missing = platform::SharedLibrary::open("libzelvo-no-such-library.so.9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot load libzelvo-no-such-library.so.9"), std::string::npos) << missing.error();

  auto library = platform::SharedLibrary::open("libm.so.6");
  ASSERT_THAT(library, HasValue());
  // Starts null, so the last check shows that a failed bind() leaves no address behind.
  void (*nothing)() = nullptr;
  auto bound = library->bind(nothing, "zelvo_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().find("libm.so.6 has no function zelvo_no_such_function"), std::string::npos)
      << bound.error();
  EXPECT_EQ(nothing, nullptr);
}

/*
 * Checks error code names and descriptions, and that any code past the table, even a huge one,
 * maps to the unknown entries.
 */
#include <gtest/gtest.h>

#include "aError.h"

TEST(Error, TextsAndOutOfRange) {
    EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
    EXPECT_STREQ(aError_GetErrorDescription(aErrShortCommand), "Moravenix command to short");
    EXPECT_STREQ(aError_GetErrorText(35), "aErrUnknown");
    EXPECT_STREQ(aError_GetErrorText(4000000000u), "aErrUnknown");
    EXPECT_STREQ(aError_GetErrorDescription(35), "Unknown error");
}

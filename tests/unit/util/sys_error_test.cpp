/*
 * Checks that SysError messages read as operation, one or two paths, a colon and the lower-case
 * errno text, and that Error::Wrap prefixes a message while keeping the inner error reachable
 * through cause().
 */
#include "util/sys_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::util {
namespace {

TEST(SysError, OperationPathAndLowerCaseDescription) {
  EXPECT_EQ(SysError("open", "/etc/x.yaml", ENOENT).message(),
            "open /etc/x.yaml: no such file or directory");
  EXPECT_EQ(SysError("read", "/etc", EISDIR).message(), "read /etc: is a directory");
  EXPECT_EQ(SysError("rename", "/a", "/a.1", EACCES).message(),
            "rename /a /a.1: permission denied");
}

TEST(Error, WrapKeepsTheCause) {
  Error inner("boom");
  Error outer = Error::Wrap("failed to parse status data: ", inner);
  EXPECT_EQ(outer.message(), "failed to parse status data: boom");
  EXPECT_EQ(outer.cause().message(), "boom");
  // A default Error converts to false, and one holding a message converts to true.
  EXPECT_FALSE(Error());
  EXPECT_TRUE(outer);
}

}  // namespace
}  // namespace tarnwick::util

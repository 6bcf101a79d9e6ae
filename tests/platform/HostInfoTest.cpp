/*
 * Checks HostInfo. uuidFromMachineId turns 32 hex digits, surrounding whitespace ignored, into an
 * uppercase UUID grouped 8-4-4-4-12, and returns nullopt for empty, wrong-length, dashed or
 * non-hex input. shortHostName carries no domain part.
 */
#include <gtest/gtest.h>

#include "platform/HostInfo.h"

namespace qs {
namespace {

TEST(HostInfoTest, MachineIdBecomesUuid) {
  struct Case {
    const char* machineId;
    std::optional<std::string> expected;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"  3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"", std::nullopt},
      {"uninitialized", std::nullopt},
      {"3d1219c7c4c5404aaa1f6d2a48adfda", std::nullopt},    // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a", std::nullopt},  // 33 digits
      {"3d1219c7-c4c5-404a-aa1f-6d2a48adfd", std::nullopt},
      {"3g1219c7c4c5404aaa1f6d2a48adfda4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machineId);
    EXPECT_EQ(HostInfo::uuidFromMachineId(c.machineId), c.expected);
  }
}

TEST(HostInfoTest, ShortHostNameHasNoDomain) { EXPECT_EQ(HostInfo::shortHostName().find('.'), std::string::npos); }

}  // namespace
}  // namespace qs

/*
 * Checks that a Device's optional 64-bit journal position and optional mount path come back
 * unchanged from a fresh context after a save, and that deleting the owning account removes its
 * devices from the store.
 */
#include <gtest/gtest.h>

#include <limits>

#include "common/TempDir.h"
#include "model/Account.h"
#include "model/Device.h"
#include "model/ManagedObjectContext.h"
#include "model/PersistentStoreCoordinator.h"
#include "model/QuaysideModel.h"

namespace qs {
namespace {

// Journal positions use all 64 bits and "none yet" must stay apart from 0.
TEST(DeviceTest, PositionsSurviveTheStoreAndGoWithTheirAccount) {
  test::TempDir tmp;
  Error error;
  auto coordinator = PersistentStoreCoordinator::open(quaysideModel(), tmp / "store.sqlite", &error);
  ASSERT_TRUE(coordinator) << error.description;
  // nullopt and 0 must come back as different values, and the two largest values lie above the
  // signed 64-bit range.
  const std::optional<uint64_t> positions[] = {std::nullopt, 0, 1, std::numeric_limits<uint64_t>::max() - 1,
                                               std::numeric_limits<uint64_t>::max()};
  {
    ManagedObjectContext ctx(coordinator);
    auto account = ctx.insertNewObject<Account>("Account");
    account->setUsername("ann");
    for (size_t i = 0; i < std::size(positions); ++i) {
      auto device = ctx.insertNewObject<Device>("Device");
      device->setUUID("UUID-" + std::to_string(i));
      device->setFsEventIdBeforePreviousScan(positions[i]);
      // Odd indexes get a mount path and even ones get none, so both states are checked.
      device->setMountPath(i % 2 ? std::optional<std::string>("/media/disk" + std::to_string(i)) : std::nullopt);
      device->setAccount(account.get());
    }
    ASSERT_TRUE(ctx.save(&error)) << error.description;
  }
  ManagedObjectContext ctx(coordinator);
  auto account = Account::accountWithUsername("ann", ctx);
  ASSERT_TRUE(account);
  auto devices = account->devices();
  ASSERT_EQ(devices.size(), std::size(positions));
  for (auto& device : devices) {
    // No fetch order is assumed: the index is read back from the digits after the five-character
    // "UUID-" prefix.
    const size_t i = std::stoul(device->UUID()->substr(5));
    SCOPED_TRACE(i);
    EXPECT_EQ(device->fsEventIdBeforePreviousScan(), positions[i]);
    EXPECT_EQ(device->mountPath().has_value(), i % 2 == 1);
    EXPECT_EQ(device->account()->objectID(), account->objectID());
  }

  ctx.deleteObject(*account);
  ASSERT_TRUE(ctx.save(&error)) << error.description;
  // Deleting the account removed every one of its devices, so no Device row is left.
  EXPECT_TRUE(ctx.fetch<Device>("Device", Predicate()).empty());
}

}  // namespace
}  // namespace qs

// Protect runs end to end: Update records for real files go through zip,
// encryption, resumable upload and confirmation to a real quayside-service,
// which must then hold every file exactly once with its original bytes.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/PackageController.h"
#include "engine/ProtectTestSupport.h"
#include "model/FileTypeRegister.h"
#include "model/History.h"
#include "model/Keychain.h"
#include "util/General.h"
#include "util/StringMethods.h"

namespace qs {
namespace {

using test::ProtectWorld;

// Collects the "name" entry of each notification's user info, keeping posting order. Because `at`
// throws on a missing key, a notification without "name" fails the test instead of being skipped.
std::vector<std::string> namesOf(const std::vector<PlistValue::Dictionary>& posted) {
  std::vector<std::string> names;
  for (const auto& info : posted) names.push_back(info.at("name").stringValue());
  return names;
}

// Sorts the account's History records by historyId so the result has a fixed order whatever
// `histories()` returns. It keeps only records whose processType() tests false and turns a missing
// summary into "".
std::vector<std::string> summaries(Account& account) {
  std::vector<std::shared_ptr<History>> records = account.histories();
  std::sort(records.begin(), records.end(), [](auto& a, auto& b) { return a->historyId() < b->historyId(); });
  std::vector<std::string> out;
  for (auto& h : records)
    if (!h->processType()) out.push_back(h->summary().value_or(""));
  return out;
}

// Builds an AccountChanges that sets only the password. Giving it to the service store makes it
// reject the client's password, and a second call with kPassword restores it.
service::AccountChanges passwordChange(const std::string& password) {
  service::AccountChanges changes;
  changes.password = password;
  return changes;
}

// actualPathForProtect gives the file's folder, not the file, as "\\\\" + volume + folders joined
// by "\\". For example, volume Root with "/home/a:b/notes:v2.txt" gives "\\\\Root\\home\\a" +
// colon + "b", so the colon in notes:v2 never shows. "/top.txt" gives the bare volume root. The
// volume name is mapped too ("usb:1").
TEST(ProtectOperationTest, ServerPathOfAFile) {
  // ":" and "\\" in a name are written as U+F03A and U+F05C, so that the
  // service's "\\"-separated path keeps them apart from the separator.
  const std::string colon = "\xEF\x80\xBA", backslash = "\xEF\x81\x9C";
  struct Case {
    std::string volume;
    std::string path;
    std::string expected;
  };
  for (const Case& c :
       {Case{"Macintosh HD", "/Users/ann/a.txt", "\\\\Macintosh HD\\Users\\ann"},
        Case{"Root", "/home/a:b/notes:v2.txt", "\\\\Root\\home\\a" + colon + "b"},
        Case{"Root", "/home/x\\y/z.txt", "\\\\Root\\home\\x" + backslash + "y"}, Case{"Root", "/top.txt", "\\\\Root"},
        Case{"usb:1", "/media/usb/x", "\\\\usb" + colon + "1\\media\\usb"}}) {
    // Labels a failing expectation with the path of the case that produced it.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProtectOperation::actualPathForProtect(c.volume, c.path), c.expected);
  }
  // The mapping is reversible, and names that differ only there stay apart.
  for (const char* name : {"a:b.txt", "a b.txt", "x\\y.txt", "plain", "\xEF\x80 broken"}) {
    SCOPED_TRACE(name);
    // Each name must come back byte for byte, including names that need no mapping at all.
    EXPECT_EQ(StringMethods::SK_localNameFromServicePathComponent(StringMethods::SK_servicePathComponent(name)), name);
  }
  // If these two collapsed to one component, the files added at "a:b.txt" and "a b.txt" in the
  // next test would land on one service path.
  EXPECT_NE(StringMethods::SK_servicePathComponent("a:b.txt"), StringMethods::SK_servicePathComponent("a b.txt"));
}

// Files whose names differ only in ":" or "\\" (or in "\\" against a
// folder) become distinct files on the service, each with its own bytes.
TEST(ProtectOperationTest, NamesThatDifferOnlyInColonOrBackslashStayDistinctFiles) {
  // The service must hold four distinct versions with four different contents.
  ProtectWorld world;
  world.addFile("a:b.txt", "colon");
  world.addFile("a b.txt", "space");
  world.addFile("x\\y.txt", "backslash in the name");
  // The file really lives in folder x, but its record's filename is set to the leaf "y.txt". Its
  // service path ends "\\x\\y.txt", while "x\\y.txt" keeps its backslash as U+F05C inside one
  // component.
  world.addFile("x/y.txt", "a file in folder x")->setFilename("y.txt");  // as a scan names it
  world.save();
  // runProtect reloads the account from the store, so `updates()` reads what the run left. Empty
  // means every Update was consumed.
  world.runProtect(world.makeRun());
  EXPECT_TRUE(world.account().updates().empty());
  world.expectServiceHoldsExactlyTheFiles();
}

TEST(ProtectOperationTest, SendsEveryFileOnceAndDropsWhatNeedNotGo) {
  ProtectWorld world;
  const std::string mib(1048576, 'm');
  world.addFile("a.txt", "ten bytes!");
  world.addFile("empty.txt", "");
  world.addFile("notes:v2.txt", test::randomBytes(5000, 1));
  // With the default part size of 1 << 20, the small files up to exactly 1048576 bytes are sent
  // together as one package ("4 files package" below). big.bin goes alone, and large.dat is
  // uploaded in several parts.
  world.addFile("exact.bin", test::randomBytes(1048576, 2));           // largest packaged size
  world.addFile("big.bin", test::randomBytes(1048577, 3));             // one byte more: alone
  world.addFile("large.dat", test::randomBytes(3 * 1048576 + 17, 4));  // several parts
  auto gone = world.addFile("gone.txt", "vanishes after the clean-up");
  const std::string gonePath = *gone->path();
  // gone.txt stays a record but leaves the expected set: it is deleted from disk mid-run, so the
  // service must not hold it.
  world.forgetExpectedFile(gonePath);
  // Unchanged since its last backup: dropped by the run.
  auto same = world.addFile("same.txt", "unchanged");
  // A baseline with the same path and modification date as same.txt marks it as unchanged, so the
  // run drops its Update. It counts in the totals but is never sent.
  auto baseline = world.context().insertNewObject<Baseline>("Baseline");
  baseline->setPath(*same->path());
  baseline->setDateModified(same->dateModified());
  baseline->setShouldUpload(true);
  baseline->setForAccount(&world.account());
  world.forgetExpectedFile(*same->path());
  world.save();

  auto run = world.makeRun();
  std::vector<ProtectOperation::MonitoringEvent> events;
  // Collects every monitoring event in order; the start and end events are checked at the bottom.
  run->setMonitoringSink([&](const ProtectOperation::MonitoringEvent& e) { events.push_back(e); });
  // Both recorders exist before the run starts, so no early notification is missed.
  ProtectWorld::Recorder preprocessing(ProtectOperation::kFilePreprocessingNotification);
  ProtectWorld::Recorder processed(ProtectOperation::kFileProcessedNotification);
  // The file disappears between the clean-up and its turn.
  const auto token = NotificationCenter::defaultCenter().addObserver(ProtectOperation::kFileProcessedNotification,
                                                                     nullptr, [&](const Notification& n) {
                                                                       // The first processed notification has an empty name
                                                                       // (checked below). Removing the file there places
                                                                       // the removal after the clean-up and before any file
                                                                       // is handled.
                                                                       if (n.userInfo.at("name").stringValue().empty())
                                                                         std::filesystem::remove(gonePath);
                                                                     });
  world.runProtect(run);
  NotificationCenter::defaultCenter().removeObserver(token);
  // After start() returns, the run must no longer report that it is preparing.
  EXPECT_FALSE(run->isPreparing());

  world.expectServiceHoldsExactlyTheFiles();
  EXPECT_TRUE(world.account().updates().empty());
  EXPECT_EQ(world.account().baselines().size(), 7u);
  // This pins the exact preprocessing order, empty.txt before a.txt, with the package announced
  // after its four members. A change of ordering fails here.
  EXPECT_EQ(namesOf(preprocessing.posted()),
            (std::vector<std::string>{"empty.txt", "a.txt", "notes:v2.txt", "exact.bin", "4 files package", "big.bin",
                                      "large.dat"}));
  // Started with an empty name, then one per file; the vanished one failed.
  const auto done = processed.posted();
  // Eight notifications: one initial with an empty name, plus the seven files that reached
  // processing (gone.txt included, same.txt not).
  ASSERT_EQ(done.size(), 8u);
  EXPECT_EQ(done.front().at("name").stringValue(), "");
  int failures = 0;
  for (const auto& info : done) {
    if (!info.at("success").boolValue()) {
      ++failures;
      EXPECT_EQ(info.at("name").stringValue(), gonePath);
    }
  }
  EXPECT_EQ(failures, 1);
  // The last processed notification carries the run's protected count.
  EXPECT_EQ(done.back().at("protected").integerValue(), 7);
  // Nothing is left in the working folder but the emptied package bookkeeping.
  for (const auto& entry : std::filesystem::directory_iterator(world.workingDirectory()))
    EXPECT_EQ(entry.path().filename(), PackageController::kPkgInfoFileName);

  const auto texts = summaries(world.account());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Found 7 files");
  // rfind(prefix, 0) == 0 checks only the prefix, so the transferred byte count is left unchecked.
  // The check on the last character then requires the text to end with a newline.
  EXPECT_EQ(texts[1].rfind("Processed 7 files\n7 files successfully protected\nTransfered ", 0), 0u) << texts[1];
  EXPECT_EQ(texts[1].back(), '\n');

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, 0);
  // The start event (state 0) counts all eight candidates; the end event (state 1) counts seven
  // uploads.
  EXPECT_EQ(events[0].totalFilesCount, 8u);  // 7 new files and the unchanged one
  EXPECT_EQ(events[0].unchangedFilesCount, 1u);
  EXPECT_EQ(events[1].state, 1);
  EXPECT_EQ(events[1].uploadedFilesCount, 7u);
  EXPECT_EQ(events[1].errFilesCount, 0u);
}

TEST(ProtectOperationTest, ChangedFilesGrowTheStatisticsOnlyWhenTheyGrew) {
  ProtectWorld world;
  // A modification date older than the files' default one, so both baselines differ from their new
  // records and both count as changed.
  const ManagedObject::Date before(std::chrono::seconds(1600000000));
  struct Change {
    const char* name;
    size_t oldSize;
    size_t newSize;
  };
  for (const Change& c : {Change{"grew.txt", 100, 110}, Change{"shrank.txt", 200, 150}}) {
    auto update = world.addFile(c.name, std::string(c.newSize, 'n'));
    auto baseline = world.context().insertNewObject<Baseline>("Baseline");
    baseline->setPath(*update->path());
    baseline->setFileExt("txt");
    // The baselines carry the old sizes, 100 and 200, which the run recounts into the register as
    // 300.
    baseline->setSizeBytes(c.oldSize);
    baseline->setDateModified(before);
    baseline->setShouldUpload(true);
    baseline->setForAccount(&world.account());
  }
  // This register maps "txt" to Documents, giving the recount a register to fill. Exactly one must
  // exist afterwards.
  auto reg = world.context().insertNewObject<FileTypeRegister>("FileTypeRegister");
  reg->setFileExt("txt");
  reg->setFileType("Documents");
  world.account().addFileTypeRegisterObject(*reg);
  world.save();

  auto run = world.makeRun();
  ProtectWorld::Recorder processed(ProtectOperation::kFileProcessedNotification);
  world.runProtect(run);

  // The run starts from the recounted registers (the baselines' 300 bytes);
  // only the file that grew adds its 10 bytes.
  const auto done = processed.posted();
  ASSERT_EQ(done.size(), 3u);
  // The starting total is 100 + 200 from the baselines. grew.txt adds 110 - 100 = 10. shrank.txt
  // (200 to 150) adds nothing, so the total ends at 310 instead of dropping to 260.
  EXPECT_EQ(done.front().at("protectSize").integerValue(), 300);
  EXPECT_EQ(done.back().at("protectSize").integerValue(), 310);
  auto registers = world.account().typeCounts();
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0]->SizeInBytes(), 310u);
  world.expectServiceHoldsExactlyTheFiles();
}

TEST(ProtectOperationTest, FourHundredAndOneSmallFilesTravelInTwoPackages) {
  ProtectWorld world;
  for (int i = 0; i < 401; ++i)
    world.addFile(stringWithFormat("f%03d.txt", i), test::randomBytes(100 + static_cast<size_t>(i), 100 + i));
  auto run = world.makeRun();
  ProtectWorld::Recorder preprocessing(ProtectOperation::kFilePreprocessingNotification);
  world.runProtect(run);

  std::vector<std::string> packages;
  for (const std::string& name : namesOf(preprocessing.posted()))
    if (name.find("package") != std::string::npos) packages.push_back(name);
  // One package takes at most 400 files here, so the 401st travels in a package of its own.
  EXPECT_EQ(packages, (std::vector<std::string>{"400 files package", "1 files package"}));
  EXPECT_TRUE(world.account().updates().empty());
  world.expectServiceHoldsExactlyTheFiles();
}

TEST(ProtectOperationTest, FailedConfirmationIsSentAgainWithoutZipping) {
  ProtectWorld world;
  // One byte over 1 MiB, so this file is sent alone and its encrypted upload is kept between runs.
  auto update = world.addFile("big.bin", test::randomBytes(1048577, 9));
  const std::string path = *update->path();

  // The service stops accepting the password just before the confirmation.
  auto first = world.makeRun();
  const auto token = NotificationCenter::defaultCenter().addObserver(
      ProtectOperation::kProgressHandlerNotification, first.get(), [&](const Notification& n) {
        if (n.userInfo.at("taskName").stringValue() == "Protecting" &&
            n.userInfo.at("filename").stringValue() == "big.bin") {
          EXPECT_TRUE(world.service().store().updateAccount(test::kUser, passwordChange("changed-pw"), nullptr));
        }
      });
  world.runProtect(first);
  NotificationCenter::defaultCenter().removeObserver(token);

  auto left = world.account().updates();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->statusDesc(), "Could not confirm upload. Will retry next run.");
  const std::optional<std::string> encrypted = left[0]->uploadFilename();
  ASSERT_TRUE(encrypted);
  // The encrypted file is kept in the working folder, named by the Update, ready for the next run.
  EXPECT_TRUE(std::filesystem::exists(world.workingDirectory() / *encrypted));
  // Without a confirmation the service files no version.
  EXPECT_TRUE(world.service().store().versions(world.serviceAccountId()).empty());
  const auto texts = summaries(world.account());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1],
            "Processed 1 files\n0 files successfully protected\nTransfered 0 Bytes\n"
            "Failed to protect these files:\n" +
                path + "\n");

  // Restores the service password; makeRun stores kPassword in the keychain again as well.
  ASSERT_TRUE(world.service().store().updateAccount(test::kUser, passwordChange(test::kPassword), nullptr));
  auto second = world.makeRun();
  ProtectWorld::Recorder progress(ProtectOperation::kProgressHandlerNotification, second.get());
  world.runProtect(second);
  // The retry must reuse the kept encrypted file. Any zipping or encrypting progress would mean
  // the file was prepared again.
  for (const auto& info : progress.posted()) {
    const std::string task = info.at("taskName").stringValue();
    EXPECT_NE(task, "Zipping");
    EXPECT_NE(task, "Encrypting");
  }
  EXPECT_TRUE(world.account().updates().empty());
  // Once confirmed, the kept encrypted file is removed.
  EXPECT_FALSE(std::filesystem::exists(world.workingDirectory() / *encrypted));
  world.expectServiceHoldsExactlyTheFiles();
}

TEST(ProtectOperationTest, RunsThatCannotStartWriteNothing) {
  struct Case {
    const char* name;
    bool withUpdate;
    bool withPassword;
    // Both cases must stop before any monitoring event, History record or service version.
    bool endsWithProgressOff;  // the last progress report says "nothing to show"
  };
  // With no updates, the run ends with an empty task name. Without a keychain password it stops
  // while "Preparing", and its Update stays.
  for (const Case& c : {Case{"no updates", false, true, true}, Case{"no keychain password", true, false, false}}) {
    SCOPED_TRACE(c.name);
    ProtectWorld world;
    if (c.withUpdate) world.addFile("a.txt", "some bytes");
    auto run = world.makeRun();
    if (!c.withPassword) {
      // This happens after makeRun, because makeRun itself stores the password in the keychain.
      ASSERT_EQ(Keychain::deleteItemForUsername(test::kUser), Keychain::kSuccess);
    }
    int events = 0;
    run->setMonitoringSink([&](const ProtectOperation::MonitoringEvent&) { ++events; });
    ProtectWorld::Recorder progress(ProtectOperation::kProgressHandlerNotification, run.get());
    world.runProtect(run);
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(summaries(world.account()).empty());
    EXPECT_EQ(world.account().updates().size(), c.withUpdate ? 1u : 0u);
    EXPECT_TRUE(world.service().store().versions(world.serviceAccountId()).empty());
    const auto posted = progress.posted();
    ASSERT_FALSE(posted.empty());
    // The last progress report tells the two cases apart: empty after "no updates", "Preparing"
    // when the password is missing.
    EXPECT_EQ(posted.back().at("taskName").stringValue(), c.endsWithProgressOff ? "" : "Preparing");
  }
}

}  // namespace
}  // namespace qs

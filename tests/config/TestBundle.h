#pragma once

// A bundle in a temporary folder whose information dictionary is the one a
// test gives, so configuration readers can be tried on any deployment data.

#include <gtest/gtest.h>

#include <memory>

#include "common/TempDir.h"
#include "platform/Bundle.h"

namespace qs::test {

class TestBundle {
 public:
  explicit TestBundle(const PlistValue::Dictionary& info) {
    EXPECT_TRUE(PlistValue(info).writeFile(m_dir / "Info.plist", PlistValue::Format::Xml));
    m_bundle = std::make_unique<Bundle>(m_dir.path());
  }
  const Bundle& bundle() const { return *m_bundle; }
  const std::filesystem::path& path() const { return m_dir.path(); }

 private:
  TempDir m_dir;
  std::unique_ptr<Bundle> m_bundle;
};

}  // namespace qs::test

/*
 * Checks how HistogramLayout turns type sizes and a view size into columns, bar frames and
 * heights, and how it reads colours and register rows. Each test sets entries with setData, sets a
 * view size, then reads the results. Changing only the view size re-derives the columns for data
 * already set. The expected widths fit columns at least 80 points wide and bars of 0.85 × column
 * width − 2, capped at 120.
 */
#include <gtest/gtest.h>

#include "desktop/HistogramLayout.h"

namespace qs {
namespace {

// Names each entry "type" plus its input position, so after the layout sorts by size a name still
// shows which input it came from.
std::vector<HistogramLayout::Entry> entries(std::vector<uint64_t> sizes) {
  std::vector<HistogramLayout::Entry> out;
  for (size_t i = 0; i < sizes.size(); ++i) out.push_back({"type" + std::to_string(i), sizes[i]});
  return out;
}

TEST(HistogramLayoutTest, ColumnsWidthsAndTheOthersColumn) {
  struct Case {
    const char* what;
    size_t types;
    double width;
    int columns;
    double barWidth;
  } cases[] = {
      {"no registers", 0, 600, 0, 0},
      {"five types in 600 points: 120-point columns, 100-point bars", 5, 600, 5, 100},
      {"twelve types in 400 points: five columns", 12, 400, 5, 0.85 * 80 - 2},
      {"a wide column caps its bar at 120 points", 2, 600, 2, 120},
      {"a column just too narrow for all types", 8, 639, 7, 0.85 * (639.0 / 7) - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistogramLayout layout;
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < c.types; ++i) sizes.push_back(1000 * (i + 1));
    layout.setData(entries(sizes));
    layout.setViewSize(c.width, 200);
    // In the last case, eight columns in 639 points would be 79.875 points wide, under 80, so only
    // seven fit, each 639/7 ≈ 91.3 wide.
    EXPECT_EQ(layout.numColsToShow(), c.columns);
    if (c.columns > 0) {
      EXPECT_NEAR(layout.frameForBarWithIndex(0).width, c.barWidth, 1e-9);
    }
    // Nothing beyond the shown columns has a frame.
    EXPECT_TRUE(layout.frameForBarWithIndex(c.columns).isEmpty());
  }
}

TEST(HistogramLayoutTest, TheLastNarrowColumnCollectsTheSmallestTypes) {
  HistogramLayout layout;
  // Given out of order: the layout sorts them, largest first.
  layout.setData(entries({5, 120, 7, 1200, 60, 3, 11, 900, 2, 40, 1, 300}));
  // 400 points hold five 80-point columns for twelve types, so the four largest keep their own
  // columns and the fifth collects the rest.
  layout.setViewSize(400, 200);
  ASSERT_EQ(layout.numColsToShow(), 5);
  EXPECT_EQ(layout.contentTypeForIndex(4), "Others");
  EXPECT_EQ(layout.contentTypeForIndex(0), "type3");  // 1200
  EXPECT_EQ(layout.sizeForIndex(0), 1200u);
  EXPECT_EQ(layout.sizeForIndex(3), 120u);
  // 60 + 40 + 11 + 7 + 5 + 3 + 2 + 1: the fifth to twelfth largest.
  EXPECT_EQ(layout.sizeForIndex(4), 129u);
  // The scale stays the largest single type, not the sum.
  EXPECT_EQ(layout.maxValue(), 1200u);

  // When every type has its column, the last one keeps its own name.
  layout.setViewSize(12 * 80, 200);
  EXPECT_EQ(layout.numColsToShow(), 12);
  EXPECT_EQ(layout.contentTypeForIndex(11), "type10");
  EXPECT_EQ(layout.sizeForIndex(11), 1u);
}

TEST(HistogramLayoutTest, BarHeightsKeepSmallTypesVisibleAndZeroSizesFlat) {
  HistogramLayout layout;
  layout.setData(entries({1000000, 1000, 500000}));
  layout.setViewSize(600, 234);  // 200 points for the bars
  // Sorted largest first, index 1 is 500000 and index 2 is 1000. Against 1000000 over 200 points
  // they give 100 and 0.2, and the 0.2 is shown as 2.
  EXPECT_DOUBLE_EQ(layout.heightForBarAtIndex(0), 200);
  EXPECT_DOUBLE_EQ(layout.heightForBarAtIndex(1), 100);
  EXPECT_DOUBLE_EQ(layout.heightForBarAtIndex(2), 2);  // a thousandth still shows 2 points
  const HistogramLayout::Rect frame = layout.frameForBarWithIndex(1);
  // 600 points give three 200-point columns. The bar is capped at 120 rather than 168 and centred,
  // 40 points in, so it starts at 240.
  EXPECT_DOUBLE_EQ(frame.x, 200 + (200 - 120) / 2.0);
  EXPECT_DOUBLE_EQ(frame.y, 17);

  layout.setData(entries({0, 0, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layout.heightForBarAtIndex(i), 0);
}

TEST(HistogramLayoutTest, ColoursTakeTurnsAndRegisterRowsAreRead) {
  EXPECT_EQ(HistogramLayout::colorForIndex(0), (HistogramLayout::Color{248, 150, 206}));
  EXPECT_EQ(HistogramLayout::colorForIndex(6), (HistogramLayout::Color{203, 147, 255}));
  EXPECT_EQ(HistogramLayout::colorForIndex(7), HistogramLayout::colorForIndex(0));

  PlistValue::Dictionary documents{{"contentType", PlistValue("Documents")}, {"size", PlistValue(int64_t{4096})}};
  PlistValue::Dictionary broken{{"size", PlistValue(int64_t{-5})}};
  // The second row is kept with an empty name and zero size rather than dropped.
  const auto read = HistogramLayout::entriesFromTypeSizes({documents, broken});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].contentType, "Documents");
  EXPECT_EQ(read[0].size, 4096u);
  EXPECT_EQ(read[1].contentType, "");
  EXPECT_EQ(read[1].size, 0u);  // a negative total counts as nothing
}

}  // namespace
}  // namespace qs

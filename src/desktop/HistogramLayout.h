#pragma once

// HistogramLayout: the geometry of the home tab's content-type histogram,
// without any toolkit. One column per content type, largest first; when the
// view is too narrow for a column of at least kMinColumnWidth per type, the
// last column collects every type that has no column of its own and is named
// "Others". Coordinates have their origin at the bottom-left corner, bars
// grow upwards from kBarBottom; the widget flips them for drawing.
//
// Not thread-safe; the histogram widget owns one on the main thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace qs {

class HistogramLayout {
 public:
  struct Entry {
    std::string contentType;
    uint64_t size = 0;
  };
  struct Color {
    int red, green, blue;
    bool operator==(const Color&) const = default;
  };
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return width <= 0 && height <= 0; }
  };

  static constexpr double kMinColumnWidth = 80;
  static constexpr double kBarBottom = 17;
  static constexpr double kLabelSpace = 34;
  static constexpr double kMinBarHeight = 2;
  static constexpr double kMaxBarWidth = 120;

  // The bar colours, taken in turn (bar i has colour i mod 7).
  static const std::array<Color, 7>& barColors();
  static Color colorForIndex(int index) { return barColors()[static_cast<size_t>(index) % barColors().size()]; }

  // Entries in any order; they are kept sorted by size, largest first (types
  // of equal size keep the order they came in).
  void setData(std::vector<Entry> entries);
  // The {"contentType", "size"} dictionaries of the account's type registers.
  static std::vector<Entry> entriesFromTypeSizes(const std::vector<PlistValue::Dictionary>& sizes);
  void setViewSize(double width, double height) {
    m_width = width;
    m_height = height;
  }

  const std::vector<Entry>& entries() const { return m_entries; }
  int numColsToShow() const;
  uint64_t sizeForIndex(int index) const;
  std::string contentTypeForIndex(int index) const;
  std::string sizeStringForIndex(int index) const;
  // The largest single entry (the scale of every bar, also of "Others").
  uint64_t maxValue() const;
  double heightForBarAtIndex(int index) const;
  Rect frameForBarWithIndex(int index) const;
  // The width of one column (0 without columns).
  double columnWidth() const;

 private:
  std::vector<Entry> m_entries;
  double m_width = 0;
  double m_height = 0;
};

}  // namespace qs

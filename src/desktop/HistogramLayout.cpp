/*
 * Works out the histogram's columns, labels and bar rectangles from the entries, which are kept
 * largest first, and from the view size given to setViewSize. Every per-index query goes through
 * numColsToShow, so when not every entry fits, the last visible column stands for itself plus
 * every entry after it. Bar heights are scaled against the single largest entry.
 */
#include "desktop/HistogramLayout.h"

#include <algorithm>
#include <cmath>

#include "platform/Bundle.h"
#include "util/General.h"

namespace qs {

const std::array<HistogramLayout::Color, 7>& HistogramLayout::barColors() {
  static const std::array<Color, 7> colors{{{248, 150, 206},
                                            {249, 205, 154},
                                            {252, 255, 153},
                                            {209, 255, 203},
                                            {211, 255, 255},
                                            {163, 202, 255},
                                            {203, 147, 255}}};
  return colors;
}

void HistogramLayout::setData(std::vector<Entry> entries) {
  // The entries are sorted before they are stored, so index 0 is always the largest; the stable
  // sort keeps entries of equal size in the order they came in.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.size > b.size; });
  m_entries = std::move(entries);
}

std::vector<HistogramLayout::Entry> HistogramLayout::entriesFromTypeSizes(
    const std::vector<PlistValue::Dictionary>& sizes) {
  std::vector<Entry> entries;
  // A row without a string "contentType" keeps an empty type, and a row without "size" keeps 0;
  // every row still becomes an entry.
  for (const PlistValue::Dictionary& row : sizes) {
    Entry entry;
    if (auto type = row.find("contentType"); type != row.end() && type->second.isString())
      entry.contentType = type->second.stringValue();
    if (auto size = row.find("size"); size != row.end()) {
      // A negative total (a damaged register) counts as nothing.
      const int64_t value = size->second.integerValue();
      entry.size = value > 0 ? static_cast<uint64_t>(value) : 0;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

int HistogramLayout::numColsToShow() const {
  const auto n = static_cast<int>(m_entries.size());
  if (n == 0) return 0;
  // The division is in double. With a width of 400 and 4 entries, each gets 100 >= 80 and all 4
  // show. With 6 entries, 66.7 < 80, so floor(400 / 80) = 5 columns show. A negative width gives
  // 0.
  if (m_width / n >= kMinColumnWidth) return n;
  return std::max(0, static_cast<int>(std::floor(m_width / kMinColumnWidth)));
}

uint64_t HistogramLayout::sizeForIndex(int index) const {
  const int columns = numColsToShow();
  if (index < 0 || index >= columns) return 0;
  // The last visible column sums every entry from its index on; when every entry fits, that sum is
  // just its own size.
  if (index != columns - 1) return m_entries[static_cast<size_t>(index)].size;
  uint64_t sum = 0;
  for (size_t i = static_cast<size_t>(index); i < m_entries.size(); ++i) sum += m_entries[i].size;
  return sum;
}

std::string HistogramLayout::contentTypeForIndex(int index) const {
  const int columns = numColsToShow();
  if (index < 0 || index >= columns) return std::string();
  // The label is "Others" only when entries were folded into the last column; otherwise that
  // column keeps its own type.
  if (index == columns - 1 && columns < static_cast<int>(m_entries.size())) return QSLocalizedString("Others");
  return m_entries[static_cast<size_t>(index)].contentType;
}

std::string HistogramLayout::sizeStringForIndex(int index) const { return General::sizeString(sizeForIndex(index)); }

uint64_t HistogramLayout::maxValue() const {
  uint64_t largest = 0;
  for (const Entry& entry : m_entries) largest = std::max(largest, entry.size);
  return largest;
}

double HistogramLayout::heightForBarAtIndex(int index) const {
  const uint64_t scale = maxValue();
  // Without entries, or when all sizes are 0, every height is 0, with no kMinBarHeight floor.
  if (scale == 0) return 0;
  const double height =
      static_cast<double>(sizeForIndex(index)) / static_cast<double>(scale) * (m_height - kLabelSpace);
  // A nonzero scale lifts every bar, even one of size 0, to at least kMinBarHeight so it stays
  // visible.
  return std::max(height, kMinBarHeight);
}

double HistogramLayout::columnWidth() const {
  const int columns = numColsToShow();
  return columns > 0 ? m_width / columns : 0;
}

HistogramLayout::Rect HistogramLayout::frameForBarWithIndex(int index) const {
  if (index < 0 || index >= numColsToShow()) return Rect{};
  const double w = columnWidth();
  // The bar takes 85% of the column less 2, at most kMaxBarWidth, and is centred in its column.
  // For a column 100 wide, b = 83 and bar 1 starts at x = 100 + 8.5.
  const double b = std::min(0.85 * w - 2, kMaxBarWidth);
  return Rect{index * w + (w - b) / 2, kBarBottom, b, heightForBarAtIndex(index)};
}

}  // namespace qs

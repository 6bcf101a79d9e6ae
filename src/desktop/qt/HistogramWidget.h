#pragma once

// HistogramWidget: draws the home tab's content-type histogram from a
// HistogramLayout (bars, a name and a size text under each bar). The
// background is white in every palette, so the bar colours read the same in
// a dark theme; the label text is drawn dark for the same reason.

#include <QWidget>

#include "desktop/HistogramLayout.h"

namespace qs {

class HistogramWidget : public QWidget {
  Q_OBJECT
 public:
  explicit HistogramWidget(QWidget* parent = nullptr);

  void setHistogramData(std::vector<HistogramLayout::Entry> entries);
  const HistogramLayout& layout() const { return m_layout; }

  QSize sizeHint() const override { return {600, 220}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  HistogramLayout m_layout;
};

}  // namespace qs

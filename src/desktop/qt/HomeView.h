#pragma once

// HomeView: the home tab: the coloured status area with the guidance text
// and the status image, the status line, and the content-type histogram.

#include <QLabel>
#include <QWidget>

#include "desktop/qt/HistogramWidget.h"
#include "desktop/qt/StatusArea.h"

namespace qs {

class HomeView : public QWidget {
  Q_OBJECT
 public:
  explicit HomeView(QWidget* parent = nullptr);

  StatusArea* statusArea() const { return m_statusArea; }
  HistogramWidget* histogram() const { return m_histogram; }
  QLabel* statusLine() const { return m_statusLine; }
  QLabel* uploadSize() const { return m_uploadSize; }

 private:
  StatusArea* m_statusArea;
  HistogramWidget* m_histogram;
  QLabel* m_statusLine;
  QLabel* m_uploadSize;
};

}  // namespace qs

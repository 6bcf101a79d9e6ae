/*
 * Builds the home tab by stacking the status area, status line, upload-size label and histogram
 * top to bottom in one vertical layout.
 */
#include "desktop/qt/HomeView.h"

#include <QVBoxLayout>

namespace qs {

HomeView::HomeView(QWidget* parent) : QWidget(parent) {
  m_statusArea = new StatusArea(this);
  m_statusLine = new QLabel(this);
  m_statusLine->setObjectName("homeStatusLine");
  m_uploadSize = new QLabel(this);
  m_histogram = new HistogramWidget(this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_statusArea);
  layout->addWidget(m_statusLine);
  layout->addWidget(m_uploadSize);
  // Stretch factor 1 gives the histogram all spare height; the three widgets above keep their size
  // hints.
  layout->addWidget(m_histogram, 1);
}

}  // namespace qs

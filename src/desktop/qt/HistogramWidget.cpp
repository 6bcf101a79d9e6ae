/*
 * Draws the content-type histogram from a HistogramLayout that holds the data and the view size.
 * The layout gets the size both when data is set and on every resize. paintEvent() turns the
 * layout's bottom-left-origin frames into Qt's top-left coordinates. It then writes each shown
 * column's name in the strip below its bar and its size above the bar.
 */
#include "desktop/qt/HistogramWidget.h"

#include <QPainter>
#include <QResizeEvent>

namespace qs {

HistogramWidget::HistogramWidget(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(120);
  setAccessibleName(tr("Backed-up size by content type"));
}

void HistogramWidget::setHistogramData(std::vector<HistogramLayout::Entry> entries) {
  m_layout.setData(std::move(entries));
  // The size is set here too, because new data may arrive without a resize following it.
  m_layout.setViewSize(width(), height());
  update();
}

void HistogramWidget::resizeEvent(QResizeEvent* event) {
  m_layout.setViewSize(event->size().width(), event->size().height());
  QWidget::resizeEvent(event);
}

void HistogramWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  const int h = height();
  const int entries = static_cast<int>(m_layout.entries().size());
  // Bars: the layout's origin is the bottom-left corner.
  for (int i = 0; i < entries; ++i) {
    const HistogramLayout::Rect frame = m_layout.frameForBarWithIndex(i);
    // Bars with an empty frame are not drawn.
    if (frame.isEmpty()) continue;
    const HistogramLayout::Color c = HistogramLayout::colorForIndex(i);
    // Flips the y axis: with height 120, a frame at y 20 with height 50 has its top at 120 - 20 -
    // 50 = 50.
    painter.fillRect(QRectF(frame.x, h - frame.y - frame.height, frame.width, frame.height),
                     QColor(c.red, c.green, c.blue));
  }
  // Labels: the name in the strip under the bar, the size just above it.
  painter.setPen(QColor(40, 40, 40));
  QFont small = font();
  // One point smaller than the widget's font, but never below 7 points.
  small.setPointSizeF(std::max(7.0, small.pointSizeF() - 1));
  painter.setFont(small);
  const QFontMetrics metrics(small);
  const double w = m_layout.columnWidth();
  const double strip = HistogramLayout::kBarBottom;
  // Labels follow numColsToShow(), which may be fewer than the entries drawn above.
  for (int i = 0; i < m_layout.numColsToShow(); ++i) {
    const QString name = QString::fromStdString(m_layout.contentTypeForIndex(i));
    const QString size = QString::fromStdString(m_layout.sizeStringForIndex(i));
    // The size label sits in a strip-high box above the bar, clamped to 0 so a full-height bar
    // keeps its label inside the widget.
    const double barTop = h - strip - m_layout.heightForBarAtIndex(i);
    painter.drawText(QRectF(i * w, h - strip, w, strip), Qt::AlignCenter,
                     metrics.elidedText(name, Qt::ElideRight, static_cast<int>(w) - 4));
    painter.drawText(QRectF(i * w, std::max(0.0, barTop - strip), w, strip), Qt::AlignCenter, size);
  }
}

}  // namespace qs

/*
 * A widget that paints a rounded band in the colour StageDisplay gives for the current stage, with
 * a centred bold title and a thin busy bar beneath it. setStage stores the stage, shows or hides
 * the bar and schedules a repaint; paintEvent looks the colour up again on each paint.
 */
#include "desktop/qt/StageArea.h"

#include <QPainter>
#include <QVBoxLayout>

namespace qs {

StageArea::StageArea(const QString& title, QWidget* parent) : QWidget(parent) {
  m_title = new QLabel(title, this);
  m_title->setAlignment(Qt::AlignCenter);
  m_title->setStyleSheet("color: black; font-weight: bold;");
  m_busy = new QProgressBar(this);
  // A range of 0 to 0 makes QProgressBar show a moving busy animation instead of a percentage.
  m_busy->setRange(0, 0);  // indeterminate
  m_busy->setTextVisible(false);
  m_busy->setMaximumHeight(8);
  m_busy->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_title);
  layout->addWidget(m_busy);
  setMinimumSize(140, 56);
  setAccessibleName(title);
}

QColor StageArea::color() const {
  const StageDisplay::Color c = StageDisplay::colorForStage(m_stage);
  return QColor(c.red, c.green, c.blue);
}

void StageArea::setStage(StageDisplay::Stage stage, bool busy) {
  m_stage = stage;
  m_busy->setVisible(busy);
  update();
}

void StageArea::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color());
  // Inset by one pixel on each side so that the antialiased rounded edge is not cut off at the
  // widget's border.
  painter.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 6, 6);
}

}  // namespace qs

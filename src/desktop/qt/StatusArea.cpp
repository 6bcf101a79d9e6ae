#include "desktop/qt/StatusArea.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace qs {

StatusArea::StatusArea(QWidget* parent) : QWidget(parent) {
  m_image = new QLabel(this);
  m_image->setFixedSize(64, 64);
  m_image->setScaledContents(true);
  m_title = new QLabel(this);
  QFont big = m_title->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  m_title->setFont(big);
  m_title->setObjectName("statusTitle");
  m_guidance = new QLabel(this);
  m_guidance->setWordWrap(true);
  m_guidance->setObjectName("guidance");
  m_guidance->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto* texts = new QVBoxLayout;
  texts->addWidget(m_title);
  texts->addWidget(m_guidance, 1);
  auto* row = new QHBoxLayout(this);
  row->addWidget(m_image, 0, Qt::AlignTop);
  row->addLayout(texts, 1);
  row->setContentsMargins(16, 12, 16, 12);
}

void StatusArea::apply(const StageDisplay::StatusArea& area) {
  m_gradient = area.gradient;
  if (area.title) m_title->setText(QString::fromStdString(*area.title));
  // White on a gradient; otherwise the palette's own text colour, which is
  // what keeps the texts readable in a dark theme.
  const QString style = area.whiteText ? "color: white;" : QString();
  m_title->setStyleSheet(style);
  m_guidance->setStyleSheet(style);
  update();
}

void StatusArea::paintEvent(QPaintEvent*) {
  if (m_gradient.empty()) return;
  QPainter painter(this);
  // The stops run from the bottom edge (0) to the top edge (1).
  QLinearGradient gradient(0, height(), 0, 0);
  for (const auto& stop : m_gradient)
    gradient.setColorAt(stop.location, QColor(stop.color.red, stop.color.green, stop.color.blue));
  painter.fillRect(rect(), gradient);
}

}  // namespace qs

/*
 * Builds the backup tab's child widgets and lays them out: a top row with the status line and the
 * button, a row of three stage areas, then the counter, task, progress bar and guidance. It keeps
 * only pointers to its children, which the owner fills through the accessors. A click on the
 * button is passed on as the buttonPressed signal.
 */
#include "desktop/qt/BackupView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qs {

BackupView::BackupView(QWidget* parent) : QWidget(parent) {
  m_statusLine = new QLabel(this);
  m_statusLine->setObjectName("backupStatusLine");
  QFont big = m_statusLine->font();
  // The status line is 1.3 times the inherited size, in bold.
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  m_statusLine->setFont(big);
  m_button = new QPushButton(this);
  m_button->setObjectName("startStopButton");
  m_button->setDefault(true);
  connect(m_button, &QPushButton::clicked, this, &BackupView::buttonPressed);
  m_counter = new QLabel(this);
  m_task = new QLabel(this);
  // Plain text, so a file name that looks like markup is shown as it is.
  m_task->setTextFormat(Qt::PlainText);
  m_task->setMinimumWidth(200);
  m_progress = new QProgressBar(this);
  m_progress->setRange(0, 101);
  m_guidance = new QLabel(this);
  m_guidance->setWordWrap(true);
  m_guidance->setObjectName("backupGuidance");
  m_scanning = new StageArea(tr("Scanning"), this);
  m_preparing = new StageArea(tr("Preparing"), this);
  m_protecting = new StageArea(tr("Protecting"), this);

  auto* top = new QHBoxLayout;
  // Stretch 1 gives the status line the spare width, while the button keeps its natural size.
  top->addWidget(m_statusLine, 1);
  top->addWidget(m_button);
  auto* stages = new QHBoxLayout;
  stages->addWidget(m_scanning);
  stages->addWidget(m_preparing);
  stages->addWidget(m_protecting);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(stages);
  layout->addWidget(m_counter);
  layout->addWidget(m_task);
  layout->addWidget(m_progress);
  layout->addSpacing(12);
  layout->addWidget(m_guidance);
  // The stretch takes the spare height, so the widgets stay at the top.
  layout->addStretch(1);
}

}  // namespace qs

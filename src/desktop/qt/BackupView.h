#pragma once

// BackupView: the backup tab: the status line, the start/stop/pause/resume
// button, the run's counter, current file and progress bar, the three stage
// areas and the guidance text.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "desktop/qt/StageArea.h"

namespace qs {

class BackupView : public QWidget {
  Q_OBJECT
 public:
  explicit BackupView(QWidget* parent = nullptr);

  QLabel* statusLine() const { return m_statusLine; }
  QPushButton* button() const { return m_button; }
  QLabel* counter() const { return m_counter; }
  QLabel* taskText() const { return m_task; }
  QProgressBar* progressBar() const { return m_progress; }
  QLabel* guidance() const { return m_guidance; }
  StageArea* scanning() const { return m_scanning; }
  StageArea* preparing() const { return m_preparing; }
  StageArea* protecting() const { return m_protecting; }

 Q_SIGNALS:
  void buttonPressed();

 private:
  QLabel* m_statusLine;
  QPushButton* m_button;
  QLabel* m_counter;
  QLabel* m_task;
  QProgressBar* m_progress;
  QLabel* m_guidance;
  StageArea* m_scanning;
  StageArea* m_preparing;
  StageArea* m_protecting;
};

}  // namespace qs

#pragma once

// StageArea: one of the backup tab's three stage areas (scanning,
// preparing, protecting): a coloured band with the stage's name and a busy
// indicator.

#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "desktop/StageDisplay.h"

namespace qs {

class StageArea : public QWidget {
  Q_OBJECT
 public:
  StageArea(const QString& title, QWidget* parent = nullptr);

  void setStage(StageDisplay::Stage stage, bool busy);
  StageDisplay::Stage stage() const { return m_stage; }
  bool busy() const { return !m_busy->isHidden(); }
  QColor color() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* m_title;
  QProgressBar* m_busy;
  StageDisplay::Stage m_stage = StageDisplay::Stage::Idle;
};

}  // namespace qs

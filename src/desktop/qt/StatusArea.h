#pragma once

// StatusArea: the home tab's coloured status area: a title and the guidance
// text over a gradient (an account problem, a completed run) or over the
// window's own background.

#include <QLabel>
#include <QWidget>

#include "desktop/StageDisplay.h"

namespace qs {

class StatusArea : public QWidget {
  Q_OBJECT
 public:
  explicit StatusArea(QWidget* parent = nullptr);

  void apply(const StageDisplay::StatusArea& area);
  void setGuidance(const QString& text) { m_guidance->setText(text); }
  QString title() const { return m_title->text(); }
  QString guidance() const { return m_guidance->text(); }
  const std::vector<StageDisplay::GradientStop>& gradient() const { return m_gradient; }
  QLabel* imageLabel() const { return m_image; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* m_image;
  QLabel* m_title;
  QLabel* m_guidance;
  std::vector<StageDisplay::GradientStop> m_gradient;
};

}  // namespace qs

#pragma once

// SupportWindow: the support links of the installation (general support,
// chat, knowledge base, new ticket) and what the client knows about itself.
// A link without a URL is shown as its "Invalid link to ..." text, not as a
// link.

#include <QLabel>
#include <QWidget>
#include <vector>

namespace qs {

class SupportWindow : public QWidget {
  Q_OBJECT
 public:
  explicit SupportWindow(QWidget* parent = nullptr);
  // Reads the links again (the configuration may have changed).
  void reload();
  const std::vector<QLabel*>& links() const { return m_links; }

 private:
  std::vector<QLabel*> m_links;
  QLabel* m_about;
};

}  // namespace qs

/*
 * Builds a window with a title, one label per entry in kLinks and an about line, then fills them
 * in through reload(). For each link, reload reads the URL for that entry's configuration key and
 * either shows it as a clickable link with a translated label or shows the entry's localized
 * fallback text as disabled plain text. The about line shows the product name, version and local
 * host name.
 */
#include "desktop/qt/SupportWindow.h"

#include <QUrl>
#include <QVBoxLayout>

#include "config/Configuration.h"
#include "platform/Bundle.h"
#include "util/General.h"

namespace qs {

namespace {

struct Link {
  const char* key;
  const char* label;
  const char* invalid;
};
constexpr Link kLinks[] = {
    {"SK_ContactUrl", "General support", "Invalid link to General Support"},
    {"SK_LiveChatUrl", "Chat", "Invalid link to Chat Support"},
    {"SK_KnowledgeBaseUrl", "Knowledge base", "Invalid link to Knowledgebase"},
    {"SK_SubmitTicketUrl", "Create a support ticket", "Invalid link to Create Support Ticket"},
};

}  // namespace

SupportWindow::SupportWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(tr("Support"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(tr("Getting help"), this);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  title->setFont(big);
  layout->addWidget(title);
  // Labels are created in kLinks order, so m_links[i] always belongs to kLinks[i] in reload().
  for (size_t i = 0; i < std::size(kLinks); ++i) {
    auto* label = new QLabel(this);
    label->setOpenExternalLinks(true);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    m_links.push_back(label);
    layout->addWidget(label);
  }
  m_about = new QLabel(this);
  m_about->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addSpacing(12);
  layout->addWidget(m_about);
  layout->addStretch(1);
  resize(420, 260);
  reload();
}

void SupportWindow::reload() {
  // A new Configuration is made on each reload so that current values are read.
  const Configuration config;
  for (size_t i = 0; i < std::size(kLinks); ++i) {
    const QString url = QString::fromStdString(config.stringForKey(kLinks[i].key));
    const QUrl parsed(url, QUrl::StrictMode);
    QLabel* label = m_links[i];
    // An empty value, a value QUrl rejects in strict mode, or a value with no scheme, such as a
    // bare host name, is treated as invalid.
    if (url.isEmpty() || !parsed.isValid() || parsed.scheme().isEmpty()) {
      label->setTextFormat(Qt::PlainText);
      label->setText(QString::fromStdString(QSLocalizedString(kLinks[i].invalid)));
      // Disabled and plain text, so the fallback message cannot be clicked.
      label->setEnabled(false);
    } else {
      label->setTextFormat(Qt::RichText);
      // The parsed URL is HTML-escaped before it goes into the href, so quotes or angle brackets
      // in the configuration cannot break the markup.
      label->setText(QString("<a href=\"%1\">%2</a>").arg(parsed.toString().toHtmlEscaped(), tr(kLinks[i].label)));
      label->setEnabled(true);
    }
  }
  m_about->setText(QString::fromStdString(General::productName() + " " + General::productVersion() + "\n" +
                                          tr("System name: ").toStdString() + General::localHostName()));
}

}  // namespace qs

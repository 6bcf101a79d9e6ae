/*
 * Builds the sign-in form and copies each keystroke into the shared SignInWindowController, which
 * decides whether Sign In is enabled and what result text is shown. refresh() redraws the sheet
 * from that controller together with m_waiting. signin() copies the credentials, fetches the
 * service's answers off the window through Background::run, and passes them to signinClicked: no
 * code keeps the sheet open for another try, a code ends it. m_ended makes sure sheetEnded is
 * emitted once, whether the sheet ends by a successful sign-in or by reject().
 */
#include "desktop/qt/SignInDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/AccountSignIn.h"
#include "app/SignInWindowController.h"
#include "desktop/qt/Background.h"
#include "platform/Bundle.h"

namespace qs {

SignInDialog::SignInDialog(std::shared_ptr<SignInWindowController> sheet, bool inline_, QWidget* parent)
    : QDialog(parent), m_sheet(std::move(sheet)) {
  setWindowTitle(QString::fromStdString(QSLocalizedString("Sign In")));
  setWindowModality(Qt::WindowModal);
  auto* intro = new QLabel(this);
  intro->setWordWrap(true);
  // inline_ only chooses the introductory text; the form and its behaviour are the same in both
  // cases.
  intro->setText(inline_ ? tr("The service did not accept the stored password. Sign in again to go on.")
                         : tr("Sign in with the user name and password of your backup account."));
  m_username = new QLineEdit(this);
  m_username->setObjectName("username");
  m_password = new QLineEdit(this);
  m_password->setObjectName("password");
  m_password->setEchoMode(QLineEdit::Password);
  m_result = new QLabel(this);
  m_result->setObjectName("signinResult");
  m_result->setWordWrap(true);
  m_result->setStyleSheet("color: #c00000;");
  m_signin = new QPushButton(QString::fromStdString(QSLocalizedString("Sign In")), this);
  m_signin->setDefault(true);
  m_cancel = new QPushButton(QString::fromStdString(QSLocalizedString("Cancel")), this);

  auto* form = new QFormLayout;
  form->addRow(tr("User name:"), m_username);
  form->addRow(tr("Password:"), m_password);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_cancel);
  buttons->addWidget(m_signin);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addLayout(form);
  layout->addWidget(m_result);
  layout->addLayout(buttons);
  setMinimumWidth(380);

  // textEdited fires only for user edits, not for setText, so the controller sees exactly what the
  // user typed.
  connect(m_username, &QLineEdit::textEdited, this, [this](const QString& text) {
    m_sheet->setUsername(text.toStdString());
    refresh();
  });
  connect(m_password, &QLineEdit::textEdited, this, [this](const QString& text) {
    m_sheet->setPassword(text.toStdString());
    refresh();
  });
  connect(m_signin, &QPushButton::clicked, this, &SignInDialog::signin);
  connect(m_cancel, &QPushButton::clicked, this, &SignInDialog::reject);
  // Brings the button and result text in line with the controller before anything has been typed.
  refresh();
}

void SignInDialog::refresh() {
  // While a request is out, the fields and the button are disabled, so the credentials cannot
  // change under it.
  m_signin->setEnabled(!m_waiting && m_sheet->signinButtonEnabled());
  m_username->setEnabled(!m_waiting);
  m_password->setEnabled(!m_waiting);
  m_result->setText(m_waiting ? tr("Signing in…") : QString::fromStdString(m_sheet->signinResult()));
  // The progress text is drawn in the normal colour; only the controller's result text uses the
  // error colour.
  m_result->setStyleSheet(m_waiting ? QString() : QString("color: #c00000;"));
}

void SignInDialog::signin() {
  // Ignores a second click while waiting, any click after the sheet has ended, and a click the
  // controller does not allow.
  if (m_waiting || m_ended || !m_sheet->signinButtonEnabled()) return;
  m_waiting = true;
  refresh();
  // The values are copied so that the worker lambda touches no controller state.
  const std::string username = m_sheet->username();
  const std::string password = m_sheet->password();
  Background::run(
      this, [username, password] { return AccountSignIn::fetchAnswers(username, password); },
      [this](AccountSignIn::Answers answers) {
        // Cleared before the m_ended check, so isWaiting() is false again even when the sheet was
        // cancelled meanwhile.
        m_waiting = false;
        if (m_ended) return;  // cancelled while the service answered
        // An empty result means the sign-in did not succeed: the controller's new result text is
        // shown and the password field gets focus for retyping.
        std::optional<int> code = m_sheet->signinClicked(answers);
        if (!code) {
          refresh();
          m_password->setFocus();
          return;
        }
        // Set before emitting, so that if a receiver closes the dialog, reject() does not emit a
        // second time.
        m_ended = true;
        Q_EMIT sheetEnded(*code);
        accept();
      });
}

// Both the Cancel button and the dialog's own close or Escape path come here; the controller's
// cancel code is emitted only if no code was emitted before.
void SignInDialog::reject() {
  if (!m_ended) {
    m_ended = true;
    Q_EMIT sheetEnded(m_sheet->cancelClicked());
  }
  QDialog::reject();
}

}  // namespace qs

#pragma once

// SignInDialog: the sign-in sheet over SignInWindowController. The service
// calls of a sign-in run on a worker thread (AccountSignIn::fetchAnswers);
// the sheet stays responsive and shows that it is waiting, and only the
// records are touched on the window's thread. For the inline re-sign-in (a
// run found the stored password refused) it says so above the form.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>
#include <optional>

namespace qs {

class SignInWindowController;

class SignInDialog : public QDialog {
  Q_OBJECT
 public:
  SignInDialog(std::shared_ptr<SignInWindowController> sheet, bool inline_, QWidget* parent = nullptr);

  QLineEdit* usernameField() const { return m_username; }
  QLineEdit* passwordField() const { return m_password; }
  QPushButton* signinButton() const { return m_signin; }
  QPushButton* cancelButton() const { return m_cancel; }
  QLabel* resultLabel() const { return m_result; }
  bool isWaiting() const { return m_waiting; }
  const std::shared_ptr<SignInWindowController>& sheet() const { return m_sheet; }

 Q_SIGNALS:
  // The sheet closed with the controller's return code.
  void sheetEnded(int returnCode);

 protected:
  void reject() override;

 private:
  void signin();
  void refresh();

  std::shared_ptr<SignInWindowController> m_sheet;
  QLineEdit* m_username;
  QLineEdit* m_password;
  QPushButton* m_signin;
  QPushButton* m_cancel;
  QLabel* m_result;
  bool m_waiting = false;
  bool m_ended = false;
};

}  // namespace qs

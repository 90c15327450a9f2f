// First-run set-up: the organisation's key, whether it needs an enrolment
// code, the code or the work account, enrolment, sign-in, then the dashboard.
// The provisioning key stays in this window's memory only until enrolment and
// is never logged.
#pragma once

#include <QWizard>
#include <QWizardPage>
#include <functional>
#include <optional>
#include <string>

#include "utils/json.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QCheckBox;
class QTimer;

namespace quillmarsh::desktop {

class ServiceLink;
class SignInPage;

class FirstRunWizard : public QWizard {
    Q_OBJECT
  public:
    // QWizard's default order goes from one id to the next higher one, so the order of these names
    // is the order of the pages.
    enum Page { KEY, IDENTITY, ENROL, SIGN_IN, DONE };
    FirstRunWizard(QWidget* parent, ServiceLink* link, std::function<void()> on_finished);

    ServiceLink* link() const { return link_; }
    // What enroll_requirements said: true, false, or none when unknown.
    std::optional<bool> require_code;
    // Filled in by KeyPage once the key is checked, read by EnrolPage, wiped in done().
    std::string key;
    Json identity;  // {"enrollment_code": ...} or {"user_principal": ...}

  protected:
    void done(int result) override;

  private:
    // Not owned; done() still uses it, so it must outlive the window.
    ServiceLink* link_;
    std::function<void()> on_finished_;
    QCheckBox* connect_now_;
};

class KeyPage : public QWizardPage {
    Q_OBJECT
  public:
    explicit KeyPage(FirstRunWizard* wizard);
    bool validatePage() override;
    QLineEdit* key_edit() const { return key_; }

  private:
    FirstRunWizard* wizard_;
    QLineEdit* key_;
    QLabel* note_;
    // The last key that got an answer; validatePage() accepts the same text without asking again.
    std::string checked_key_;
    // Set between sending the request and its answer, to hold back a second one.
    bool asking_ = false;
};

class IdentityPage : public QWizardPage {
    Q_OBJECT
  public:
    explicit IdentityPage(FirstRunWizard* wizard);
    void initializePage() override;
    bool validatePage() override;
    QLineEdit* code_edit() const { return code_; }
    QLineEdit* principal_edit() const { return principal_; }
    QRadioButton* use_principal() const { return use_principal_; }

  private:
    FirstRunWizard* wizard_;
    QRadioButton *use_code_, *use_principal_;
    QLineEdit *code_, *principal_;
    QLabel* note_;
};

class EnrolPage : public QWizardPage {
    Q_OBJECT
  public:
    explicit EnrolPage(FirstRunWizard* wizard);
    void initializePage() override;
    // Keeps Next disabled until enrolment succeeds.
    bool isComplete() const override { return enrolled_; }
    QLabel* result() const { return result_; }

  private:
    FirstRunWizard* wizard_;
    QLabel* result_;
    bool enrolled_ = false;
};

// isComplete() is not overridden, so Next works without signing in and the step can be skipped.
class SignInPage : public QWizardPage {
    Q_OBJECT
  public:
    explicit SignInPage(FirstRunWizard* wizard);
    void initializePage() override;
    void cleanupPage() override;
    QLabel* state() const { return state_; }
    bool signed_in() const { return signed_in_; }

  private:
    void show_answer(const Json& answer);
    FirstRunWizard* wizard_;
    QLabel *code_, *page_, *countdown_, *state_;
    class QPushButton* open_page_;
    // poll_ asks the service for the state, tick_ redraws the countdown each second.
    QTimer *poll_, *tick_;
    // Stays -1 until an answer gives a time, which keeps the countdown empty.
    int seconds_left_ = -1;
    std::string page_url_;
    bool signed_in_ = false;
};

}  // namespace quillmarsh::desktop

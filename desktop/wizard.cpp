/*
 * Walks a new user through set-up, with pages that hand data forward through public members of the
 * wizard. The key page stores the key and whether a code is required, the identity page stores one
 * way to identify the user, and the enrol page joins both into one request. The sign-in page then
 * asks for a code and follows its state with two timers. Answers arrive in callbacks, so a page
 * shows a waiting text first and moves on or unlocks later.
 */
#include "wizard.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

// The pages have to be set before show() at the end, because showing starts the wizard on the page
// with the lowest id.
FirstRunWizard::FirstRunWizard(QWidget* parent, ServiceLink* link,
                               std::function<void()> on_finished)
    : QWizard(parent), link_(link), on_finished_(std::move(on_finished)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Set up Quillmarsh");
    setAccessibleName("Quillmarsh set-up");
    setOption(QWizard::NoBackButtonOnLastPage);
    setPage(KEY, new KeyPage(this));
    setPage(IDENTITY, new IdentityPage(this));
    setPage(ENROL, new EnrolPage(this));
    setPage(SIGN_IN, new SignInPage(this));
    auto* done_page = new QWizardPage(this);
    done_page->setTitle("You're set up");
    auto* layout = new QVBoxLayout(done_page);
    layout->addWidget(plain_label(
        "This device is enrolled. Quillmarsh keeps running in the tray; open it from there any "
        "time.",
        done_page));
    connect_now_ = new QCheckBox("&Connect now", done_page);
    connect_now_->setChecked(true);
    describe(connect_now_, "Connect now", "Connect to your firewall when you press Finish");
    layout->addWidget(connect_now_);
    setPage(DONE, done_page);
    for (auto which :
         {QWizard::NextButton, QWizard::BackButton, QWizard::FinishButton, QWizard::CancelButton}) {
        if (QAbstractButton* b = button(which)) {
            QString name = b->text();
            // Captions can carry a shortcut mark and arrows that do not belong in a spoken name:
            // "&Next >" loses both here, and trimmed() drops the space left over.
            name.remove('&');
            name.remove('<');
            name.remove('>');
            b->setAccessibleName(name.trimmed());
        }
    }
    show();
}

// Runs for Finish and for Cancel, so the key is wiped either way; connecting and the callback need
// an accepted result.
void FirstRunWizard::done(int result) {
    // Zeros go over the characters first, since clear() alone resets the length and can leave them
    // in the buffer.
    key.assign(key.size(), '\0');
    key.clear();
    if (result == QDialog::Accepted && connect_now_->isChecked()) link_->fire("connect");
    QWizard::done(result);
    // Deletion on close is deferred to the event loop, so the members can still be read after
    // QWizard::done().
    if (result == QDialog::Accepted && on_finished_) on_finished_();
}

// ---- Key -------------------------------------------------------------------

KeyPage::KeyPage(FirstRunWizard* wizard) : QWizardPage(wizard), wizard_(wizard) {
    setTitle("Your organisation's key");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plain_label(
        "Your IT team gave you a provisioning key for this organisation. Paste it here.", this));
    key_ = new QLineEdit(this);
    key_->setObjectName("provisioning_key");
    key_->setEchoMode(QLineEdit::Password);
    describe(key_, "Provisioning key", "The key your IT team gave you; it is not stored here");
    auto* form = new QFormLayout;
    form->addRow("Provisioning &key:", key_);
    layout->addLayout(form);
    note_ = plain_label({}, this);
    describe(note_, "Key check result");
    layout->addWidget(note_);
}

// Next leads here twice for a new key. The first call sends the question and returns false, so the
// page stays; the answer records the key in checked_key_ and calls next(), and the second call
// finds the match and lets the wizard go on. Coming back later with the same key asks nothing
// again.
bool KeyPage::validatePage() {
    const std::string key = key_->text().trimmed().toStdString();
    if (key.empty()) {
        note_->setText("Paste the key first.");
        return false;
    }
    if (key == checked_key_) {
        wizard_->key = key;
        return true;
    }
    if (asking_) return false;
    asking_ = true;
    note_->setText("Checking what your organisation needs\u2026");
    wizard_->link()->call("enroll_requirements", Json{{"provisioning_key", key}}, this,
                          [this, key](const CallResult& result) {
                              asking_ = false;
                              // The one call that fails soft: not knowing offers both ways in.
                              wizard_->require_code.reset();
                              // Only a real boolean settles the matter. A refusal other than an
                              // unreachable service falls through with require_code empty, and the
                              // user still moves on.
                              if (result.ok() && result.value.is_object()) {
                                  const Json required =
                                      desktop::field(result.value, "require_enrollment_code");
                                  if (required.is_boolean())
                                      wizard_->require_code = required.get<bool>();
                              } else if (result.failure == CallResult::UNREACHABLE) {
                                  note_->setText(qs(result.sentence));
                                  return;
                              }
                              note_->clear();
                              // Has to be set before next(), which enters validatePage() again;
                              // otherwise the same key would be sent over and over.
                              checked_key_ = key;
                              wizard_->next();
                          });
    return false;
}

// ---- Identity --------------------------------------------------------------

IdentityPage::IdentityPage(FirstRunWizard* wizard) : QWizardPage(wizard), wizard_(wizard) {
    setTitle("Who is this device for?");
    auto* layout = new QVBoxLayout(this);
    use_code_ = new QRadioButton("I have an &enrolment code", this);
    code_ = new QLineEdit(this);
    code_->setObjectName("enrollment_code");
    describe(code_, "Enrolment code", "The one-time code from your IT team");
    use_principal_ = new QRadioButton("Use my &work account", this);
    principal_ = new QLineEdit(this);
    principal_->setObjectName("user_principal");
    principal_->setPlaceholderText("name@company.example");
    describe(principal_, "Work account", "Your work account, such as name@company.example");
    layout->addWidget(use_code_);
    layout->addWidget(code_);
    layout->addWidget(use_principal_);
    layout->addWidget(principal_);
    note_ = plain_label({}, this);
    describe(note_, "Identity note");
    layout->addWidget(note_);
    use_code_->setChecked(true);
    auto sync = [this] {
        code_->setEnabled(use_code_->isChecked());
        principal_->setEnabled(use_principal_->isChecked());
    };
    // The two buttons share a parent and so exclude each other: a change of either one toggles
    // use_code_, and one connection is enough.
    connect(use_code_, &QRadioButton::toggled, this, sync);
    // Choosing a way in puts the cursor where it is typed.
    connect(use_code_, &QRadioButton::clicked, code_, [this] { code_->setFocus(); });
    // clicked comes after toggled, so sync has already enabled the field that takes the focus.
    // setChecked() in initializePage() emits no clicked and leaves the cursor alone.
    connect(use_principal_, &QRadioButton::clicked, principal_, [this] { principal_->setFocus(); });
    // setChecked(true) ran before the connection existed, so the first state has to be set by
    // hand.
    sync();
}

// Turns the three states of require_code into the choice on offer: true disables the work account,
// false leaves both ways open without a note, and none leaves both open with an explanation.
void IdentityPage::initializePage() {
    const auto& required = wizard_->require_code;
    use_principal_->setEnabled(!(required && *required));
    if (required && *required) {
        use_code_->setChecked(true);
        note_->setText("Your organisation asks for an enrolment code.");
    } else if (!required) {
        note_->setText(
            "We couldn't tell whether your organisation needs a code; use whichever you "
            "were given.");
    } else {
        note_->clear();
    }
}

// Only the chosen field is read. identity is replaced as a whole, so switching from a code to an
// account after going Back leaves no stale code for enrolment.
bool IdentityPage::validatePage() {
    if (use_code_->isChecked()) {
        const std::string code = code_->text().trimmed().toStdString();
        if (code.empty()) {
            note_->setText("Type the enrolment code.");
            return false;
        }
        wizard_->identity = Json{{"enrollment_code", code}};
    } else {
        const std::string principal = principal_->text().trimmed().toStdString();
        if (principal.empty()) {
            note_->setText("Type your work account.");
            return false;
        }
        wizard_->identity = Json{{"user_principal", principal}};
    }
    return true;
}

// ---- Enrol -----------------------------------------------------------------

EnrolPage::EnrolPage(FirstRunWizard* wizard) : QWizardPage(wizard), wizard_(wizard) {
    setTitle("Setting up this device");
    auto* layout = new QVBoxLayout(this);
    result_ = plain_label({}, this);
    result_->setObjectName("enrol_result");
    describe(result_, "Enrolment result");
    layout->addWidget(result_);
}

void EnrolPage::initializePage() {
    enrolled_ = false;
    result_->setText("Enrolling this device with your organisation\u2026");
    Json payload{{"provisioning_key", wizard_->key}};
    // identity holds one key, so the request ends up flat: provisioning_key next to either
    // enrollment_code or user_principal.
    for (auto it = wizard_->identity.begin(); it != wizard_->identity.end(); ++it)
        payload[it.key()] = it.value();
    wizard_->link()->call("enroll", payload, this, [this](const CallResult& result) {
        if (!result.ok()) {
            result_->setText(qs(result.sentence) + "\nGo back to check what you typed.");
            return;
        }
        enrolled_ = true;
        result_->setText("This device is enrolled.");
        // This signal makes QWizard ask isComplete() again, so enrolled_ must be set first;
        // without it Next would stay disabled.
        emit completeChanged();
    });
}

// ---- Sign-in ---------------------------------------------------------------

SignInPage::SignInPage(FirstRunWizard* wizard) : QWizardPage(wizard), wizard_(wizard) {
    setTitle("Sign in");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plain_label(
        "Open the sign-in page in a browser and enter the code. You can also skip this and sign "
        "in later from the tray.",
        this));
    code_ = plain_label({}, this);
    QFont mono("monospace");
    mono.setBold(true);
    mono.setPointSizeF(font().pointSizeF() * 1.8);
    code_->setFont(mono);
    describe(code_, "Sign-in code");
    page_ = plain_label({}, this);
    describe(page_, "Sign-in page");
    countdown_ = value_label("Time left", this);
    state_ = value_label("Sign-in state", this);
    state_->setObjectName("sign_in_state");
    open_page_ = new QPushButton("&Open sign-in page", this);
    describe(open_page_, "Open sign-in page", "Opens the page in your web browser");
    open_page_->setEnabled(false);
    layout->addWidget(code_);
    layout->addWidget(page_);
    layout->addWidget(open_page_, 0, Qt::AlignLeft);
    layout->addWidget(countdown_);
    layout->addWidget(state_);
    connect(open_page_, &QPushButton::clicked, this, [this] {
        const QUrl url(qs(page_url_));
        // Only a web page: the address comes from the cloud.
        if (url.scheme() == "https" || url.scheme() == "http") QDesktopServices::openUrl(url);
    });
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    // Counts down between polls, and an answer with a numeric seconds_remaining corrects it. A
    // count of 126 drops to 125 and shows as 2:05, the seconds padded to two digits. It stops at
    // 0:00, while -1 shows nothing.
    connect(tick_, &QTimer::timeout, this, [this] {
        if (seconds_left_ > 0) --seconds_left_;
        countdown_->setText(seconds_left_ >= 0 ? QString("The code is valid for %1:%2 more.")
                                                     .arg(seconds_left_ / 60)
                                                     .arg(seconds_left_ % 60, 2, 10, QChar('0'))
                                               : QString());
    });
    poll_ = new QTimer(this);
    poll_->setInterval(1500);
    // A failed poll is ignored: the last state stays on screen and the next timeout tries again.
    connect(poll_, &QTimer::timeout, this, [this] {
        wizard_->link()->call("sign_in_status", Json::object(), this,
                              [this](const CallResult& result) {
                                  if (result.ok()) show_answer(result.value);
                              });
    });
}

void SignInPage::initializePage() {
    state_->setText("Asking your organisation for a code\u2026");
    wizard_->link()->call("sign_in_start", Json::object(), this, [this](const CallResult& result) {
        if (!result.ok()) {
            state_->setText(qs(result.sentence));
            return;
        }
        show_answer(result.value);
        poll_->start();
        tick_->start();
    });
}

void SignInPage::cleanupPage() {
    poll_->stop();
    tick_->stop();
}

// Shared by the first answer and the polls. A code, address or time that is not of the expected
// type is skipped and the earlier value stays, so a poll that carries only a state does not wipe
// the code.
void SignInPage::show_answer(const Json& answer) {
    if (!answer.is_object()) return;
    const std::string state = display_text(desktop::field(answer, "state"), "unknown");
    if (desktop::field(answer, "user_code").is_string())
        code_->setText(qs(answer["user_code"].get<std::string>()));
    if (desktop::field(answer, "verification_uri").is_string())
        page_->setText("Sign-in page: " + qs(answer["verification_uri"].get<std::string>()));
    const Json complete = desktop::field(answer, "verification_uri_complete");
    const Json page = complete.is_string() ? complete : desktop::field(answer, "verification_uri");
    if (page.is_string()) {
        page_url_ = page.get<std::string>();
        open_page_->setEnabled(true);
    }
    const Json left = desktop::field(answer, "seconds_remaining");
    if (left.is_number()) seconds_left_ = left.get<int>();
    if (state == "signed_in") {
        signed_in_ = true;
        poll_->stop();
        tick_->stop();
        // tick_ is stopped before this, or its next timeout would write the countdown back.
        countdown_->clear();
        // The address block above may just have enabled the button in this same call, so this has
        // to come after it.
        open_page_->setEnabled(false);
        state_->setText("You're signed in.");
    } else if (state == "waiting") {
        state_->setText("Waiting for you to finish in the browser\u2026");
    } else if (state == "signed_out") {
        state_->setText("You're signed out.");
    } else if (state == "denied" || state == "expired") {
        // Either state ends this code, so polling stops; going Back and then Next asks for a new
        // one.
        poll_->stop();
        tick_->stop();
        countdown_->clear();
        state_->setText("Sign-in didn't complete: " +
                        qs(display_text(desktop::field(answer, "reason"), state)));
    } else {
        state_->setText("We couldn't tell whether you're signed in.");
    }
}

}  // namespace quillmarsh::desktop

#include "dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"
#include "utils/constants.h"

namespace quillmarsh::desktop {

bool ask(QWidget* parent, const QString& title, const QString& body, const QString& confirm_label) {
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(body);
    box.setIcon(QMessageBox::Warning);
    QPushButton* confirm = box.addButton(confirm_label, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    cancel->setFocus();
    box.exec();
    return box.clickedButton() == confirm;
}

// ---- Splash ----------------------------------------------------------------

Splash::Splash(const QString& logo_path) : QWidget(nullptr, Qt::SplashScreen) {
    setAccessibleName("Quillmarsh is starting");
    auto* layout = new QVBoxLayout(this);
    if (!logo_path.isEmpty() && QFile::exists(logo_path)) {
        auto* logo = new QLabel(this);
        logo->setPixmap(
            QPixmap(logo_path).scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        logo->setAccessibleName("Quillmarsh logo");
        layout->addWidget(logo, 0, Qt::AlignHCenter);
    }
    auto* title = plain_label("Quillmarsh", this);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.8);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(title);
    stage_ = plain_label({}, this);
    stage_->setAlignment(Qt::AlignHCenter);
    describe(stage_, "Start-up stage");
    layout->addWidget(stage_);
    resize(360, logo_path.isEmpty() ? 120 : 240);
}

void Splash::set_stage(const QString& stage) {
    stage_->setText(stage);
    repaint();
}

QString Splash::stage() const {
    return stage_->text();
}

// ---- Toast -----------------------------------------------------------------

Toast::Toast(QWidget* parent, const QString& message, const QString& title)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAccessibleName(title.isEmpty() ? "Quillmarsh notice" : title);
    auto* layout = new QVBoxLayout(this);
    if (!title.isEmpty()) {
        auto* heading = plain_label(title, this);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        layout->addWidget(heading);
    }
    auto* body = plain_label(message, this);
    body->setAccessibleName("Notice text");
    layout->addWidget(body);
    setMaximumWidth(360);
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.right() - width() - 16, area.bottom() - height() - 16);
    }
    show();
    QTimer::singleShot(6000, this, &QWidget::close);
}

// ---- Sign-in ---------------------------------------------------------------

SignInDialog::SignInDialog(QWidget* parent, ServiceLink* link) : QDialog(parent), link_(link) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Sign in to Quillmarsh");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plain_label(
        "Open the sign-in page in your browser and enter this code there. This window never "
        "asks for your password.",
        this));
    code_ = plain_label({}, this);
    code_->setObjectName("code");
    QFont mono("monospace");
    mono.setPointSizeF(font().pointSizeF() * 2.0);
    mono.setBold(true);
    code_->setFont(mono);
    describe(code_, "Sign-in code");
    page_ = plain_label({}, this);
    describe(page_, "Sign-in page");
    countdown_ = plain_label({}, this);
    describe(countdown_, "Time left");
    state_ = plain_label("Asking your organisation for a code\u2026", this);
    state_->setObjectName("state");
    describe(state_, "Sign-in state");
    layout->addWidget(code_);
    layout->addWidget(page_);
    layout->addWidget(countdown_);
    layout->addWidget(state_);
    auto* buttons = new QDialogButtonBox(this);
    open_page_ = buttons->addButton("&Open sign-in page", QDialogButtonBox::ActionRole);
    describe(open_page_, "Open sign-in page", "Opens the page in your web browser");
    open_page_->setEnabled(false);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    describe(close, "Close");
    layout->addWidget(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(open_page_, &QPushButton::clicked, this, [this] {
        const QUrl url(qs(page_url_));
        // Only a web page: the address comes from the cloud.
        if (url.scheme() == "https" || url.scheme() == "http") QDesktopServices::openUrl(url);
    });
    poll_.setInterval(2000);
    connect(&poll_, &QTimer::timeout, this, &SignInDialog::poll);
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] {
        if (seconds_left_ > 0) --seconds_left_;
        countdown_->setText(seconds_left_ >= 0 ? QString("The code is valid for %1:%2 more.")
                                                     .arg(seconds_left_ / 60)
                                                     .arg(seconds_left_ % 60, 2, 10, QChar('0'))
                                               : QString());
    });
    link_->call("sign_in_start", Json::object(), this, [this](const CallResult& result) {
        if (!result.ok()) {
            state_->setText(qs(result.sentence));
            return;
        }
        show_answer(result.value);
        poll_.start();
        tick_.start();
    });
    show();
}

void SignInDialog::poll() {
    link_->call("sign_in_status", Json::object(), this, [this](const CallResult& result) {
        if (!result.ok()) {
            state_->setText(qs(result.sentence));
            return;
        }
        show_answer(result.value);
    });
}

void SignInDialog::show_answer(const Json& answer) {
    if (!answer.is_object()) return;
    const std::string state = display_text(field(answer, "state"), "unknown");
    const Json code = field(answer, "user_code");
    if (code.is_string()) code_->setText(qs(code.get<std::string>()));
    const Json complete = field(answer, "verification_uri_complete");
    const Json page = complete.is_string() ? complete : field(answer, "verification_uri");
    if (page.is_string()) {
        page_url_ = page.get<std::string>();
        page_->setText("Sign-in page: " +
                       qs(display_text(field(answer, "verification_uri").is_string()
                                           ? field(answer, "verification_uri")
                                           : page)));
        open_page_->setEnabled(true);
    }
    const Json left = field(answer, "seconds_remaining");
    if (left.is_number()) seconds_left_ = left.get<int>();
    const QString reason = qs(display_text(field(answer, "reason"), ""));
    if (state == "waiting") {
        state_->setText("Waiting for you to finish in the browser\u2026");
    } else if (state == "signed_in") {
        state_->setText("You're signed in" +
                        (field(answer, "principal").is_string()
                             ? " as " + qs(answer["principal"].get<std::string>())
                             : QString()) +
                        ".");
        poll_.stop();
        tick_.stop();
        countdown_->clear();
    } else if (state == "signed_out") {
        state_->setText("You're signed out.");
        poll_.stop();
    } else if (state == "denied") {
        state_->setText("Your organisation refused the sign-in. " + reason);
        poll_.stop();
    } else if (state == "expired") {
        state_->setText("The code expired before sign-in finished. Close this and try again.");
        poll_.stop();
    } else {
        // Unknown is not signed out: the service could not tell.
        state_->setText("We couldn't tell whether you're signed in. " + reason);
    }
}

// ---- Diagnostics -----------------------------------------------------------

DiagnosticsModal::DiagnosticsModal(QWidget* parent, ServiceLink* link) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Fix my problem");
    resize(560, 420);
    auto* layout = new QVBoxLayout(this);
    summary_ = plain_label("Running the self-check\u2026", this);
    describe(summary_, "Self-check summary");
    details_ = new QPlainTextEdit(this);
    details_->setReadOnly(true);
    describe(details_, "Self-check results");
    layout->addWidget(summary_);
    layout->addWidget(details_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setAccessibleName("Close");
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    link->call("run_diagnostics", Json::object(), this, [this](const CallResult& result) {
        if (!result.ok()) {
            summary_->setText(qs(result.sentence));
            return;
        }
        const Json stages = result.value.is_object() ? field(result.value, "stages") : Json();
        QStringList lines;
        bool all_ok = true;
        if (stages.is_array()) {
            for (const auto& stage : stages) {
                const std::string status = display_text(field(stage, "status"), "unknown");
                all_ok = all_ok && status == "ok";
                lines << qs(display_text(field(stage, "name"), "stage") + ": " + status +
                            " \u2014 " + display_text(field(stage, "message"), ""));
            }
        } else {
            lines << qs(result.value.dump(2));
            all_ok = false;
        }
        summary_->setText(all_ok ? "Every check passed." : "Some checks need attention:");
        details_->setPlainText(lines.join('\n'));
    });
    show();
}

// ---- Access request --------------------------------------------------------

AccessRequestModal::AccessRequestModal(QWidget* parent, ServiceLink* link) : QDialog(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Request access");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plain_label(
        "Ask your IT team for access to an app or address. They decide; sending this grants "
        "nothing by itself.",
        this));
    auto* form = new QFormLayout;
    target_ = new QLineEdit(this);
    target_->setMaxLength(static_cast<int>(constants::MAX_ACCESS_TARGET_LEN));
    describe(target_, "App or address", "The app name, host name or address you need");
    reason_ = new QPlainTextEdit(this);
    reason_->setTabChangesFocus(true);
    describe(reason_, "Why you need it", "A sentence for the people who decide");
    form->addRow("&App or address:", target_);
    form->addRow("&Why:", reason_);
    layout->addLayout(form);
    result_ = plain_label({}, this);
    describe(result_, "Request result");
    layout->addWidget(result_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    QPushButton* send = buttons->addButton("&Send request", QDialogButtonBox::AcceptRole);
    describe(send, "Send request");
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName("Cancel");
    layout->addWidget(buttons);
    if (ipc::contract::is_planned("request_access"))
        result_->setText(qs(ipc::contract::unavailable_message("request_access")));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(send, &QPushButton::clicked, this, [this, link] {
        const std::string target = target_->text().trimmed().toStdString();
        std::string reason = reason_->toPlainText().trimmed().toStdString();
        if (target.empty()) {
            result_->setText("Name the app or address you need.");
            return;
        }
        if (reason.size() > constants::MAX_ACCESS_REASON_LEN) {
            result_->setText(QString("Keep the reason under %1 characters.")
                                 .arg(constants::MAX_ACCESS_REASON_LEN));
            return;
        }
        link->call("request_access", Json{{"target", target}, {"reason", reason}}, this,
                   [this](const CallResult& result) {
                       result_->setText(result.ok() ? "Sent. Your IT team will get back to you."
                                                    : qs(result.sentence));
                   });
    });
    show();
}

}  // namespace quillmarsh::desktop

/*
 * Builds the smaller windows around the main one: a yes-or-no question, the start-up splash, a
 * passing notice, and the dialogs for sign-in, self-check and access requests. The three service
 * dialogs show themselves from their constructors and delete themselves on close, so creating one
 * with new is enough and a kept pointer goes stale. They send requests through the service link
 * and return at once; the reply callbacks then write the labels and switch the buttons. Sign-in
 * repeats its request on a timer, while the self-check runs again on demand or when the service
 * comes back.
 */
#include "dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "app.h"
#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "texts.h"
#include "ui_kit.h"
#include "utils/constants.h"

namespace quillmarsh::desktop {

// Blocks until the person answers, and returns true only for a click on the confirm button. Cancel
// is both the default and the escape button, so Enter, Escape or closing the box all count as no.
// The body is set as plain text, so markup inside it is shown literally.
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
    // Without a path, or with one that points to no file, the splash goes on with its text alone.
    if (!logo_path.isEmpty() && QFile::exists(logo_path)) {
        auto* logo = new QLabel(this);
        logo->setPixmap(
            QPixmap(logo_path).scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        logo->setAccessibleName("Quillmarsh logo");
        layout->addWidget(logo, 0, Qt::AlignHCenter);
    }
    auto* title = plain_label("Quillmarsh", this);
    QFont big = title->font();
    // Scaled from the label's own font so that it follows the desktop's text size: 10 points
    // become 18.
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
    // Paints immediately instead of queueing an update, so the new stage is visible even if the
    // caller goes on working without returning to the event loop.
    repaint();
}

QString Splash::stage() const {
    return stage_->text();
}

// ---- Toast -----------------------------------------------------------------

Toast::Toast(QWidget* parent, const QString& message, const QString& title)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {
    // The notice frees itself once closed, so callers shouldn't hold on to the pointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // Showing the notice must not take keyboard focus from whatever the person is typing in.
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
    // The size has to be settled before the move below, which works out the position from width
    // and height.
    adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Sits 16 pixels in from the bottom right of the area left free by taskbars. With a free
        // area of 1920 by 1040 at the origin, right() is 1919 and bottom() 1039, so a notice of
        // 300 by 80 goes to 1603, 943.
        move(area.right() - width() - 16, area.bottom() - height() - 16);
    }
    show();
    // The timer is tied to this widget, so a notice destroyed earlier isn't closed a second time.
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
    // Stays off until an answer brings a page address; show_answer() turns it on.
    open_page_->setEnabled(false);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    describe(close, "Close");
    layout->addWidget(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(open_page_, &QPushButton::clicked, this, [this] {
        // The address is read at the moment of the click, so the button opens the one from the
        // latest answer.
        const QUrl url(qs(page_url_));
        // Only a web page: the address comes from the cloud.
        if (url.scheme() == "https" || url.scheme() == "http") QDesktopServices::openUrl(url);
    });
    // Both timers are only prepared here and start once the service has answered the start
    // request. One asks for the state every two seconds; the other moves the countdown each
    // second, so that it runs smoothly between answers.
    poll_.setInterval(2000);
    connect(&poll_, &QTimer::timeout, this, &SignInDialog::poll);
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] {
        // Counts down locally and stops at zero. From 125 it goes to 124, shown as 2:04, with the
        // seconds padded to two digits. A negative value means no time is known and leaves the
        // label empty.
        if (seconds_left_ > 0) --seconds_left_;
        countdown_->setText(seconds_left_ >= 0 ? QString("The code is valid for %1:%2 more.")
                                                     .arg(seconds_left_ / 60)
                                                     .arg(seconds_left_ % 60, 2, 10, QChar('0'))
                                               : QString());
    });
    link_->call("sign_in_start", Json::object(), this, [this](const CallResult& result) {
        // If no code could be requested, neither timer starts and the sentence stays in place.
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
        // A failed poll changes only the state line. The timer keeps running and the code stays on
        // screen, so the next poll can recover.
        if (!result.ok()) {
            state_->setText(qs(result.sentence));
            return;
        }
        show_answer(result.value);
    });
}

// Applies one answer to the window, whether it came from the start request or from a poll. Fields
// that are missing or of the wrong type leave the earlier code, address and time as they were, so
// a later answer may carry the state alone.
void SignInDialog::show_answer(const Json& answer) {
    if (!answer.is_object()) return;
    const std::string state = display_text(field(answer, "state"), "unknown");
    const Json code = field(answer, "user_code");
    if (code.is_string()) code_->setText(qs(code.get<std::string>()));
    // The complete address is preferred for opening. The label shows the plain one when there is
    // one, since that is the one to read or type by hand, and falls back to the complete one
    // otherwise.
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
    // Replaces the local count, so any drift is corrected: if the window has reached 93 and the
    // service says 90, the next tick shows 1:29.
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
        // Done: the window goes by itself once the person has seen it.
        QTimer::singleShot(2500, this, &QDialog::accept);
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

namespace {

// Any status other than "ok" or "fail", including one not known here, gets the question mark, so
// it can't pass for a success.
QIcon stage_icon(const std::string& status) {
    QStyle* style = QApplication::style();
    if (status == "ok") return style->standardIcon(QStyle::SP_DialogApplyButton);
    if (status == "fail") return style->standardIcon(QStyle::SP_MessageBoxWarning);
    return style->standardIcon(QStyle::SP_MessageBoxQuestion);
}

}  // namespace

DiagnosticsModal::DiagnosticsModal(QWidget* parent, ServiceLink* link)
    : QDialog(parent), link_(link) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Fix my problem");
    resize(620, 460);
    auto* layout = new QVBoxLayout(this);
    summary_ = value_label("Self-check summary", this);
    summary_->setObjectName("summary");
    QFont bold = summary_->font();
    bold.setBold(true);
    summary_->setFont(bold);
    layout->addWidget(summary_);
    list_ = new QWidget(this);
    list_->setAccessibleName("Self-check results");
    grid_ = new QGridLayout(list_);
    // The sentence column takes the spare width; the icon, name and button columns keep to their
    // contents.
    grid_->setColumnStretch(2, 1);
    layout->addWidget(list_);
    layout->addStretch(1);
    bundle_result_ = value_label("Support bundle", this);
    layout->addWidget(bundle_result_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    again_ = buttons->addButton("Check &again", QDialogButtonBox::ActionRole);
    describe(again_, "Check again", "Run the self-check again");
    bundle_ = buttons->addButton("Send this to &support", QDialogButtonBox::ActionRole);
    describe(bundle_, "Send this to support", "Send support these results with the service's logs");
    buttons->button(QDialogButtonBox::Close)->setAccessibleName("Close");
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(again_, &QPushButton::clicked, this, &DiagnosticsModal::run);
    connect(bundle_, &QPushButton::clicked, this, &DiagnosticsModal::send_bundle);
    layout->addWidget(buttons);
    // A service that comes back while this is open is checked at once.
    connect(link_, &ServiceLink::online_changed, this, [this](bool online) {
        if (online) {
            run();
        } else {
            show_offline();
        }
    });
    // Called even when the service may be away: the failed request then leads to show_offline().
    run();
    show();
}

std::vector<DiagnosticsModal::Row> DiagnosticsModal::rows() const {
    return rows_;
}

// Empties the grid and the record in rows_ together, so that the two keep matching. Taking an item
// from the layout doesn't delete its widget, hence the separate step. deleteLater() keeps a button
// alive until control is back in the event loop, in case the rebuild was reached from its own
// click.
void DiagnosticsModal::clear_rows() {
    rows_.clear();
    while (QLayoutItem* item = grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

// Adds one result to the grid and the same text to rows_. A button appears only if `fix` holds a
// function; a label without one is ignored and recorded as empty, which lets show_offline() pass
// its label in every case.
void DiagnosticsModal::add_row(const QString& title, const std::string& status,
                               const QString& detail, const QString& fix_label,
                               std::function<void()> fix) {
    // A grid's row count doesn't shrink when its items are taken out, so rows added after a clear
    // get higher numbers than before. Only their order matters.
    const int row = grid_->rowCount();
    const QString state = qs(texts::stage_status_text(Json(status)));
    auto* icon = new QLabel(list_);
    icon->setPixmap(stage_icon(status).pixmap(20, 20));
    // Never by the picture alone: the icon carries its word.
    icon->setAccessibleName(state);
    icon->setToolTip(state);
    auto* name = new QLabel(title, list_);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* sentence = value_label(title, list_);
    sentence->setText(state + ": " + detail);
    grid_->addWidget(icon, row, 0, Qt::AlignTop);
    grid_->addWidget(name, row, 1, Qt::AlignTop);
    grid_->addWidget(sentence, row, 2);
    if (fix) {
        auto* button = new QPushButton(fix_label, list_);
        QString plain = fix_label;
        plain.remove('&');
        describe(button, plain, title);
        connect(button, &QPushButton::clicked, this, [fix] { fix(); });
        grid_->addWidget(button, row, 3, Qt::AlignTop);
    }
    rows_.push_back({title, state, detail, fix ? fix_label : QString()});
}

// Asks for the status first and the self-check second, since show_answer() needs both. running_ is
// held across the two requests, so a second call meanwhile does nothing and the replies of two
// runs can't mix. It is released before the result is looked at, whichever way that turns out.
void DiagnosticsModal::run() {
    if (running_) return;
    running_ = true;
    summary_->setText("Running the self-check\u2026");
    again_->setEnabled(false);
    link_->call("get_status", Json::object(), this, [this](const CallResult& status) {
        link_->call("run_diagnostics", Json::object(), this,
                    [this, status](const CallResult& result) {
                        running_ = false;
                        again_->setEnabled(true);
                        // Both cases mean the service can't be used from here, so they get the
                        // offline row with its possible fix; other failures show only their
                        // sentence.
                        if (result.failure == CallResult::UNREACHABLE ||
                            result.failure == CallResult::NOT_PERMITTED) {
                            show_offline();
                            return;
                        }
                        if (!result.ok()) {
                            clear_rows();
                            summary_->setText(qs(result.sentence));
                            return;
                        }
                        // A failed status request doesn't spoil the check: the results are still
                        // shown, with a null status in its place.
                        show_answer(result.value, status.ok() ? status.value : Json());
                    });
    });
}

// Replaces all results with a single failed row that gives the cause. `start` stays empty unless
// the service is known not to be running and a start can be offered, and an empty one means no
// button.
void DiagnosticsModal::show_offline() {
    clear_rows();
    summary_->setText("Quillmarsh can't check anything while its service can't be reached.");
    std::function<void()> start;
    if (link_->offline_cause() == texts::OfflineCause::NOT_RUNNING &&
        privileged_helper::can_offer_start()) {
        start = [this] {
            summary_->setText("Starting the Quillmarsh service\u2026");
            const auto [started, message] = privileged_helper::start_service();
            // No check is started from here. The new run comes from the online_changed handler
            // once the link reports the service as reachable.
            summary_->setText(started ? "The service started; checking again\u2026"
                                      : "The service didn't start: " + qs(message));
        };
    }
    add_row("The Quillmarsh service", "fail", qs(link_->offline_sentence()), "S&tart the service",
            start);
    // Sending needs the service as well; show_answer() turns the button back on.
    bundle_->setEnabled(false);
}

void DiagnosticsModal::show_answer(const Json& diagnostics, const Json& status) {
    clear_rows();
    bundle_->setEnabled(true);
    const Json results = field(diagnostics, "results");
    int failed = 0, unchecked = 0;
    // Serves both Resume and Reconnect. The self-check follows whatever the outcome, so the rows
    // show the state after the attempt.
    auto reconnect = [this] {
        link_->call("connect", Json::object(), this, [this](const CallResult& result) {
            if (!result.ok()) summary_->setText(qs(result.sentence));
            run();
        });
    };
    const bool paused = flag_of(status, "paused");
    // Goes through the known stages rather than the received entries, so the order is fixed and a
    // stage the service left out still gets a row, as "unchecked".
    for (const auto& stage : texts::diagnostics_stages()) {
        const Json entry = field(results, std::string(stage.key).c_str());
        const std::string state = display_text(field(entry, "status"), "unchecked");
        const QString detail =
            qs(display_text(field(entry, "detail"), "Quillmarsh couldn't check this."));
        // Each comparison adds one or nothing, and no stage counts in both. Stages reading "ok",
        // "fail" and "unchecked" give one failed and one unchecked.
        failed += state == "fail";
        unchecked += state != "fail" && state != "ok";
        QString fix_label;
        std::function<void()> fix;
        const bool connection_stage = stage.key == "broker" || stage.key == "tunnel";
        // Pause is tested first and regardless of the stage's own state, so a paused connection
        // offers Resume rather than Reconnect. Reconnect needs a real failure on an enrolled
        // device.
        if (connection_stage && paused) {
            fix_label = "&Resume";
            fix = reconnect;
        } else if (connection_stage && state == "fail" && flag_of(status, "enrolled")) {
            fix_label = "&Reconnect";
            fix = reconnect;
        }
        add_row(qs(std::string(stage.label)), state, detail, fix_label, fix);
    }
    // The sign-in is not a stage of the service's self-check, but it is the
    // commonest reason work apps stop: shown, with its fix, when it fails.
    const std::string sign_state = display_text(field(field(status, "sign_in"), "state"), "");
    if (flag_of(status, "enrolled") &&
        (sign_state == "signed_out" || sign_state == "expired" || sign_state == "denied")) {
        ++failed;
        // The sign-in window belongs to this dialog's parent, not to this dialog, so closing the
        // self-check doesn't take a sign-in in progress with it.
        add_row("Your sign-in", "fail", "You're signed out, so your work apps won't open.",
                "Sign in &again", [this] { new SignInDialog(parentWidget(), link_); });
    }
    // Failures outrank unchecked stages, which are mentioned only if nothing failed. One failed
    // stage plus a lapsed sign-in reads as 2 things. "Every check passed" requires both counts to
    // be zero.
    if (failed > 0) {
        summary_->setText(
            failed == 1 ? "One thing needs attention. The fix, where there is one, is beside it."
                        : QString("%1 things need attention. The fix, where there is one, is "
                                  "beside each.")
                              .arg(failed));
    } else if (unchecked > 0) {
        summary_->setText("Nothing failed. Some things couldn't be checked right now.");
    } else {
        summary_->setText("Every check passed.");
    }
}

// Sends the window's log lines, then asks for the upload from within that reply, which keeps the
// two in order. The first result is ignored on purpose: a bundle without these lines is still
// worth sending. The button stays off meanwhile, so one click makes one bundle.
void DiagnosticsModal::send_bundle() {
    bundle_->setEnabled(false);
    bundle_result_->setText("Sending these results and the logs to support\u2026");
    Json lines = Json::array();
    for (auto& line : own_log_lines(constants::MAX_UI_LOG_LINES)) lines.push_back(line);
    // The window's own log first: the service builds the bundle from what
    // it holds.
    link_->call("report_ui_log", Json{{"log_lines", lines}}, this, [this](const CallResult&) {
        link_->call("upload_support_bundle", Json{{"include_diagnostics", true}}, this,
                    [this](const CallResult& result) {
                        bundle_->setEnabled(true);
                        if (!result.ok()) {
                            bundle_result_->setText("Not sent. " + qs(result.sentence));
                            return;
                        }
                        // The reference is optional; without a text value the message just
                        // confirms the sending.
                        const Json reference = field(result.value, "reference");
                        bundle_result_->setText(reference.is_string()
                                                    ? "Sent. Give support this reference: " +
                                                          qs(reference.get<std::string>()) + "."
                                                    : QString("Sent to support."));
                    });
    });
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
    // The field itself stops input at the limit, so the click handler checks the target only for
    // being empty.
    target_->setMaxLength(static_cast<int>(constants::MAX_ACCESS_TARGET_LEN));
    describe(target_, "App or address", "The app name, host name or address you need");
    reason_ = new QPlainTextEdit(this);
    // Tab moves on to the buttons instead of typing a tab character, so the form can be completed
    // from the keyboard.
    reason_->setTabChangesFocus(true);
    describe(reason_, "Why you need it", "A sentence for the people who decide");
    form->addRow("&App or address:", target_);
    form->addRow("&Why:", reason_);
    layout->addLayout(form);
    result_ = plain_label({}, this);
    describe(result_, "Request result");
    layout->addWidget(result_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    send_ = buttons->addButton("&Send request", QDialogButtonBox::AcceptRole);
    QPushButton* send = send_;
    describe(send, "Send request");
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName("Cancel");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Only the button's own click is connected, not the box's accepted signal, so the dialog stays
    // open until the service has answered. The link pointer is copied into the handler and has to
    // outlive the dialog.
    connect(send, &QPushButton::clicked, this, [this, link] {
        const std::string target = target_->text().trimmed().toStdString();
        std::string reason = reason_->toPlainText().trimmed().toStdString();
        // Tested after trimming, so a target made of spaces counts as empty. The reason may be
        // left blank.
        if (target.empty()) {
            result_->setText("Name the app or address you need.");
            return;
        }
        if (reason.size() > constants::MAX_ACCESS_REASON_LEN) {
            result_->setText(QString("Keep the reason under %1 characters.")
                                 .arg(constants::MAX_ACCESS_REASON_LEN));
            return;
        }
        // Prevents a second request while the first is on its way. A failure turns the button on
        // again with the text still in place for another try; after a success it stays off.
        send_->setEnabled(false);
        result_->setText("Sending\u2026");
        link->call("request_access", Json{{"target", target}, {"reason", reason}}, this,
                   [this](const CallResult& result) {
                       if (!result.ok()) {
                           send_->setEnabled(true);
                           result_->setText(qs(result.sentence));
                           return;
                       }
                       // Done: say so, then get out of the way.
                       result_->setText(
                           "Sent. Your IT team will get back to you. This window closes by "
                           "itself.");
                       // The fields are locked for the two and a half seconds before closing, so
                       // nobody edits a request that has already gone.
                       target_->setEnabled(false);
                       reason_->setEnabled(false);
                       QTimer::singleShot(2500, this, &QDialog::accept);
                   });
    });
    show();
}

}  // namespace quillmarsh::desktop

/*
 * Turns failed device checks into Fix buttons and carries out a click. The buttons follow the
 * checks model: a reset runs rebuild(), which replaces them all. A click goes to fix(), which asks
 * the service about the check's signal, passes the answer to open_in_this_session(), and writes
 * the result into the note under the buttons.
 */
#include "posture_fix.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "service_link.h"
#include "ui_kit.h"
#include "utils/constants.h"

#ifdef __linux__
#include "platform/linux/settings_pane.h"
#endif

namespace quillmarsh::desktop {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// On Linux the answer goes through the platform's opener, whose result replaces it. Elsewhere it
// comes back unchanged, so fix() reads "opened" and "where" from the service's own reply.
Json open_in_this_session(const Json& service_answer) {
#ifdef __linux__
    return os_linux::open_pane_in_session(service_answer);
#else
    return service_answer;
#endif
}

PostureFixes::PostureFixes(ServiceLink* link, JsonTableModel* checks, QWidget* parent)
    : QWidget(parent), link_(link), checks_(checks) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    row_ = new QHBoxLayout();
    layout->addLayout(row_);
    note_ = new QLabel(this);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    note_->hide();
    describe(note_, "Fix result");
    layout->addWidget(note_);
    // Only a model reset is listened for, so rows changed in place would leave old buttons
    // standing. The direct call below covers rows the model already holds.
    connect(checks_, &QAbstractItemModel::modelReset, this, &PostureFixes::rebuild);
    rebuild();
}

void PostureFixes::rebuild() {
    // deleteLater() puts off destruction until control is back in the event loop, so a button is
    // not destroyed inside its own signal. The list is cleared at once so that buttons() does not
    // hand out dying widgets. The layout items are deleted separately, as deleting an item leaves
    // its widget alone.
    for (auto* button : buttons_) button->deleteLater();
    buttons_.clear();
    while (QLayoutItem* item = row_->takeAt(0)) delete item;
    const auto& panes = constants::SIGNAL_TO_PANE();
    for (const auto& check : checks_->rows()) {
        // A button needs both a failed status and a pane given as text; other checks have nothing
        // to open.
        if (check.value("status", "") != "fail" || !check.value("pane", Json()).is_string())
            continue;
        std::string signal;
        // The first signal with a known pane wins. For ["a", "b"] where only "b" is in the table,
        // "b" is used; if none is known, the check gets no button.
        for (const auto& name : check.value("signals", Json::array()))
            if (name.is_string() && panes.count(name.get<std::string>())) {
                signal = name.get<std::string>();
                break;
            }
        if (signal.empty()) continue;
        const QString label = q(check.value("label", check.value("id", std::string("check"))));
        auto* button = new QPushButton("Fix " + label + "\u2026", this);
        describe(button, "Fix " + label, "Open the settings that fix this check");
        // Signal and label are copied into the handler because both are locals of this loop pass
        // and are gone by the time of a click.
        connect(button, &QPushButton::clicked, this, [this, signal, label] { fix(signal, label); });
        row_->addWidget(button);
        buttons_.push_back(button);
    }
    row_->addStretch(1);
    setVisible(!buttons_.empty() || note_->isVisible());
}

void PostureFixes::fix(const std::string& signal, const QString& label) {
    link_->call("open_os_setting", Json{{"signal", signal}}, this,
                [this, label](const CallResult& result) {
                    // rebuild() may have hidden the whole widget for lack of buttons, and a note
                    // inside a hidden parent would not be seen, so both are shown.
                    note_->show();
                    setVisible(true);
                    if (!result.ok()) {
                        note_->setText(q(result.sentence));
                        return;
                    }
                    const Json done = open_in_this_session(result.value);
                    if (done.value("opened", false)) {
                        note_->setText("Opened the settings for " + label + ".");
                        return;
                    }
                    // When nothing was opened, a text in "where" tells the person where to look; a
                    // missing or non-text value falls back to the general sentence.
                    const Json where = done.value("where", Json());
                    note_->setText(where.is_string()
                                       ? q(where.get<std::string>())
                                       : QString("Open your system settings and look for this "
                                                 "there."));
                });
}

}  // namespace quillmarsh::desktop

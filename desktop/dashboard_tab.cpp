/*
 * Gives dashboard tabs their shared behaviour toward the service: controls that follow its
 * reachability, tables that follow the detail level, and requests whose failures are shown in a
 * panel. A change of reachability enters through one signal, which first switches the registered
 * controls and then either refreshes the tab or puts the reason on its panels. Derived tabs
 * register their controls and tables as they build them, and supply the actual loading in
 * refresh().
 */
#include "dashboard_tab.h"

#include <QPushButton>

#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

DashboardTab::DashboardTab(TabContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    connect(context_.link, &ServiceLink::online_changed, this, [this](bool online) {
        const QString why = qs(context_.link->offline_sentence());
        set_actions_enabled(online, why);
        if (online) {
            refresh();
            return;
        }
        // What this tab read before is no longer known to be true: every
        // panel says why instead of showing it as current.
        for (auto* panel : findChildren<MethodPanel*>())
            panel->show_notice(context_.link->offline_sentence());
    });
}

void DashboardTab::apply_level() {
    for (auto* model : models_) model->set_level(level());
    if (context_.link->online()) refresh();
}

std::string DashboardTab::level() const {
    return context_.gate ? context_.gate->level() : std::string("novice");
}

JsonTableModel* DashboardTab::table_model(const texts::Fields& fields) {
    auto* model = new JsonTableModel(fields, this);
    model->set_level(level());
    models_.push_back(model);
    return model;
}

QPushButton* DashboardTab::action_button(const QString& text, const QString& description) {
    auto* button = new QPushButton(text, this);
    QString name = text;
    name.remove('&');
    describe(button, name, description);
    track(button);
    return button;
}

// The description is saved here, so it must be set before this call, as action_button() does.
// Later it is restored from the property, because the offline reason overwrites it. The raw
// pointer stays in the list, so a control must live as long as its tab.
void DashboardTab::track(QWidget* control) {
    control->setProperty("qm_description", control->accessibleDescription());
    actions_.push_back(control);
    if (!context_.link->online()) {
        control->setEnabled(false);
        control->setToolTip(qs(context_.link->offline_sentence()));
        control->setAccessibleDescription(qs(context_.link->offline_sentence()));
    }
}

void DashboardTab::set_actions_enabled(bool enabled, const QString& why) {
    for (QWidget* widget : actions_) {
        widget->setEnabled(enabled);
        const QString description = widget->property("qm_description").toString();
        widget->setToolTip(enabled ? description : why);
        widget->setAccessibleDescription(enabled ? description : why);
    }
}

// On failure `done` is not run, so callers needn't handle errors there. The panel pointer is kept
// until the reply and must outlive it.
void DashboardTab::ask(const std::string& method, const Json& payload, MethodPanel* panel,
                       std::function<void(const Json&)> done) {
    context_.link->call(method, payload, this, [panel, done](const CallResult& result) {
        if (!result.ok()) {
            if (panel) panel->show_notice(result.sentence);
            return;
        }
        if (panel) panel->show_content();
        done(result.value);
    });
}

}  // namespace quillmarsh::desktop

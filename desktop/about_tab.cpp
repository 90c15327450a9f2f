// The About tab. The component list and the licence texts come from the
// compiled-in licence catalogue, the same record the build renders the
// shipped licensing documents from, so the two cannot disagree and the tab
// needs neither the service nor a data file to show them.
#include "about_tab.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "catalogue.h"
#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"
#include "utils/constants.h"

namespace quillmarsh::desktop {
namespace {

namespace lic = licensing;

// Tree rows carry only text, so the name is the key back to the catalogue. The first entry with
// that name wins; nullptr means that none has it.
const lic::Component* component_named(const QString& name) {
    for (const auto& c : lic::ALL_COMPONENTS())
        if (qs(c.name) == name) return &c;
    return nullptr;
}

}  // namespace

// The two add_ calls create the widgets that the connections below use, so they have to run first.
// The trademark notice goes in last, at the bottom of the tab.
AboutTab::AboutTab(TabContext context, QWidget* parent) : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    add_device_and_updates(layout);
    add_components(layout);
    auto* trademark = plain_label(lic::TRADEMARK_NOTICE, this);
    QFont small = trademark->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    trademark->setFont(small);
    describe(trademark, "Trademarks");
    layout->addWidget(trademark);

    // Connected only after the tree is filled, so building it can't trigger show_component(). That
    // method ignores the signal's arguments and asks the tree for its current item.
    connect(components_, &QTreeWidget::currentItemChanged, this, &AboutTab::show_component);
    connect(show_text_, &QPushButton::clicked, this, &AboutTab::show_licence_text);
    connect(check_, &QPushButton::clicked, this, &AboutTab::check_for_update);
    connect(install_, &QPushButton::clicked, this, &AboutTab::apply_update);
    // Nothing has been asked of the service yet, so the panel starts out with this notice; the
    // form is filled by refresh().
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

// Creates the form and panel that refresh() uses, and the buttons and result label that the update
// methods change.
void AboutTab::add_device_and_updates(QVBoxLayout* layout) {
    // Version and this device on the left, updates on the right.
    auto* top = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    auto* title = plain_label("Quillmarsh Agent " + qs(constants::AGENT_VERSION), this);
    QFont big = title->font();
    big.setBold(true);
    title->setFont(big);
    describe(title, "Product and version");
    left->addWidget(title);
    auto* content = new QWidget(this);
    // The form lives inside the widget handed to the panel. It stays empty here, and refresh()
    // fills it through this pointer.
    form_ = new QFormLayout(content);
    form_->setContentsMargins(0, 0, 0, 0);
    panel_ = new MethodPanel(content, "This device", this);
    left->addWidget(panel_);
    top->addLayout(left, 3);

    auto* updates = new QGroupBox("Updates", this);
    auto* update_layout = new QVBoxLayout(updates);
    auto* buttons = new QHBoxLayout;
    // Both buttons are made without a parent; they get one when their row joins the group box's
    // layout.
    check_ = action_button("Check for &updates", "Ask whether a newer release exists");
    install_ = action_button("&Install update", "Install the newer release the check found");
    buttons->addWidget(check_);
    buttons->addWidget(install_);
    // Nothing to install until a check has found something.
    install_->setVisible(false);
    buttons->addStretch();
    update_layout->addLayout(buttons);
    update_result_ = plain_label({}, updates);
    describe(update_result_, "Update result");
    update_layout->addWidget(update_result_);
    update_layout->addStretch();
    top->addWidget(updates, 2);
    layout->addLayout(top);
}

void AboutTab::add_components(QVBoxLayout* layout) {
    // The components, by category, and the selected one's licence.
    auto* group = new QGroupBox("Components from other parties", this);
    auto* group_layout = new QVBoxLayout(group);
    auto* split = new QSplitter(Qt::Horizontal, group);
    components_ = new QTreeWidget(split);
    components_->setColumnCount(3);
    components_->setHeaderLabels({"Component", "Version", "Licence"});
    components_->setRootIsDecorated(true);
    components_->setUniformRowHeights(true);
    describe(components_, "Components and licences",
             "Every component from other parties in Quillmarsh, with its licence");
    for (const auto& [category, list] : lic::get_components_by_category()) {
        // A category without a label is shown under its raw key, so its components still appear in
        // the tree.
        const auto label = lic::CATEGORY_LABELS().find(category);
        auto* heading = new QTreeWidgetItem(
            components_, {qs(label == lic::CATEGORY_LABELS().end() ? category : label->second)});
        // Leaving out ItemIsSelectable keeps a heading from being selected like a component. It
        // can still become the current item, and show_component() then finds no component of that
        // name and clears the details.
        heading->setFlags(Qt::ItemIsEnabled);
        QFont bold = heading->font(0);
        bold.setBold(true);
        heading->setFont(0, bold);
        for (const auto& c : list) {
            // Column 0 has to hold the exact catalogue name, since component_named() compares
            // against it. Adding a decoration or suffix here would break the lookup.
            auto* item =
                new QTreeWidgetItem(heading, {qs(c.name), qs(c.version), qs(c.license_name())});
            // The column shows the readable licence name, and its tooltip gives the identifier.
            item->setToolTip(2, qs(c.license_id));
        }
        heading->setExpanded(true);
    }
    components_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    components_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);

    auto* detail = new QWidget(split);
    add_licence_detail(detail);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    group_layout->addWidget(split);
    layout->addWidget(group, 1);
}

// The selected component's licence, and its full text in a window of its own.
void AboutTab::add_licence_detail(QWidget* detail) {
    auto* detail_layout = new QVBoxLayout(detail);
    detail_layout->setContentsMargins(0, 0, 0, 0);
    header_ = plain_label("Choose a component to see its licence.", detail);
    describe(header_, "Licence summary");
    details_ = plain_label({}, detail);
    describe(details_, "Component details");
    // Reading a licence needs no service: this button is never disabled.
    show_text_ = new QPushButton("Show full licence &text", detail);
    describe(show_text_, "Show full licence text", "Show the complete text of this licence");
    show_text_->setProperty("qm_local", true);
    // No component is chosen yet. show_component() enables the button once the chosen one has
    // licence text in the catalogue.
    show_text_->setEnabled(false);
    // The full texts open in a window of their own, large enough to read.
    text_dialog_ = new QDialog(this, Qt::Window);
    text_dialog_->resize(640, 560);
    text_dialog_->setAccessibleName("Licence text");
    auto* dialog_layout = new QVBoxLayout(text_dialog_);
    text_ = new QPlainTextEdit(text_dialog_);
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    describe(text_, "Full licence text");
    dialog_layout->addWidget(text_, 1);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, text_dialog_);
    close->button(QDialogButtonBox::Close)->setAccessibleName("Close");
    close->button(QDialogButtonBox::Close)->setProperty("qm_local", true);
    // The Close button has the reject role, so pressing it arrives here as rejected. Hiding rather
    // than deleting keeps text_dialog_ and text_ valid for the next time.
    connect(close, &QDialogButtonBox::rejected, text_dialog_, &QDialog::hide);
    dialog_layout->addWidget(close);
    detail_layout->addWidget(header_);
    detail_layout->addWidget(details_);
    detail_layout->addWidget(show_text_, 0, Qt::AlignLeft);
    detail_layout->addStretch();
}

void AboutTab::refresh() {
    // The form is filled when the answer comes, and level() is read at that moment, not when the
    // question is asked.
    ask("get_identity", Json::object(), panel_, [this](const Json& answer) {
        fill_form(form_, answer, texts::identity_fields(), level());
    });
}

// Brings the detail pane, the button and an open text window in line with the tree's current item.
// Having no current item, or one that names no component, resets all of them.
void AboutTab::show_component() {
    const auto* item = components_->currentItem();
    const lic::Component* c = item ? component_named(item->text(0)) : nullptr;
    if (c == nullptr) {
        header_->setText("Choose a component to see its licence.");
        details_->clear();
        show_text_->setEnabled(false);
        // Hidden and emptied together, so the text of the component chosen before doesn't stay on
        // screen without a selection.
        text_dialog_->hide();
        text_->clear();
        return;
    }
    const std::string header = c->header();
    // A component without a header of its own is introduced by its licence name instead.
    header_->setText(qs(header.empty() ? c->license_name() : header));
    // The description, licence, platforms and address are listed for each component; the lines
    // between are added only when the catalogue has something for them.
    QStringList lines{qs(c->description) + ".",
                      "Licence: " + qs(c->license_name()) + " (" + qs(c->license_id) + ")",
                      "Platforms: " + qs(c->platform_label())};
    if (!c->copyright_holder.empty()) lines << qs(c->copyright_holder);
    if (c->build_only) lines << "Used only to build Quillmarsh; not distributed with it.";
    if (!c->redistribution_condition.empty())
        lines << "Condition: " + qs(c->redistribution_condition);
    if (!c->notes.empty()) lines << qs(c->notes);
    lines << qs(c->url);
    details_->setText(lines.join("\n"));
    // Has to be set before the window is updated below, because that step reads the button's state
    // to choose between refilling and hiding.
    show_text_->setEnabled(!lic::license_texts_for(c->license_id).empty());
    // An open text window follows the selection.
    if (text_dialog_->isVisible()) {
        if (show_text_->isEnabled()) {
            show_licence_text();
        } else {
            text_dialog_->hide();
        }
    }
}

// Runs both from the button and from show_component() while the window is open, so it looks up the
// current item afresh and replaces the whole text.
void AboutTab::show_licence_text() {
    const auto* item = components_->currentItem();
    const lic::Component* c = item ? component_named(item->text(0)) : nullptr;
    if (c == nullptr) return;
    QString all;
    // Each licence text gets its own heading. An identifier that yields two texts gives two
    // sections in one document, with a blank line between them.
    for (const auto& [atom, text] : lic::license_texts_for(c->license_id)) {
        if (!all.isEmpty()) all += "\n\n";
        all +=
            "==== " + qs(lic::spdx_display_name(atom)) + " (" + qs(atom) + ") ====\n\n" + qs(text);
    }
    text_->setPlainText(all);
    text_dialog_->setWindowTitle("Licence of " + qs(c->name) + " — Quillmarsh");
    text_dialog_->show();
    // An open window may lie behind others, and show() alone does nothing for one that is already
    // visible.
    text_dialog_->raise();
}

// The answer arrives later, in the callback. It decides whether Install update is visible and
// which version apply_update() will name.
void AboutTab::check_for_update() {
    update_result_->setText("Checking\u2026");
    context_.link->call("check_for_update", Json::object(), this, [this](const CallResult& result) {
        // Dropped before the answer is looked at, so a failed check or one without an offer also
        // withdraws the version found earlier.
        offered_version_.clear();
        if (!result.ok()) {
            update_result_->setText(qs(result.sentence));
            install_->setVisible(false);
            return;
        }
        const Json& v = result.value;
        const Json version = field(v, "version");
        // An offer counts only if the answer is an object, "available" is the boolean true and
        // "version" is a string. With {"available": true, "version": 3}, the install button is
        // hidden and no version is kept.
        if (v.is_object() && field(v, "available") == true && version.is_string()) {
            offered_version_ = version.get<std::string>();
            update_result_->setText("Version " + qs(offered_version_) +
                                    " is available. Choose Install update to install it.");
            install_->setVisible(true);
            return;
        }
        // With no usable offer the button goes away again, even if an earlier check had shown it.
        install_->setVisible(false);
        update_result_->setText(qs(
            display_text(v.is_object() ? field(v, "reason") : v, "No newer version is offered.")));
    });
}

void AboutTab::apply_update() {
    // Without a version from a check there is nothing to name in the request, so the service isn't
    // called.
    if (offered_version_.empty()) {
        update_result_->setText("Check for updates first: no newer version has been found yet.");
        return;
    }
    const Json payload =
        offered_version_.empty() ? Json::object() : Json{{"version", offered_version_}};
    // Names the version that the user was shown by the last check.
    context_.link->call("apply_update", payload, this, [this](const CallResult& result) {
        // A failure leaves offered_version_ and the button as they were, so the user can try again
        // without another check.
        if (!result.ok()) {
            update_result_->setText(qs(result.sentence));
            return;
        }
        const Json& v = result.value;
        // An answer that isn't an object is passed on as a null value, whereas check_for_update()
        // passes on the answer itself.
        update_result_->setText(qs(display_text(
            v.is_object() ? field(v, "reason") : Json(),
            "The update was handed to the updater; Quillmarsh restarts once it is installed.")));
    });
}

}  // namespace quillmarsh::desktop

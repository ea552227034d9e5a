#pragma once

// What a screen reader reads of a window: its accessible tree, walked through QAccessible from the
// window as the platform's bridge walks it, and what a person who cannot see the screen would miss
// there: a control with no name, or two controls of one window under one name.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tess::test {

struct AccessibleControl {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString description;
    bool focusable = false;
};

// The roles a person acts on: a reader announces them as something to press, tick, type in or choose.
inline bool isActedOn(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Link:
        return true;
    default:
        return false;
    }
}

// Every shown control of the tree under the window, in the order the reader meets them.
inline std::vector<AccessibleControl> accessibleControls(QWidget* window)
{
    std::vector<AccessibleControl> controls;
    std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(window)};
    std::set<QAccessibleInterface*> seen;
    while (!pending.empty()) {
        QAccessibleInterface* node = pending.back();
        pending.pop_back();
        if (!node || !node->isValid() || !seen.insert(node).second)
            continue;
        const auto state = node->state();
        if (state.invisible || state.offscreen)
            continue;
        if (isActedOn(node->role()) && !state.disabled)
            controls.push_back({node->role(), node->text(QAccessible::Name).trimmed(),
                                node->text(QAccessible::Description), bool(state.focusable)});
        for (int i = node->childCount() - 1; i >= 0; --i)
            pending.push_back(node->child(i));
    }
    return controls;
}

// What a reader could not tell apart or could not name, in words for a failure: each nameless
// control by its role, each name two controls share (unless the names are the ones the caller knows
// to do one thing).
inline std::vector<std::string> unreadableControls(QWidget* window,
                                                   const std::set<QString>& sharedOnPurpose = {})
{
    std::vector<std::string> faults;
    std::map<QString, int> names;
    for (const auto& control : accessibleControls(window)) {
        if (control.name.isEmpty())
            faults.push_back("a control of role " + std::to_string(int(control.role)) + " has no name" +
                             (control.description.isEmpty()
                                  ? std::string()
                                  : " (help: " + control.description.toStdString() + ")"));
        else
            ++names[control.name];
    }
    for (const auto& [name, times] : names)
        if (times > 1 && !sharedOnPurpose.count(name))
            faults.push_back(std::to_string(times) + " controls are named \"" + name.toStdString() + "\"");
    return faults;
}

} // namespace tess::test

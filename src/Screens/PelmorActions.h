#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// What the home screen's right-hand pane shows.
namespace PelmorActionsNS {
Q_NAMESPACE
QML_NAMED_ELEMENT(PelmorActions)

enum class PelmorActions {
    None,          // the chat area
    MakeSelection, // the selection result view, with its back bar
};
Q_ENUM_NS(PelmorActions)
} // namespace PelmorActionsNS

using PelmorActions = PelmorActionsNS::PelmorActions;

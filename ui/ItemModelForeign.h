#pragma once

#include <QAbstractItemModel>
#include <QtQml/qqml.h>

// Describes QAbstractItemModel, the base of this module's list models, to the QML tooling:
// Qt 6.4 ships no description of it, so qmllint could not resolve any model type.
struct ItemModelForeign {
    Q_GADGET
    QML_FOREIGN(QAbstractItemModel)
    QML_ANONYMOUS
};

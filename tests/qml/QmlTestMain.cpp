#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

// The views under test come from the real Wispen.Ui module, linked in statically.
Q_IMPORT_QML_PLUGIN(Wispen_UiPlugin)

QUICK_TEST_MAIN(wispen_qml)

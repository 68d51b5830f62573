#include <QObject>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

// The views under test come from the real Wispen.Ui module, linked in statically; its files are
// served from the resources.
Q_IMPORT_QML_PLUGIN(Wispen_UiPlugin)

class Setup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(wispen_qml, Setup)

#include "QmlTestMain.moc"

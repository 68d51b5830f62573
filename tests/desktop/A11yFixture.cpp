// A small window for the desktop tests: a given size and, optionally, an editable text field
// nested a given number of levels below the window, exposed over AT-SPI like a browser's address
// bar.
//
//   wispen-a11y-fixture [--app-name NAME] [--size WxH] [--depth N] [--text TEXT] [--window-title
//   TITLE]
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    // The application name becomes the window's WM_CLASS; it must be set before QApplication.
    QString appName = QStringLiteral("wispen-a11y-fixture");
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--app-name") {
            appName = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    QCoreApplication::setApplicationName(appName);
    QApplication app(argc, argv);

    int width = 640;
    int height = 480;
    int depth = 0;
    QString text;
    QString title = QStringLiteral("Fixture");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--size")) {
            const auto parts = args[i + 1].split(QLatin1Char('x'));
            width = parts.value(0).toInt();
            height = parts.value(1).toInt();
        } else if (args[i] == QLatin1String("--depth")) {
            depth = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--text")) {
            text = args[i + 1];
        } else if (args[i] == QLatin1String("--window-title")) {
            title = args[i + 1];
        }
    }

    // A main window is a frame to the accessibility tree (level 0); its central widget is level 1.
    QMainWindow window;
    window.setWindowTitle(title);
    window.setFixedSize(width, height);
    auto* central = new QWidget(&window);
    window.setCentralWidget(central);
    if (depth > 0) {
        // Levels 2 … depth-1 are group boxes; the field is at level `depth` (at least 2).
        QWidget* parent = central;
        for (int level = 2; level < depth; ++level) {
            auto* box = new QGroupBox(QStringLiteral("level %1").arg(level), parent);
            (new QVBoxLayout(parent))->addWidget(box);
            parent = box;
        }
        auto* field = new QLineEdit(text, parent);
        field->setAccessibleName(QStringLiteral("Address"));
        (new QVBoxLayout(parent))->addWidget(field);
    }
    window.show();
    window.activateWindow();
    return app.exec();
}

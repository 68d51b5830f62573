#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

#include <memory>

class QQmlEngine;
class QQuickView;

namespace wispen {

// Hosts one ordinary window of the application (welcome, settings, bug report, updates): a view
// of the module's QML given its model as a required property. show() opens the window, or
// brings it forward when it is open; the user may close it at any time.
class WindowController : public QObject {
    Q_OBJECT

public:
    struct Window {
        QUrl source;       // the view (its root is an Item)
        QString modelName; // the view's required property that takes the model
        QString title;     // the title bar's text
        QSize size;        // the initial size; the view's implicit height when empty
    };

    WindowController(QQmlEngine& engine, Window window, QObject* parent = nullptr);
    ~WindowController() override;
    Q_DISABLE_COPY_MOVE(WindowController)

    // Opens the window on `model` (kept by the caller, alive while the window shows). An open
    // window is brought forward; with `replace` its view is made anew on `model`.
    void show(QObject* model, bool replace = false);
public Q_SLOTS:
    void close();

public:
    bool isShown() const;
    QQuickView* view() const { return m_view.get(); }

Q_SIGNALS:
    // The window was closed (by the user or by close()).
    void closed();

private:
    void build(QObject* model);

    QQmlEngine& m_engine;
    Window m_window;
    std::unique_ptr<QQuickView> m_view;
};

} // namespace wispen

#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QSizeF>
#include <QUrl>

#include <memory>
#include <optional>

class QQmlComponent;
class QQmlEngine;

class QQuickWindow;
class QPropertyAnimation;

namespace wispen {

// The floating overlay window: frameless, on top, on every desktop, and it never takes the focus
// from the window the user works in, except while the message is being edited (makeKey()). It
// is placed at the top right of the primary screen's available area, sized to what its content
// reports (growing downwards and to the left from its top-right corner, or from wherever the
// user dragged it), and fades in on the first report. Main thread only.
class OverlayWindowController : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultWidth = 424;
    static constexpr int kDefaultHeight = 120;
    static constexpr int kRightMargin = 12;
    static constexpr int kTopMargin = 8;

    // The overlay's view (Wispen.Ui's OverlayView).
    static QUrl defaultView();

    // `view` is the QML the window shows: a root item with an `overlay` property, a `translucent`
    // property, the signals sizeReported(width, height) and dragStarted(), and reportSize().
    explicit OverlayWindowController(QQmlEngine& engine,
                                     QUrl view = defaultView(),
                                     QObject* parent = nullptr);
    ~OverlayWindowController() override;

    // Shows a new overlay view on `model` (an OverlayModel), at the default spot, invisible until
    // it reports its size.
    void show(QObject& model);
    // Takes the window off screen at once, drops the view and forgets where the user moved it.
    void dismiss();
    // Lets the window take the keyboard (the transcript editor receives typing).
    void makeKey();
    // Applies a size the content asks for (clamped, ignored below 2 px of change).
    void contentSizeDidUpdate(QSizeF size);

    QQuickWindow* window() const { return m_window.get(); }
    bool isShown() const { return m_view != nullptr; }

Q_SIGNALS:
    // The view's first frame after show() reached the screen.
    void firstFrameShown();

private Q_SLOTS:
    void onSizeReported(double width, double height);
    void onDragStarted();

private:
    void createWindow();
    void applyFocusPolicy(bool acceptsFocus);
    QRect availableArea() const;
    QPointF defaultAnchor() const;

    QQmlEngine& m_engine;
    QUrl m_viewUrl;
    std::unique_ptr<QQuickWindow> m_window;
    std::unique_ptr<QQmlComponent> m_component;
    QPointer<QQuickItem> m_view;
    QPropertyAnimation* m_fade = nullptr;
    QSizeF m_lastSize;
    bool m_needsFadeIn = false;
    bool m_awaitingFirstFrame = false;
    QElapsedTimer m_shownAt;
    bool m_placing = false; // our own geometry changes, not the user's
    bool m_userMoving = false;
    std::optional<QPointF> m_userAnchorTopRight;
};

} // namespace wispen

#include "context/BrowserURLCapture.h"

#include "async/Background.h"
#include "context/Logging.h"
#include "desktop/atspi/AtspiClient.h"
#include "desktop/x11/X11Desktop.h"

#include <QFile>
#include <QFileInfo>

#include <deque>

namespace wispen::BrowserURLCapture {

namespace {

using atspi::Client;
using atspi::Ref;

// How far below the window the address field is looked for (the window is level 0).
constexpr int kMaxAddressDepth = 5;
// How far below the window the page's document is looked for: Chromium puts it 6 levels down.
constexpr int kMaxDocumentDepth = 8;

// Error codes of the focused-window log line.
constexpr int kErrNoActiveFrame = 0;
constexpr int kErrNotAccessible = -1;
constexpr int kErrCallFailed = -2;

bool isPageContent(std::uint32_t role) {
    return role == atspi::kRoleDocumentWeb || role == atspi::kRoleInternalFrame;
}

// The URL of the document the window shows: the first showing web document, breadth first.
std::optional<QString> documentURL(Client& client, const Ref& window) {
    std::deque<std::pair<Ref, int>> queue{{window, 0}};
    while (!queue.empty() && !client.timedOut()) {
        const auto [object, depth] = queue.front();
        queue.pop_front();
        const auto role = client.role(object);
        if (!role || *role == atspi::kRoleMenu || *role == atspi::kRoleMenuBar) {
            continue;
        }
        if (*role == atspi::kRoleDocumentWeb) {
            const auto states = client.states(object);
            if (states && Client::hasState(*states, atspi::kStateShowing)) {
                const auto attributes = client.documentAttributes(object);
                for (const char* key : {"DocURL", "URI"}) {
                    const QString url = attributes.value(QLatin1String(key));
                    if (!url.isEmpty()) {
                        return url;
                    }
                }
            }
            continue;
        }
        if (depth >= kMaxDocumentDepth) {
            continue;
        }
        if (const auto children = client.children(object)) {
            for (const Ref& child : *children) {
                queue.emplace_back(child, depth + 1);
            }
        }
    }
    return std::nullopt;
}

// Depth first, children in order, first hit wins; page content is not the browser's own field.
std::optional<QString> findURLBar(Client& client, const Ref& element, int depth) {
    if (depth > kMaxAddressDepth || client.timedOut()) {
        return std::nullopt;
    }
    const auto role = client.role(element);
    if (role && isPageContent(*role)) {
        return std::nullopt;
    }
    // An address field: an entry (Chromium), an editable combo box (Firefox) or an editable
    // text (GTK and Qt line edits).
    bool addressField = role == atspi::kRoleEntry;
    if (role == atspi::kRoleComboBox || role == atspi::kRoleText) {
        const auto states = client.states(element);
        addressField = states && Client::hasState(*states, atspi::kStateEditable);
    }
    if (addressField) {
        if (const auto value = client.text(element); value && !value->isEmpty()) {
            return addressFieldURL(*value);
        }
    }
    const auto children = client.children(element);
    if (!children) {
        return std::nullopt;
    }
    for (const Ref& child : *children) {
        if (auto url = findURLBar(client, child, depth + 1)) {
            return url;
        }
    }
    return std::nullopt;
}

std::optional<QString> urlFromWindow(Client& client, const Ref& window) {
    if (auto url = documentURL(client, window)) {
        qCInfo(lcBrowserUrl, "Got URL from document attribute: %s", qPrintable(*url));
        return url;
    }
    qCInfo(lcBrowserUrl, "Document attribute not available, searching for URL bar...");
    if (auto url = findURLBar(client, window, 0)) {
        qCInfo(lcBrowserUrl, "Got URL from URL bar: %s", qPrintable(*url));
        return url;
    }
    const auto title = client.name(window);
    qCWarning(lcBrowserUrl,
              "Could not extract URL, window title: %s",
              title ? qPrintable(*title) : "<nil>");
    return std::nullopt;
}

std::optional<QString> captureWithClient(Client& client, std::int32_t pid) {
    if (!client.isConnected()) {
        qCWarning(lcBrowserUrl, "Could not get focused window (err=%d)", kErrNotAccessible);
        qCWarning(
            lcBrowserUrl, "Accessibility bus not reachable: %s", qPrintable(client.errorString()));
        return std::nullopt;
    }
    const auto app = client.applicationForPid(pid);
    std::optional<QList<Ref>> windows;
    if (app) {
        windows = client.children(*app);
    }
    if (windows) {
        for (const Ref& window : *windows) {
            const auto states = client.states(window);
            if (states && Client::hasState(*states, atspi::kStateActive)) {
                return urlFromWindow(client, window);
            }
        }
    }
    const int err = !app ? kErrNotAccessible : (!windows ? kErrCallFailed : kErrNoActiveFrame);
    qCWarning(lcBrowserUrl, "Could not get focused window (err=%d)", err);
    if (windows && !windows->isEmpty()) {
        return urlFromWindow(client, windows->first());
    }
    qCWarning(lcBrowserUrl, "Could not get any windows");
    return std::nullopt;
}

QString exeName(std::int32_t pid) {
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName();
}

} // namespace

QStringList browserWords() {
    return {QStringLiteral("safari"),
            QStringLiteral("chrome"),
            QStringLiteral("firefox"),
            QStringLiteral("brave"),
            QStringLiteral("arc"),
            QStringLiteral("edge"),
            QStringLiteral("chromium"),
            QStringLiteral("vivaldi")};
}

std::optional<QString> browserIdentifier(const QStringList& identifiers) {
    const QStringList words = browserWords();
    for (const QString& id : identifiers) {
        for (const QString& word : words) {
            if (id.contains(word, Qt::CaseInsensitive)) {
                return id;
            }
        }
    }
    return std::nullopt;
}

QString addressFieldURL(const QString& value) {
    if (value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://"))) {
        return value;
    }
    return QStringLiteral("https://") + value;
}

std::optional<QString> captureCurrentURLBlocking(std::chrono::milliseconds budget) {
    std::optional<x11::Desktop::Application> app;
    {
        x11::Desktop desktop;
        app = desktop.activeApplication();
    }
    if (!app) {
        return std::nullopt;
    }
    // Only the window system's and the kernel's names: a program that is no browser is left
    // alone, its accessibility tree is not read.
    const auto identifier = browserIdentifier({app->wmClass, exeName(app->pid)});
    if (!identifier) {
        return std::nullopt;
    }
    qCInfo(lcBrowserUrl, "Capturing URL from %s pid=%d", qPrintable(*identifier), int(app->pid));
    Client client(budget);
    auto url = captureWithClient(client, app->pid);
    if (client.timedOut()) {
        qCWarning(lcBrowserUrl,
                  "The browser did not answer accessibility calls within %d ms",
                  int(budget.count()));
    }
    return url;
}

QCoro::Task<std::optional<QString>> captureCurrentURL() {
    co_return co_await runInBackground([] { return captureCurrentURLBlocking(); });
}

} // namespace wispen::BrowserURLCapture

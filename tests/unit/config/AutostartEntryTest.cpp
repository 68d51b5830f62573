#include "config/AutostartEntry.h"

#include "QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace wispen;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// desktop-file-validate's verdict: empty when the file is valid, else what it printed.
QString validationErrors(const QString& path) {
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    if (!validate.waitForFinished(10'000)) {
        return QStringLiteral("desktop-file-validate did not run: ") + validate.errorString();
    }
    const QString output = QString::fromUtf8(validate.readAll());
    return validate.exitCode() == 0 && !output.contains(QLatin1String("error"))
               ? QString()
               : output + QStringLiteral(" (exit %1)").arg(validate.exitCode());
}

QString execLine(const QByteArray& entry) {
    for (const QByteArray& line : entry.split('\n')) {
        if (line.startsWith("Exec=")) {
            return QString::fromUtf8(line.mid(5));
        }
    }
    return {};
}

class AutostartEntryTest : public ::testing::Test {
protected:
    AutostartEntryTest() {
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("cfg")).toUtf8());
    }
    ~AutostartEntryTest() override { qunsetenv("XDG_CONFIG_HOME"); }

    QString entryPath() const {
        return home.filePath(QStringLiteral("cfg/autostart/wispen.desktop"));
    }

    QTemporaryDir home;
};

TEST_F(AutostartEntryTest, EnablingWritesAValidEntryForThisProgramAndDisablingRemovesIt) {
    writeFile(entryPath(), AutostartEntry::entryText(QStringLiteral("/old/place/wispen")));
    QFile(entryPath()).remove();

    AutostartEntry entry(QStringLiteral("/opt/My Apps/wispen"));
    EXPECT_EQ(entry.path(), entryPath());
    EXPECT_FALSE(entry.isEnabled());
    QList<bool> changes;
    QObject::connect(
        &entry, &AutostartEntry::isEnabledChanged, [&] { changes.append(entry.isEnabled()); });

    entry.setEnabled(true);
    EXPECT_TRUE(entry.isEnabled());
    EXPECT_TRUE(entry.lastError().isEmpty());
    EXPECT_EQ(execLine(readAll(entryPath())), QStringLiteral("\"/opt/My Apps/wispen\""));
    EXPECT_EQ(validationErrors(entryPath()), QString());
    // Written whole through a temporary that is renamed: nothing else is left in the folder.
    EXPECT_EQ(QDir(QFileInfo(entryPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("wispen.desktop")});

    // Enabling again after the program moved points the entry at its new place.
    AutostartEntry moved(QStringLiteral("/usr/bin/wispen"));
    EXPECT_TRUE(moved.isEnabled());
    EXPECT_EQ(moved.apply(true), std::nullopt);
    EXPECT_EQ(execLine(readAll(entryPath())), QStringLiteral("/usr/bin/wispen"));

    entry.setEnabled(false);
    EXPECT_FALSE(QFileInfo::exists(entryPath()));
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_EQ(entry.apply(false), std::nullopt); // already gone: nothing to do
    EXPECT_EQ(changes, (QList<bool>{true, false}));
}

TEST_F(AutostartEntryTest, ExecQuotesWhatTheShellWouldReadAndTheEntryStaysValid) {
    struct Case {
        QString executable;
        QString exec; // as written in the file
    };
    const Case cases[] = {
        {"/usr/bin/wispen", "/usr/bin/wispen"},
        {"/opt/My Apps/wispen", R"("/opt/My Apps/wispen")"},
        {"/opt/100%/wispen", "/opt/100%%/wispen"},
        {"/opt/a$b/wispen", R"("/opt/a\\$b/wispen")"},
        {"/opt/say \"hi\"/wispen", R"("/opt/say \\"hi\\"/wispen")"},
        {"/opt/back\\slash/wispen", R"("/opt/back\\\\slash/wispen")"},
        {"/opt/it's/wispen", R"("/opt/it's/wispen")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable.toStdString());
        EXPECT_EQ(AutostartEntry::execArgument(c.executable), c.exec);
        const QString path = home.filePath(QStringLiteral("check.desktop"));
        writeFile(path, AutostartEntry::entryText(c.executable));
        EXPECT_EQ(validationErrors(path), QString());
    }
}

TEST_F(AutostartEntryTest, AnEntryTheDesktopSwitchedOffReadsAsDisabled) {
    struct Case {
        const char* name;
        QByteArray extra;
        bool enabled;
    };
    const Case cases[] = {
        {"as written", "", true},
        {"hidden", "Hidden=true\n", false},
        {"switched off in GNOME", "X-GNOME-Autostart-enabled=false\n", false},
        {"hidden only in an action group", "\n[Desktop Action X]\nName=X\nHidden=true\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray text = AutostartEntry::entryText(QStringLiteral("/usr/bin/wispen"));
        text.replace("X-GNOME-Autostart-enabled=true\n", "");
        writeFile(entryPath(), text + c.extra);
        AutostartEntry entry(QStringLiteral("/usr/bin/wispen"));
        EXPECT_EQ(entry.isEnabled(), c.enabled);
    }
    // Turning it on again writes an entry that is on.
    AutostartEntry entry(QStringLiteral("/usr/bin/wispen"));
    entry.setEnabled(true);
    EXPECT_TRUE(entry.isEnabled());

    // A folder where the entry should be is not an entry.
    QFile::remove(entryPath());
    QDir().mkpath(entryPath());
    entry.refresh();
    EXPECT_FALSE(entry.isEnabled());
}

TEST_F(AutostartEntryTest, AFailedChangeSaysWhyAndKeepsTheState) {
    // The autostart folder cannot be made: a file has its name.
    writeFile(home.filePath(QStringLiteral("cfg/autostart")), "not a folder");
    AutostartEntry entry(QStringLiteral("/usr/bin/wispen"));
    int changes = 0;
    QObject::connect(&entry, &AutostartEntry::isEnabledChanged, [&] { ++changes; });
    entry.setEnabled(true);
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_FALSE(entry.lastError().isEmpty());
    EXPECT_EQ(changes, 0);

    AutostartEntry unknown(QStringLiteral("wispen")); // not an absolute path
    EXPECT_TRUE(unknown.apply(true).has_value());
}

TEST(DesktopFiles, TheMenuEntryIsValidAndInstallsWithEveryIconSize) {
    EXPECT_EQ(validationErrors(QStringLiteral(WISPEN_SOURCE_DIR "/data/wispen.desktop")),
              QString());

    QTemporaryDir prefix;
    QProcess install;
    install.start(QStringLiteral(WISPEN_CMAKE_COMMAND),
                  {QStringLiteral("--install"),
                   QStringLiteral(WISPEN_BINARY_DIR),
                   QStringLiteral("--component"),
                   QStringLiteral("desktop"),
                   QStringLiteral("--prefix"),
                   prefix.path()});
    ASSERT_TRUE(install.waitForFinished(60'000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    const QDir share(prefix.filePath(QStringLiteral("share")));
    EXPECT_EQ(validationErrors(share.filePath(QStringLiteral("applications/wispen.desktop"))),
              QString());
    EXPECT_TRUE(readAll(share.filePath(QStringLiteral("icons/hicolor/scalable/apps/wispen.svg")))
                    .contains("<svg"));
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        SCOPED_TRACE(size);
        const QByteArray png = readAll(
            share.filePath(QStringLiteral("icons/hicolor/%1x%1/apps/wispen.png").arg(size)));
        ASSERT_GE(png.size(), 24);
        ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
        // The IHDR chunk's width and height, big-endian, at bytes 16 and 20.
        EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 16), quint32(size));
        EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 20), quint32(size));
    }
}

} // namespace

#pragma once

#include "async/Clock.h"
#include "async/TaskHandle.h"
#include "context/Permissions.h"
#include "session/SessionTypes.h"
#include "settings/WelcomeStep.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace wispen {

class Analytics;
class GatewaySetupModel;
class ParakeetModelManager;
class Preferences;
class SessionCoordinator;

// The first-run guide: what the gesture does, the gateway, the permissions, where voice messages
// go, and two real dictations (plain, then with a screenshot) before it ends. Every step reached
// is stored, so a flow interrupted by quitting resumes there. Push-to-talk starts once the user
// is past the permissions step. Main thread only.
class WelcomeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application provides the welcome flow")
    Q_PROPERTY(int step READ stepValue NOTIFY stepChanged)
    Q_PROPERTY(QString hotkeyName READ hotkeyName CONSTANT)
    Q_PROPERTY(wispen::GatewaySetupModel* gatewaySetup READ gatewaySetup CONSTANT)
    Q_PROPERTY(QVariantList permissions READ permissions NOTIFY permissionsChanged)
    Q_PROPERTY(bool requiredGranted READ requiredGranted NOTIFY permissionsChanged)
    Q_PROPERTY(bool keyboardGranted READ keyboardGranted NOTIFY permissionsChanged)
    Q_PROPERTY(bool screenCaptureGranted READ screenCaptureGranted NOTIFY permissionsChanged)
    Q_PROPERTY(QString keyboardHelp READ keyboardHelp CONSTANT)
    Q_PROPERTY(bool usesKeyBindings READ usesKeyBindings WRITE setUsesKeyBindings NOTIFY
                   permissionsChanged)
    Q_PROPERTY(bool standaloneSelected READ standaloneSelected WRITE setStandaloneSelected NOTIFY
                   standaloneSelectedChanged)
    Q_PROPERTY(bool modelReady READ modelReady NOTIFY modelReadyChanged)

public:
    // The steps as QML sees them (the stored raw values).
    enum Step {
        HowItWorks = 0,
        Gateway = 1,
        Permissions = 2,
        SessionMode = 3,
        TryDictation = 4,
        TryScreenshot = 5,
        Done = 7,
    };
    Q_ENUM(Step)

    static constexpr Clock::Duration kAdvanceDelay = std::chrono::seconds(1);

    // What the flow asks the desktop (Permissions' functions in the application; scripted in
    // tests).
    struct PermissionProbe {
        std::function<QCoro::Task<PermissionStatus>()> microphone;
        std::function<PermissionStatus()> keyboard;
        std::function<PermissionStatus()> screenCapture;
        std::function<QCoro::Task<PermissionStatus>()> requestMicrophone;
        std::function<QCoro::Task<>()> requestKeyboard;
        std::function<QCoro::Task<>()> requestScreenCapture;
        // How keys are seen here, for the keyboard row's help.
        QString keyboardHelp;
    };

    struct Dependencies {
        Clock& clock;
        Preferences& preferences;
        SessionCoordinator& coordinator;
        Analytics& analytics;
        ParakeetModelManager* modelManager = nullptr; // null when the engine has none
        PermissionProbe permissions;
        QString hotkeyName;
        std::function<void()> startPushToTalk;
        std::function<void()> onComplete;
    };

    WelcomeModel(Dependencies dependencies,
                 WelcomeStep start,
                 std::unique_ptr<GatewaySetupModel> gatewaySetup,
                 QObject* parent = nullptr);
    ~WelcomeModel() override;
    Q_DISABLE_COPY_MOVE(WelcomeModel)

    WelcomeStep step() const { return m_step; }
    int stepValue() const { return welcomeStep::toRaw(m_step); }
    QString hotkeyName() const { return m_deps.hotkeyName; }
    GatewaySetupModel* gatewaySetup() const { return m_gatewaySetup.get(); }

    // One row per permission: id, title, description, optional, status ("granted", "denied",
    // "notDetermined"), actionLabel.
    QVariantList permissions() const;
    bool requiredGranted() const;
    bool keyboardGranted() const { return m_keyboard == PermissionStatus::Granted; }
    bool screenCaptureGranted() const { return m_screenCapture == PermissionStatus::Granted; }
    QString keyboardHelp() const { return m_deps.permissions.keyboardHelp; }
    // Where no key source sees the desktop's keys, the user may go on with `wispen ptt` bound
    // to a key of the desktop's own settings.
    bool usesKeyBindings() const { return m_usesKeyBindings; }
    void setUsesKeyBindings(bool uses);
    bool standaloneSelected() const { return m_standaloneSelected; }
    void setStandaloneSelected(bool standalone);
    bool modelReady() const;

    // The window appeared / disappeared (the try steps observe only while it shows).
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();
    // Reads the three permissions again (the window became active again).
    Q_INVOKABLE void checkPermissions();

    Q_INVOKABLE void getStarted();
    Q_INVOKABLE void gatewayContinue();
    Q_INVOKABLE void permissionsContinue();
    Q_INVOKABLE void letsTryIt();
    Q_INVOKABLE void skipScreenshot();
    // "Skip" on the first dictation and "Done": the flow ends.
    Q_INVOKABLE void finish();
    // The button of a permission row, by its id.
    Q_INVOKABLE void performAction(const QString& id);

    // Completes when the last permission check has read every status.
    QCoro::Task<> permissionsChecked();

Q_SIGNALS:
    void stepChanged();
    void permissionsChanged();
    void standaloneSelectedChanged();
    void modelReadyChanged();

private:
    void advance(WelcomeStep step);
    void observeStep();
    void followPhase();
    QCoro::Task<> readPermissions(CancellationToken token);
    QCoro::Task<> advanceAfterDelay(WelcomeStep target, CancellationToken token);

    Dependencies m_deps;
    WelcomeStep m_step;
    std::unique_ptr<GatewaySetupModel> m_gatewaySetup;

    PermissionStatus m_microphone = PermissionStatus::NotDetermined;
    PermissionStatus m_keyboard = PermissionStatus::Denied;
    PermissionStatus m_screenCapture = PermissionStatus::NotDetermined;
    bool m_usesKeyBindings = false;
    bool m_standaloneSelected = false;
    bool m_finished = false;

    // The try steps: a dictation counts once a recording was seen and it went on past it.
    bool m_observing = false;
    bool m_recordingSeen = false;
    QMetaObject::Connection m_phaseConnection;

    TaskHandle m_permissionTask;
    TaskHandle m_requestTask;
    TaskHandle m_advanceTask;
};

} // namespace wispen

import QtQuick
import QtTest
import Wispen.Ui

// The overlay's card over a stand-in of its model: what each phase shows, the countdown, the
// agent button, the progress lines, the size it reports.
Item {
    id: top
    width: 424
    height: 600

    QtObject {
        id: model
        property string phase: "idle"
        property string committedText: ""
        property string volatileText: ""
        property string editedTranscript: ""
        property string sentTranscript: ""
        property string warning: ""
        property string browserURL: ""
        property string screenshot: ""
        property string responseKind: "idle"
        property string responseText: ""
        property string streamingReply: ""
        property int countdown: -1
        property int countdownTotal: 0
        property string sendLabel: countdown >= 1 ? countdown + "s · ⏎ Send" : "⏎ Send"
        property string agentName: "default"
        property int agentCount: 1
        property bool isLoadingHistory: false
        property bool hasSendStart: false
        property string elapsedText: ""
        property string completedText: ""
        property bool showEngineNudge: false
        property bool canResend: false
        property int resends: 0
        function resend() { resends++ }
        property ListModel steps: ListModel { property int total: count }
        property ListModel history: ListModel {}
        property int confirms: 0
        property int cancels: 0
        property int dismissals: 0
        property int agentSwitches: 0
        property int interactions: 0
        function confirmSend() { confirms++ }
        function cancel() { cancels++ }
        function dismiss() { dismissals++ }
        function selectNextAgent() { agentSwitches++ }
        function interaction() { interactions++ }
        function switchToParakeet() {}
        function dismissEngineNudge() {}
    }

    Component {
        id: viewComponent
        OverlayView { overlay: model; width: 424; height: 600 }
    }

    SignalSpy { id: sizes; signalName: "sizeReported" }

    TestCase {
        name: "OverlayView"
        when: windowShown

        property var view

        function init() {
            model.phase = "idle"
            model.committedText = ""
            model.volatileText = ""
            model.sentTranscript = ""
            model.responseKind = "idle"
            model.countdown = -1
            model.countdownTotal = 0
            model.agentCount = 1
            model.warning = ""
            model.canResend = false
            model.steps.clear()
            view = createTemporaryObject(viewComponent, top)
            sizes.target = view
            sizes.clear()
        }

        function shown(name) {
            const item = findChild(view, name)
            verify(item, "no item " + name)
            return item.visible
        }

        function test_listeningUntilTheFirstWords() {
            model.phase = "recording"
            verify(shown("listening"))
            verify(shown("escapeHint"))
            model.volatileText = "hel"
            verify(!shown("listening"))
        }

        function test_escapeHintOnlyWhileADictationRuns() {
            const rows = [["idle", false], ["recording", true], ["finalizing", true],
                          ["editing", true], ["sending", true], ["waitingResponse", true],
                          ["done", false]]
            for (const [phase, hint] of rows) {
                model.phase = phase
                compare(shown("escapeHint"), hint, phase)
            }
        }

        function test_countdownButtonAndBar() {
            model.phase = "editing"
            model.countdownTotal = 3
            model.countdown = 3
            const button = findChild(view, "sendButton")
            compare(button.contentItem.text, "3s · ⏎ Send")
            const bar = findChild(view, "countdownBar")
            verify(bar.parent.visible)
            tryCompare(bar, "width", bar.parent.width * 2 / 3, 2000)
            model.countdown = -1
            compare(button.contentItem.text, "⏎ Send")
            verify(!bar.parent.visible)
            mouseClick(button)
            compare(model.confirms, 1)
        }

        function test_agentButtonOnlyWithSeveralAgents() {
            model.phase = "editing"
            verify(!shown("agentButton"))
            model.agentCount = 2
            verify(shown("agentButton"))
            mouseClick(findChild(view, "agentButton"))
            compare(model.agentSwitches, 1)
        }

        function test_aReplyAndAnErrorShowUnderADivider() {
            model.phase = "done"
            model.sentTranscript = "what time is it"
            model.responseKind = "received"
            model.responseText = "It is **noon**."
            verify(shown("reply"))
            verify(!shown("error"))
            model.responseKind = "error"
            model.responseText = "model down"
            verify(shown("error"))
            verify(!shown("reply"))
        }

        function test_aMessageTheConnectionLostCanBeSentAgain() {
            model.phase = "done"
            model.sentTranscript = "book the room"
            model.responseKind = "error"
            model.responseText = "Not sent: the connection to the gateway was lost."
            verify(!shown("resend"))
            model.canResend = true
            verify(shown("resend"))
            mouseClick(findChild(view, "resend"))
            compare(model.resends, 1)
        }

        function test_reportsItsSizeAs400PlusMarginsAndGrowsWithTheContent() {
            model.phase = "recording"
            tryVerify(() => sizes.count > 0)
            const first = sizes.signalArguments[sizes.count - 1]
            compare(first[0], 424)
            model.phase = "done"
            model.sentTranscript = "a"
            model.responseKind = "received"
            model.responseText = "line\n".repeat(40)
            tryVerify(() => sizes.signalArguments[sizes.count - 1][1] > first[1] + 200)
        }

        function test_escapeCancelsAndAKeyCountsAsInteraction() {
            model.phase = "editing"
            view.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(model.interactions, 1)
            keyClick(Qt.Key_Escape)
            compare(model.cancels, 1)
        }
    }
}

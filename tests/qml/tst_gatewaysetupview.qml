import QtQuick
import QtTest
import Wispen.Ui

// The gateway step of the welcome flow on its real model, the connection played by the test:
// what each phase shows and what its buttons do.
Item {
    id: top
    width: 416
    height: 520

    Component {
        id: viewComponent
        GatewaySetupView { setup: gatewaySetup; width: 416 }
    }

    SignalSpy { id: continued; signalName: "continued" }

    TestCase {
        name: "GatewaySetupView"
        when: windowShown

        function shown(view, name) {
            const item = findChild(view, name)
            verify(item, "no item " + name)
            return item.visible
        }

        function test_fromTheSearchToConnected() {
            const view = createTemporaryObject(viewComponent, top)
            continued.target = view
            // Looking for a local gateway until the launch-time attempt ends.
            verify(shown(view, "useRemote"))
            connection.setState("connecting")
            verify(shown(view, "useRemote"))
            connection.setState("disconnected")
            verify(shown(view, "retry"))

            // The remote form: Connect only with a URL, and it starts an attempt.
            mouseClick(findChild(view, "modeRemote"))
            verify(shown(view, "remoteURL"))
            verify(!findChild(view, "connect").enabled)
            gatewaySetup.remoteURL = "wss://gateway.example"
            verify(findChild(view, "connect").enabled)
            mouseClick(findChild(view, "connect"))
            compare(connection.attempts, 1)
            verify(shown(view, "cancel"))

            // The device waits for approval: both commands name the request, copy marks one.
            connection.setState("pairingRequired", "req-7")
            verify(shown(view, "cliCommand"))
            const cli = findChild(view, "cliCommand")
            compare(cli.command, "openclaw devices approve req-7")
            compare(findChild(view, "agentCommand").command, "approve device pairing request req-7")
            mouseClick(findChild(cli, "copy"))
            compare(connection.clipboard, "openclaw devices approve req-7")
            verify(cli.copied)
            verify(!findChild(view, "agentCommand").copied)

            // Approved: connected, and Continue goes on.
            connection.setState("connected")
            verify(shown(view, "continue"))
            mouseClick(findChild(view, "continue"))
            compare(continued.count, 1)
            // Connected stays, whatever the connection does next.
            connection.setState("disconnected")
            verify(shown(view, "continue"))
        }
    }
}

#include "cli/Commands.h"

#include <array>

namespace wispen::cli {

namespace {
constexpr std::array kCommands{
    Command{"version", "Print the version", runVersion},
    Command{"keys", "Print push-to-talk events live", runKeys},
    Command{"capture", "Take a screenshot; print the front window and browser URL", runCapture},
    Command{"config", "Print the resolved configuration [--show-token]", runConfig},
    Command{"identity", "Print this device's id and public key", runIdentity},
    Command{
        "dictate", "Run one dictation from a recording FILE [--shift] [--agent NAME]", runDictate},
    Command{"send", "Send TEXT to the agent as a dictation [--agent NAME]", runSend},
    Command{"ptt", "Push-to-talk of the running Wispen: begin|end|cancel|toggle|resend", runPtt},
    Command{"status", "Print the running Wispen's dictation status [--json]", runStatus},
    Command{"models", "Show the local speech model; 'models download' fetches it", runModels},
    Command{"transcribe", "Transcribe a WAV file with a speech engine", runTranscribe},
    Command{"gateway", "Connect to the gateway and report its state (gateway status)", runGateway},
};
} // namespace

std::span<const Command> commands() {
    return kCommands;
}

const Command* findCommand(const QString& name) {
    for (const auto& command : kCommands) {
        if (name == QLatin1String(command.name)) {
            return &command;
        }
    }
    return nullptr;
}

} // namespace wispen::cli

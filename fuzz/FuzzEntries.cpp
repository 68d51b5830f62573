#include "FuzzEntries.h"

#include "Bf16Panels.h"
#include "ModelFile.h"
#include "Pickle.h"
#include "config/AppConfig.h"
#include "gateway/AgentEvent.h"
#include "gateway/InboundFrame.h"
#include "identity/DeviceIdentity.h"
#include "session/ChatHistory.h"
#include "session/UnsentMessages.h"
#include "update/AppcastReader.h"
#include "voice/WavFile.h"

#include <QJsonDocument>
#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <parakeet/parakeet.h>
#include <string>
#include <unistd.h>

namespace wispen::fuzz {

namespace {

QByteArray bytesOf(const std::uint8_t* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// A property of the parsed value that must hold: a violation is a finding like a crash.
void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

std::optional<JsonMap> objectOf(const std::uint8_t* data, std::size_t size) {
    const QJsonDocument document = QJsonDocument::fromJson(bytesOf(data, size));
    if (!document.isObject()) {
        return std::nullopt;
    }
    auto map = jsonMapFromObject(document.object());
    return map ? std::optional<JsonMap>(std::move(map).value()) : std::nullopt;
}

// A folder of its own for the files one run writes, removed at exit. Kept on the heap: the exit
// handler runs after the destructors of statics made before it was registered.
const std::string& scratchFolder() {
    static const std::string* const folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wispen-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch folder");
        auto* made = new std::string(pattern);
        std::atexit([] {
            const std::string& f = scratchFolder();
            std::remove((f + "/in.nemo").c_str());
            std::remove((f + "/out.parakeet").c_str());
            std::remove((f + "/in.parakeet").c_str());
            ::rmdir(f.c_str());
        });
        return made;
    }();
    return *folder;
}

} // namespace

int inboundFrame(const std::uint8_t* data, std::size_t size) {
    const auto frame = InboundFrame::decode(bytesOf(data, size));
    if (frame && frame->payload) {
        // Values turn back into JSON and into log text.
        const QJsonObject object = jsonMapToObject(*frame->payload);
        const auto again = jsonMapFromObject(object);
        require(again.ok(), "a decoded payload does not decode again");
        for (const JsonValue& value : *frame->payload) {
            (void)value.text();
        }
    }
    return 0;
}

int agentEvent(const std::uint8_t* data, std::size_t size) {
    if (const auto payload = objectOf(data, size)) {
        (void)AgentEvent::parse(*payload);
    }
    return 0;
}

int chatHistory(const std::uint8_t* data, std::size_t size) {
    const auto payload = objectOf(data, size);
    const auto history = parseChatHistory(payload, Clock::TimePoint(std::chrono::hours(500'000)));
    for (const auto& turn : history) {
        require(!turn.id.isNull(), "a turn without an id");
    }
    return 0;
}

int appConfig(const std::uint8_t* data, std::size_t size) {
    const QJsonDocument document = QJsonDocument::fromJson(bytesOf(data, size));
    if (!document.isObject()) {
        return 0;
    }
    QStringList problems;
    const AppConfig config = decodeConfig(document.object(), &problems);
    // What save() writes must load as the same configuration, without complaint.
    const QByteArray saved = QJsonDocument(encodeConfig(config)).toJson();
    QStringList again;
    require(decodeConfig(QJsonDocument::fromJson(saved).object(), &again) == config,
            "a saved configuration loads differently");
    require(again.isEmpty(), "a saved configuration has keys that fall back");
    return 0;
}

int unsentMessages(const std::uint8_t* data, std::size_t size) {
    const auto messages = UnsentMessages::decode(bytesOf(data, size));
    if (messages) {
        // What is written back must read as the same messages.
        const auto again = UnsentMessages::decode(UnsentMessages::encode(messages.value()));
        require(again && again.value() == messages.value(), "kept messages read back differently");
    }
    return 0;
}

int deviceIdentity(const std::uint8_t* data, std::size_t size) {
    const auto identity = DeviceIdentity::decode(bytesOf(data, size));
    if (identity) {
        require(identity->publicKey().size() == 32 && identity->privateKey().size() == 32,
                "an identity with keys of the wrong length");
        const DeviceAuth proof = identity->sign(QStringLiteral("n"),
                                                QStringLiteral("c"),
                                                QStringLiteral("m"),
                                                QStringLiteral("r"),
                                                {},
                                                {},
                                                0);
        require(fromBase64Url(proof.signature).value_or(QByteArray()).size() == 64,
                "a signature of the wrong length");
    }
    return 0;
}

int wavFile(const std::uint8_t* data, std::size_t size) {
    const auto audio = WavFile::parse(bytesOf(data, size));
    if (audio) {
        require(audio->channels() > 0 && audio->sampleRate() > 0, "audio without a format");
        require(audio->durationSeconds() <= 3600, "more than an hour of audio");
    }
    return 0;
}

int pickle(const std::uint8_t* data, std::size_t size) {
    std::vector<parakeet::detail::PickledTensor> tensors;
    std::string error;
    const bool ok = parakeet::detail::readStateDict(
        std::string_view(reinterpret_cast<const char*>(data), size), &tensors, &error);
    require(ok || !error.empty(), "a failure without a message");
    return 0;
}

int nemo(const std::uint8_t* data, std::size_t size) {
    const std::string in = scratchFolder() + "/in.nemo";
    const std::string out = scratchFolder() + "/out.parakeet";
    FILE* file = std::fopen(in.c_str(), "wb");
    require(file != nullptr, "cannot write the scratch archive");
    require(std::fwrite(data, 1, size, file) == size, "cannot write the scratch archive");
    std::fclose(file);
    const parakeet::Status status = parakeet::convertNemo(in, out, {});
    require(status.ok() || !status.message.empty(), "a failure without a message");
    require(status.code != parakeet::ErrorCode::Internal, status.message.c_str());
    std::remove(out.c_str());
    return 0;
}

int appcast(const std::uint8_t* data, std::size_t size) {
    const auto items = AppcastReader::parse(bytesOf(data, size));
    if (!items.ok()) {
        require(!items.error().message.isEmpty(), "a rejected feed says why");
        return 0;
    }
    require(items->size() <= AppcastReader::kMaxItems, "no more items than the limit");
    for (const AppcastItem& item : *items) {
        require(!item.displayVersion().isEmpty(), "every release has a version");
        for (const QString& url : {item.link, item.enclosureUrl}) {
            require(url.isEmpty() || url.startsWith(QLatin1String("https://")) ||
                        url.startsWith(QLatin1String("http://")),
                    "only web addresses are offered");
        }
    }
    const auto newest = AppcastReader::newest(*items);
    require(newest.has_value() == !items->isEmpty(), "a non-empty feed has a newest release");
    // Pairs of the first releases only: a feed of a thousand would make each run slow.
    const QList<AppcastItem> firstItems = items->mid(0, 32);
    for (const AppcastItem& item : *items) {
        const QString a = item.displayVersion();
        require(AppcastReader::compareVersions(newest->displayVersion(), a) >= 0,
                "the newest release is not older than any other");
        for (const AppcastItem& other : firstItems) {
            const QString b = other.displayVersion();
            const int ab = AppcastReader::compareVersions(a, b);
            const int ba = AppcastReader::compareVersions(b, a);
            require(ab == -ba && ab >= -1 && ab <= 1, "version order is antisymmetric");
        }
    }
    return 0;
}

int modelFile(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratchFolder() + "/in.parakeet";
    FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "cannot write the scratch model file");
    require(std::fwrite(data, 1, size, file) == size, "cannot write the scratch model file");
    std::fclose(file);
    {
        parakeet::detail::MappedModelFile model;
        const parakeet::Status status = model.open(path);
        require(status.ok() || !status.message.empty(), "a failure without a message");
        if (status.ok()) {
            // Every tensor the file lists holds what its shape says, inside the mapping: the
            // engine reads numel() elements from data.
            for (const auto& tensor : model.tensors()) {
                std::uint64_t elements = 1;
                for (const auto d : tensor.shape) {
                    require(d >= 0, "a negative dimension");
                }
                if (std::find(tensor.shape.begin(), tensor.shape.end(), 0) != tensor.shape.end()) {
                    elements = 0;
                }
                for (const auto d : tensor.shape) {
                    if (elements == 0) {
                        break;
                    }
                    const auto dimension = static_cast<std::uint64_t>(d);
                    require(elements <= tensor.bytes / dimension, "a shape larger than its bytes");
                    elements *= dimension;
                }
                if (tensor.layout == parakeet::detail::Layout::Bf16Panels) {
                    // What a load widens: every panel the shape names, inside the tensor.
                    require(tensor.dtype == parakeet::detail::DType::BF16 &&
                                tensor.shape.size() >= 2 && elements > 0,
                            "panels of another type or shape");
                    const auto n = static_cast<int>(tensor.shape[0]);
                    const auto k = static_cast<int>(elements / static_cast<std::uint64_t>(n));
                    require(parakeet::detail::bf16PanelBytes(n, k) == tensor.bytes,
                            "panels that do not match their bytes");
                    std::vector<float> rows(elements);
                    parakeet::detail::unpackBf16Panels(
                        static_cast<const std::uint8_t*>(tensor.data), n, k, rows.data());
                } else {
                    require(elements * parakeet::detail::dtypeSize(tensor.dtype) == tensor.bytes,
                            "a shape that does not match its bytes");
                }
                require(tensor.offset + tensor.bytes <= model.size(), "a tensor past the end");
                const auto* bytes = static_cast<const volatile std::uint8_t*>(tensor.data);
                if (tensor.bytes > 0) {
                    (void)bytes[0];
                    (void)bytes[tensor.bytes - 1];
                }
            }
        }
    }
    std::remove(path.c_str());
    return 0;
}

std::span<const Target> targets() {
    static constexpr std::array kTargets{
        Target{"inbound_frame", inboundFrame},
        Target{"agent_event", agentEvent},
        Target{"chat_history", chatHistory},
        Target{"app_config", appConfig},
        Target{"device_identity", deviceIdentity},
        Target{"unsent_messages", unsentMessages},
        Target{"wav_file", wavFile},
        Target{"pickle", pickle},
        Target{"nemo", nemo},
        Target{"appcast", appcast},
        Target{"model_file", modelFile},
    };
    return kTargets;
}

void quietLogs() {
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
}

} // namespace wispen::fuzz

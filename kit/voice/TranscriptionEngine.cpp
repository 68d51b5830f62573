#include "voice/TranscriptionEngine.h"

namespace wispen::transcriptionEngineType {

QString toString(TranscriptionEngineType type) {
    switch (type) {
    case TranscriptionEngineType::Auto:
        return QStringLiteral("auto");
    case TranscriptionEngineType::BuiltIn:
        return QStringLiteral("apple");
    case TranscriptionEngineType::Parakeet:
        return QStringLiteral("parakeet");
    }
    return {};
}

std::optional<TranscriptionEngineType> fromString(const QString& raw) {
    for (const auto type : kAll) {
        if (raw == toString(type)) {
            return type;
        }
    }
    return std::nullopt;
}

} // namespace wispen::transcriptionEngineType

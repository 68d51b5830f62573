#include "ScriptedParakeetRuntime.h"

#include <QFile>

#include <stdexcept>

namespace wispen::test {

namespace {

class ScriptedRecognizer final : public ParakeetRecognizer {
public:
    explicit ScriptedRecognizer(std::shared_ptr<ParakeetScript> script)
        : m_script(std::move(script)) {}

    std::optional<Error>
    feed(const float*,
         std::size_t frames,
         int,
         int,
         const std::function<void(const ParakeetHypothesis&)>& onChange) override {
        m_script->framesFed += static_cast<int>(frames);
        if (m_cancelled) {
            return Error{QStringLiteral("cancelled")};
        }
        if (m_next < m_script->hypotheses.size() && onChange) {
            onChange(m_script->hypotheses.at(m_next++));
        }
        return std::nullopt;
    }

    Result<QString> finish() override {
        ++m_script->finishes;
        if (m_cancelled) {
            return Error{QStringLiteral("cancelled")};
        }
        if (!m_script->finishError.isEmpty()) {
            return Error{m_script->finishError};
        }
        return m_script->finalText;
    }

    void cancel() override {
        ++m_script->cancels;
        m_cancelled = true;
    }

private:
    std::shared_ptr<ParakeetScript> m_script;
    int m_next = 0;
    std::atomic_bool m_cancelled = false;
};

class ScriptedModels final : public ParakeetModels {
public:
    explicit ScriptedModels(std::shared_ptr<ParakeetScript> script)
        : m_script(std::move(script)) {}

    Result<std::unique_ptr<ParakeetRecognizer>> createRecognizer() const override {
        if (!m_script->createError.isEmpty()) {
            return Error{m_script->createError};
        }
        ++m_script->recognizersCreated;
        return std::unique_ptr<ParakeetRecognizer>(std::make_unique<ScriptedRecognizer>(m_script));
    }
    void release() const override { ++m_script->releases; }

private:
    std::shared_ptr<ParakeetScript> m_script;
};

} // namespace

std::optional<Error> ScriptedParakeetRuntime::convert(const QString& archivePath,
                                                      const QString& modelPath,
                                                      const Progress& progress) const {
    ++m_script->conversions;
    if (!m_script->convertThrows.isEmpty()) {
        for (const QString& path : {modelPath, modelPath + QStringLiteral(".tmp-1")}) {
            QFile half(path);
            if (half.open(QIODevice::WriteOnly)) {
                half.write("model:half");
            }
        }
        throw std::runtime_error(m_script->convertThrows.toStdString());
    }
    if (!m_script->convertError.isEmpty()) {
        // A failed conversion may leave its output behind; the caller must not use it.
        QFile out(modelPath);
        if (out.open(QIODevice::WriteOnly)) {
            out.write("model:half");
        }
        return Error{m_script->convertError, m_script->convertErrorCode};
    }
    QFile in(archivePath);
    QFile out(modelPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
        return Error{QStringLiteral("cannot open files")};
    }
    if (progress) {
        progress(0.5);
    }
    out.write("model:" + in.readAll());
    if (progress) {
        progress(1.0);
    }
    return std::nullopt;
}

Result<std::shared_ptr<const ParakeetModels>>
ScriptedParakeetRuntime::load(const QString& modelPath, const Progress&) const {
    ++m_script->loads;
    if (!m_script->loadError.isEmpty()) {
        return Error{m_script->loadError, Failed};
    }
    QFile file(modelPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return Error{QStringLiteral("cannot open %1").arg(modelPath), Failed};
    }
    if (!file.read(6).startsWith("model:")) {
        return Error{QStringLiteral("not a model file"), Outdated};
    }
    return std::shared_ptr<const ParakeetModels>(std::make_shared<ScriptedModels>(m_script));
}

} // namespace wispen::test

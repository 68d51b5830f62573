// .nemo -> engine model file. A .nemo is a tar holding model_config.yaml, the tokenizer files and
// model_weights.ckpt, itself a torch.save zip: <prefix>/data.pkl (the pickled state dict) and one
// raw little-endian storage per tensor under <prefix>/data/<key>.

#include "Bf16Panels.h"
#include "ModelFile.h"
#include "Pickle.h"
#include "Yaml.h"

#include <archive.h>
#include <archive_entry.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <parakeet/parakeet.h>
#include <set>
#include <stdexcept>

namespace parakeet {

namespace {

using detail::DType;
using detail::FlatYaml;
using detail::Metadata;
using detail::PickledTensor;
using detail::TensorEntry;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// What a damaged or hostile archive may make the converter hold or write: far above what the
// official model needs (a checkpoint of 2.5 GB whose largest tensors are tens of megabytes).
constexpr std::size_t kMaxTextEntryBytes = 16u << 20; // model_config.yaml, tokenizer files
constexpr std::size_t kMaxPickleBytes = 64u << 20;    // data.pkl
constexpr std::size_t kMaxStorageBytes = 1u << 30;    // one tensor's storage
constexpr std::size_t kMaxPendingBytes = 512u << 20;  // storages stored before data.pkl
constexpr std::int64_t kMaxTensorBytes = 1ll << 30;   // one converted tensor
constexpr std::int64_t kMaxModelBytes = 16ll << 30;   // all of them
constexpr std::size_t kMaxRank = 8;                   // what the model file loader reads
constexpr std::size_t kMaxTensorNameBytes = 1024;

// The archive reader may give no name for a damaged entry, and no text for an error.
std::string entryName(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return name ? std::string(name) : std::string();
}

std::string errorText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string("unknown error");
}

// A header read that went well enough to go on (OK, or a warning such as an unknown header
// field); anything else ends the reading.
bool usableHeader(int r) {
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string baseName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ArchivePtr openTar(const std::string& path, Status* status) {
    ArchivePtr a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_all(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) {
        *status = Status::error(
            ErrorCode::Io, "cannot open '" + path + "' as a .nemo archive: " + errorText(a.get()));
        return nullptr;
    }
    return a;
}

enum class EntryRead { Ok, Failed, TooLarge };

// Reads the current entry whole, up to `maxBytes`: an entry may state any size, and its data
// may decompress to more than it states.
EntryRead readEntry(archive* a, std::string* out, std::size_t maxBytes) {
    out->clear();
    char buf[1 << 16];
    for (;;) {
        la_ssize_t n = archive_read_data(a, buf, sizeof buf);
        if (n < 0) {
            return EntryRead::Failed;
        }
        if (n == 0) {
            return EntryRead::Ok;
        }
        if (out->size() + static_cast<std::size_t>(n) > maxBytes) {
            return EntryRead::TooLarge;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
}

Status entryError(EntryRead read, const std::string& what, archive* a, std::size_t maxBytes) {
    if (read == EntryRead::TooLarge) {
        return Status::error(ErrorCode::Format,
                             what + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    return Status::error(ErrorCode::Format, "cannot read " + what + ": " + errorText(a));
}

// A whole number or a finite decimal from the configuration; nothing when the text is not one.
bool parseInt(const std::string& text, long long* out) {
    try {
        std::size_t used = 0;
        *out = std::stoll(text, &used);
        return used == text.size();
    } catch (const std::logic_error&) {
        return false;
    }
}

bool parseDouble(const std::string& text, double* out) {
    try {
        std::size_t used = 0;
        *out = std::stod(text, &used);
        return used == text.size() && std::isfinite(*out);
    } catch (const std::logic_error&) {
        return false;
    }
}

const std::string* yamlScalar(const FlatYaml& y, const std::string& key) {
    auto it = y.find(key);
    return it == y.end() || it->second.size() != 1 ? nullptr : &it->second[0];
}

std::string yamlOr(const FlatYaml& y, const std::string& key, const std::string& fallback) {
    const std::string* v = yamlScalar(y, key);
    return v && *v != "null" ? *v : fallback;
}

// Checks the configuration against what this engine implements, fills the metadata.
Status readConfig(const FlatYaml& y, Metadata* meta) {
    auto unsupported = [](const std::string& key, const std::string& value) {
        return Status::error(ErrorCode::Format,
                             "model_config.yaml: " + key + " = " + value + " is not supported");
    };
    struct Expect {
        const char* key;
        const char* fallback;
        std::vector<std::string> allowed;
    };
    const Expect expects[] = {
        {"preprocessor.normalize", "per_feature", {"per_feature"}},
        {"preprocessor.window", "hann", {"hann"}},
        {"preprocessor.log", "true", {"true", "True"}},
        {"preprocessor.frame_splicing", "1", {"1"}},
        {"preprocessor.mag_power", "2.0", {"2", "2.0"}},
        {"preprocessor.log_zero_guard_type", "add", {"add"}},
        {"preprocessor.exact_pad", "false", {"false", "False"}},
        {"encoder.subsampling", "dw_striding", {"dw_striding"}},
        {"encoder.subsampling_factor", "8", {"8"}},
        {"encoder.self_attention_model", "rel_pos", {"rel_pos"}},
        {"encoder.conv_norm_type", "batch_norm", {"batch_norm"}},
        {"encoder.causal_downsampling", "false", {"false", "False"}},
        {"decoding.model_type", "tdt", {"tdt"}},
    };
    for (const auto& e : expects) {
        std::string v = yamlOr(y, e.key, e.fallback);
        bool ok = false;
        for (const auto& a : e.allowed) {
            ok = ok || v == a;
        }
        if (!ok) {
            return unsupported(e.key, v);
        }
    }
    auto ctx = y.find("encoder.att_context_size");
    if (ctx != y.end() &&
        !(ctx->second.size() == 2 && ctx->second[0] == "-1" && ctx->second[1] == "-1")) {
        return unsupported("encoder.att_context_size", "limited context");
    }
    long long sampleRate = 0;
    double windowSize = 0;
    double windowStride = 0;
    const std::string rateText = yamlOr(y, "preprocessor.sample_rate", "16000");
    const std::string sizeText = yamlOr(y, "preprocessor.window_size", "0.025");
    const std::string strideText = yamlOr(y, "preprocessor.window_stride", "0.01");
    if (!parseInt(rateText, &sampleRate) || sampleRate < 1000 || sampleRate > 768000) {
        return unsupported("preprocessor.sample_rate", rateText);
    }
    if (!parseDouble(sizeText, &windowSize) || windowSize <= 0 || windowSize > 1) {
        return unsupported("preprocessor.window_size", sizeText);
    }
    if (!parseDouble(strideText, &windowStride) || windowStride <= 0 || windowStride > 1) {
        return unsupported("preprocessor.window_stride", strideText);
    }
    meta->emplace_back("sample_rate", std::to_string(sampleRate));
    meta->emplace_back("win_length",
                       std::to_string(static_cast<int>(windowSize * sampleRate + 0.5)));
    meta->emplace_back("hop_length",
                       std::to_string(static_cast<int>(windowStride * sampleRate + 0.5)));
    meta->emplace_back("n_fft", yamlOr(y, "preprocessor.n_fft", "512"));
    meta->emplace_back("preemph", yamlOr(y, "preprocessor.preemph", "0.97"));
    meta->emplace_back("log_zero_guard_value",
                       yamlOr(y, "preprocessor.log_zero_guard_value", "5.960464477539063e-08"));
    meta->emplace_back("xscaling", yamlOr(y, "encoder.xscaling", "true"));

    std::vector<std::string> durations;
    for (const char* key :
         {"decoding.durations", "model_defaults.tdt_durations", "loss.tdt_kwargs.durations"}) {
        auto it = y.find(key);
        if (it != y.end() && !it->second.empty()) {
            durations = it->second;
            break;
        }
    }
    if (durations.empty()) {
        return Status::error(ErrorCode::Format, "model_config.yaml lists no TDT durations");
    }
    std::string joined;
    for (const auto& d : durations) {
        joined += (joined.empty() ? "" : ",") + d;
    }
    meta->emplace_back("durations", joined);
    meta->emplace_back("max_symbols", yamlOr(y, "decoding.greedy.max_symbols", "10"));
    return {};
}

std::vector<std::string> vocabularyFrom(const std::string& spVocab, const FlatYaml& y) {
    std::vector<std::string> pieces;
    if (!spVocab.empty()) {
        std::size_t pos = 0;
        while (pos < spVocab.size()) {
            std::size_t end = spVocab.find('\n', pos);
            std::string line =
                spVocab.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? spVocab.size() : end + 1;
            if (line.empty()) {
                continue;
            }
            pieces.push_back(line.substr(0, line.find('\t')));
        }
        return pieces;
    }
    for (const char* key : {"joint.vocabulary", "labels", "decoder.vocabulary"}) {
        auto it = y.find(key);
        if (it != y.end() && !it->second.empty()) {
            return it->second;
        }
    }
    return pieces;
}

// Reads the inner zip straight from the tar entry's data.
struct NestedSource {
    archive* outer;
    char buf[1 << 16];
};

la_ssize_t nestedRead(archive*, void* user, const void** block) {
    auto* src = static_cast<NestedSource*>(user);
    *block = src->buf;
    return archive_read_data(src->outer, src->buf, sizeof src->buf);
}

class CheckpointWriter {
public:
    CheckpointWriter(const std::string& outPath,
                     const Metadata& meta,
                     const ConvertOptions& options)
        : m_outPath(outPath)
        , m_meta(meta)
        , m_options(options) {}

    Status setStateDict(std::vector<PickledTensor> tensors) {
        if (hasStateDict()) {
            return Status::error(ErrorCode::Format, "model_weights.ckpt holds two data.pkl");
        }
        std::int64_t totalBytes = 0;
        for (const auto& p : tensors) {
            if (Status s = checkTensor(p, &totalBytes); !s.ok()) {
                return s;
            }
        }
        m_pickled = std::move(tensors);
        std::vector<TensorEntry> entries;
        for (const auto& p : m_pickled) {
            TensorEntry e;
            e.name = p.name;
            e.dtype = p.dtype;
            e.shape = p.shape;
            if (m_options.weights == Weights::Bf16 && p.dtype == DType::F32 &&
                detail::isLargeMatrix(p.name) && p.shape.size() >= 2 && e.numel() > 0) {
                // Stored the way the bf16 kernel reads it: loading then maps it and is done.
                e.dtype = DType::BF16;
                e.layout = detail::Layout::Bf16Panels;
            }
            entries.push_back(e);
            m_byStorage[p.storageKey].push_back(m_entries.size() + entries.size() - 1);
        }
        Status s = m_writer.open(m_outPath, m_meta, entries);
        m_entries = std::move(entries);
        m_written.assign(m_entries.size(), false);
        if (!s.ok()) {
            return s;
        }
        for (auto& [key, data] : m_pending) {
            if (Status st = storage(key, data); !st.ok()) {
                return st;
            }
        }
        m_pending.clear();
        return {};
    }

    bool hasStateDict() const { return !m_entries.empty() || !m_pickled.empty(); }

    Status storage(const std::string& key, const std::string& data) {
        if (!hasStateDict()) {
            m_pendingBytes += data.size();
            if (m_pendingBytes > kMaxPendingBytes) {
                return Status::error(ErrorCode::Format,
                                     "model_weights.ckpt holds too much tensor data before its "
                                     "data.pkl");
            }
            m_pending[key] = data;
            return {};
        }
        auto it = m_byStorage.find(key);
        if (it == m_byStorage.end()) {
            return {}; // a storage no tensor uses
        }
        for (std::size_t index : it->second) {
            if (Status s = copyTensor(index, data); !s.ok()) {
                return s;
            }
        }
        return {};
    }

    Status finish() {
        for (std::size_t k = 0; k < m_entries.size(); ++k) {
            if (!m_written[k]) {
                return Status::error(ErrorCode::Format,
                                     "checkpoint lacks the data of tensor '" + m_entries[k].name +
                                         "'");
            }
        }
        return m_writer.commit();
    }

    std::size_t tensorCount() const { return m_entries.size(); }

private:
    // Everything about a tensor that can be checked before its data is read: sizes that fit the
    // model file, and a view that stays inside its storage (all in overflow-safe arithmetic).
    static Status checkTensor(const PickledTensor& p, std::int64_t* totalBytes) {
        const auto bad = [&p](const std::string& why) {
            return Status::error(ErrorCode::Format, "tensor '" + p.name + "' " + why);
        };
        if (p.name.empty() || p.name.size() > kMaxTensorNameBytes) {
            return Status::error(ErrorCode::Format,
                                 "model_weights.ckpt names a tensor with an empty or overlong key");
        }
        if (p.shape.size() > kMaxRank || p.stride.size() != p.shape.size()) {
            return bad("has an unsupported rank");
        }
        const auto elem = static_cast<std::int64_t>(detail::dtypeSize(p.dtype));
        if (p.storageNumel < 0 || p.storageOffset < 0 ||
            p.storageNumel > static_cast<std::int64_t>(kMaxStorageBytes) / elem) {
            return bad("has an impossible storage");
        }
        std::int64_t numel = 1;
        std::int64_t last = p.storageOffset; // the highest storage element the view reaches
        for (std::size_t d = 0; d < p.shape.size(); ++d) {
            std::int64_t step = 0;
            if (p.shape[d] < 0 || p.stride[d] < 0 ||
                __builtin_mul_overflow(numel, p.shape[d], &numel) ||
                __builtin_mul_overflow(p.shape[d] > 0 ? p.shape[d] - 1 : 0, p.stride[d], &step) ||
                __builtin_add_overflow(last, step, &last)) {
                return bad("has an impossible shape");
            }
        }
        std::int64_t bytes = 0;
        if (__builtin_mul_overflow(numel, elem, &bytes) || bytes > kMaxTensorBytes) {
            return bad("is too large");
        }
        if (numel > 0 && last >= p.storageNumel) {
            return bad("reaches past its storage");
        }
        *totalBytes += bytes;
        if (*totalBytes > kMaxModelBytes) {
            return Status::error(ErrorCode::Format, "model_weights.ckpt holds too much data");
        }
        return {};
    }

    Status copyTensor(std::size_t index, const std::string& data) {
        const PickledTensor& p = m_pickled[index];
        const TensorEntry& e = m_entries[index];
        const std::size_t elem = detail::dtypeSize(p.dtype);
        // checkTensor() made sure the view lies inside storageNumel elements.
        if (static_cast<std::size_t>(p.storageNumel) * elem > data.size()) {
            return Status::error(ErrorCode::Format,
                                 "storage of tensor '" + p.name + "' is truncated");
        }
        const std::int64_t numel = e.numel();
        bool contiguous = true;
        std::int64_t expect = 1;
        for (std::size_t d = p.shape.size(); d-- > 0;) {
            if (p.shape[d] != 1 && p.stride[d] != expect) {
                contiguous = false;
            }
            expect *= p.shape[d];
        }
        if (contiguous) {
            Status s = write(e, data.data() + p.storageOffset * elem, numel * elem);
            m_written[index] = s.ok();
            return s;
        }
        std::string packed(numel * elem, '\0');
        std::vector<std::int64_t> idx(p.shape.size(), 0);
        for (std::int64_t n = 0; n < numel; ++n) {
            std::int64_t src = p.storageOffset;
            for (std::size_t d = 0; d < idx.size(); ++d) {
                src += idx[d] * p.stride[d];
            }
            std::memcpy(packed.data() + n * elem, data.data() + src * elem, elem);
            for (std::size_t d = idx.size(); d-- > 0;) {
                if (++idx[d] < p.shape[d]) {
                    break;
                }
                idx[d] = 0;
            }
        }
        Status s = write(e, packed.data(), packed.size());
        m_written[index] = s.ok();
        return s;
    }

    // Writes a tensor's values (row-major, as the checkpoint has them) in the entry's layout.
    Status write(const TensorEntry& e, const char* values, std::size_t bytes) {
        if (e.layout != detail::Layout::Bf16Panels) {
            return m_writer.write(e, 0, values, bytes);
        }
        const auto n = static_cast<int>(e.shape[0]);
        const auto k = static_cast<int>(e.numel() / e.shape[0]);
        std::vector<float> rows(static_cast<std::size_t>(e.numel()));
        std::memcpy(rows.data(), values, std::min(bytes, rows.size() * sizeof(float)));
        std::vector<std::uint8_t> panels(detail::bf16PanelBytes(n, k));
        detail::packBf16Panels(rows.data(), n, k, panels.data());
        return m_writer.write(e, 0, panels.data(), panels.size());
    }

    std::string m_outPath;
    Metadata m_meta;
    const ConvertOptions& m_options;
    detail::ModelFileWriter m_writer;
    std::vector<PickledTensor> m_pickled;
    std::vector<TensorEntry> m_entries;
    std::vector<bool> m_written;
    std::map<std::string, std::vector<std::size_t>> m_byStorage;
    std::map<std::string, std::string> m_pending;
    std::size_t m_pendingBytes = 0;
};

Status readCheckpoint(archive* outer,
                      std::int64_t ckptSize,
                      CheckpointWriter* writer,
                      const ConvertOptions& options) {
    auto source = std::make_unique<NestedSource>();
    source->outer = outer;
    ArchivePtr zip(archive_read_new());
    archive_read_support_format_zip(zip.get());
    if (archive_read_open(zip.get(), source.get(), nullptr, nestedRead, nullptr) != ARCHIVE_OK) {
        return Status::error(ErrorCode::Format,
                             "model_weights.ckpt is not a torch zip checkpoint: " +
                                 errorText(zip.get()));
    }
    archive_entry* entry = nullptr;
    std::string data;
    std::int64_t done = 0;
    bool sawPickle = false;
    for (;;) {
        int r = archive_read_next_header(zip.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (!usableHeader(r)) {
            return Status::error(ErrorCode::Format, "model_weights.ckpt: " + errorText(zip.get()));
        }
        const std::string name = entryName(entry);
        const bool isPickle = endsWith(name, "/data.pkl") || name == "data.pkl";
        const std::size_t dataPos = name.find("/data/");
        if (!isPickle && dataPos == std::string::npos) {
            continue;
        }
        const std::size_t limit = isPickle ? kMaxPickleBytes : kMaxStorageBytes;
        if (const EntryRead read = readEntry(zip.get(), &data, limit); read != EntryRead::Ok) {
            return entryError(read, "model_weights.ckpt: '" + name + "'", zip.get(), limit);
        }
        done += static_cast<std::int64_t>(data.size());
        if (isPickle) {
            std::vector<PickledTensor> tensors;
            std::string error;
            if (!detail::readStateDict(data, &tensors, &error)) {
                return Status::error(ErrorCode::Format, "model_weights.ckpt: " + error);
            }
            if (tensors.empty()) {
                return Status::error(ErrorCode::Format, "model_weights.ckpt holds no tensors");
            }
            sawPickle = true;
            if (Status s = writer->setStateDict(std::move(tensors)); !s.ok()) {
                return s;
            }
        } else if (Status s = writer->storage(name.substr(dataPos + 6), data); !s.ok()) {
            return s;
        }
        if (options.progress && ckptSize > 0 &&
            !options.progress(
                std::min(1.0f, static_cast<float>(done) / static_cast<float>(ckptSize)))) {
            return Status::error(ErrorCode::Cancelled, "conversion cancelled");
        }
    }
    if (!sawPickle) {
        return Status::error(ErrorCode::Format, "model_weights.ckpt has no data.pkl");
    }
    return writer->finish();
}

} // namespace

namespace {

Status
convert(const std::string& nemoPath, const std::string& outPath, const ConvertOptions& options) {
    if (nemoPath.empty() || outPath.empty()) {
        return Status::error(ErrorCode::InvalidArgument,
                             "convertNemo needs an input and an output path");
    }
    Status status;
    std::string config, spVocab;
    bool hasWeights = false;
    {
        ArchivePtr tar = openTar(nemoPath, &status);
        if (!tar) {
            return status;
        }
        archive_entry* entry = nullptr;
        for (;;) {
            int r = archive_read_next_header(tar.get(), &entry);
            if (r == ARCHIVE_EOF) {
                break;
            }
            if (!usableHeader(r)) {
                return Status::error(
                    ErrorCode::Format,
                    "'" + nemoPath + "' is not a readable .nemo archive: " + errorText(tar.get()));
            }
            const std::string name = baseName(entryName(entry));
            if (name == "model_config.yaml" || endsWith(name, "tokenizer.vocab")) {
                std::string* out = name == "model_config.yaml" ? &config : &spVocab;
                if (const EntryRead read = readEntry(tar.get(), out, kMaxTextEntryBytes);
                    read != EntryRead::Ok) {
                    return entryError(read, name, tar.get(), kMaxTextEntryBytes);
                }
            } else if (name == "model_weights.ckpt") {
                hasWeights = true;
            }
        }
    }
    if (config.empty()) {
        return Status::error(ErrorCode::Format, "'" + nemoPath + "' has no model_config.yaml");
    }
    if (!hasWeights) {
        return Status::error(ErrorCode::Format, "'" + nemoPath + "' has no model_weights.ckpt");
    }
    FlatYaml yaml = detail::parseYaml(config);
    Metadata meta;
    meta.emplace_back("format", "parakeet-tdt");
    meta.emplace_back("source", baseName(nemoPath));
    if (Status s = readConfig(yaml, &meta); !s.ok()) {
        return s;
    }
    std::vector<std::string> vocab = vocabularyFrom(spVocab, yaml);
    if (vocab.empty()) {
        return Status::error(ErrorCode::Format, "'" + nemoPath + "' has no tokenizer vocabulary");
    }
    std::string joined;
    for (std::size_t k = 0; k < vocab.size(); ++k) {
        if (vocab[k].find('\n') != std::string::npos) {
            return Status::error(ErrorCode::Format, "vocabulary piece with a line break");
        }
        joined += (k ? "\n" : "") + vocab[k];
    }
    meta.emplace_back("vocabulary", joined);

    ArchivePtr tar = openTar(nemoPath, &status);
    if (!tar) {
        return status;
    }
    CheckpointWriter writer(outPath, meta, options);
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(tar.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (!usableHeader(r)) {
            return Status::error(ErrorCode::Format, errorText(tar.get()));
        }
        if (baseName(entryName(entry)) == "model_weights.ckpt") {
            Status s = readCheckpoint(tar.get(), archive_entry_size(entry), &writer, options);
            if (s.ok() && options.log) {
                options.log(LogLevel::Info,
                            "converted " + std::to_string(writer.tensorCount()) + " tensors to " +
                                outPath + " (" + weightsName(options.weights) +
                                " weight matrices)");
            }
            return s;
        }
    }
    return Status::error(ErrorCode::Format, "model_weights.ckpt vanished on the second read");
}

} // namespace

Status convertNemo(const std::string& nemoPath,
                   const std::string& outPath,
                   const ConvertOptions& options) {
    // Nothing escapes this interface: whatever a damaged archive provokes becomes a status, and
    // the unwinding removes the partly written file.
    try {
        return convert(nemoPath, outPath, options);
    } catch (const std::bad_alloc&) {
        return Status::error(ErrorCode::Internal,
                             "out of memory while converting '" + nemoPath + "'");
    } catch (const std::exception& e) {
        return Status::error(ErrorCode::Internal,
                             "converting '" + nemoPath + "' failed: " + e.what());
    }
}

} // namespace parakeet

#include "ModelFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parakeet::detail {

namespace {

template <typename T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putString32(std::string& out, const std::string& s) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}

std::string sysError(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

bool writeAll(int fd, const void* data, std::size_t bytes, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

class Cursor {
public:
    Cursor(const char* data, std::size_t size, std::size_t pos)
        : m_data(data)
        , m_size(size)
        , m_pos(pos) {}
    bool get(void* out, std::size_t n) {
        if (m_size - m_pos < n || m_pos > m_size) {
            return false;
        }
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    template <typename T>
    bool get(T* out) {
        return get(out, sizeof(T));
    }
    bool getString(std::string* out, std::size_t n) {
        if (m_size - m_pos < n) {
            return false;
        }
        out->assign(m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    std::size_t pos() const { return m_pos; }

private:
    const char* m_data;
    std::size_t m_size;
    std::size_t m_pos;
};

bool isDigits(const std::string& s, std::size_t from, std::size_t to) {
    if (to <= from) {
        return false;
    }
    for (std::size_t k = from; k < to; ++k) {
        if (s[k] < '0' || s[k] > '9') {
            return false;
        }
    }
    return true;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::optional<std::uint64_t> storedBytes(const TensorEntry& t, std::uint64_t limit) {
    // The element count, without overflow: a count that wraps around could match the byte size
    // while claiming far more elements than the file holds.
    std::uint64_t elements = 1;
    const bool empty = std::find(t.shape.begin(), t.shape.end(), 0) != t.shape.end();
    for (const auto d : t.shape) {
        if (d < 0) {
            return std::nullopt;
        }
        const auto dimension = static_cast<std::uint64_t>(d);
        if (!empty && elements > limit / dimension) {
            return std::nullopt;
        }
        elements = empty ? 0 : elements * dimension;
    }
    switch (t.layout) {
    case Layout::RowMajor: {
        const std::uint64_t size = dtypeSize(t.dtype);
        if (elements > limit / size) {
            return std::nullopt;
        }
        return elements * size;
    }
    case Layout::Bf16Panels: {
        // A weight matrix [n, k, 1...] of bf16 panels: both sides must be there and fit an int.
        if (t.dtype != DType::BF16 || t.shape.size() < 2 || elements == 0) {
            return std::nullopt;
        }
        const auto n = static_cast<std::uint64_t>(t.shape[0]);
        const std::uint64_t k = elements / n;
        constexpr std::uint64_t kIntMax = 0x7fffffff;
        if (n > kIntMax || k > kIntMax) {
            return std::nullopt;
        }
        const std::uint64_t panels = (n + 15) / 16;
        const std::uint64_t kPad = (k + 1) / 2 * 2;
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(panels, kPad, &bytes) ||
            __builtin_mul_overflow(bytes, std::uint64_t{16 * 2}, &bytes) || bytes > limit) {
            return std::nullopt;
        }
        return bytes;
    }
    }
    return std::nullopt;
}

bool isLargeMatrix(const std::string& name) {
    if (name == "encoder.pre_encode.out.weight" || name == "joint.pred.weight" ||
        name == "joint.enc.weight" || name == "joint.joint_net.1.weight" ||
        name == "joint.joint_net.2.weight") {
        return true;
    }
    const std::string layers = "encoder.layers.";
    if (startsWith(name, layers)) {
        const std::size_t dot = name.find('.', layers.size());
        if (dot == std::string::npos || !isDigits(name, layers.size(), dot)) {
            return false;
        }
        const std::string rest = name.substr(dot + 1);
        for (const char* matrix : {"feed_forward1.linear1.weight",
                                   "feed_forward1.linear2.weight",
                                   "feed_forward2.linear1.weight",
                                   "feed_forward2.linear2.weight",
                                   "self_attn.linear_q.weight",
                                   "self_attn.linear_k.weight",
                                   "self_attn.linear_v.weight",
                                   "self_attn.linear_out.weight",
                                   "self_attn.linear_pos.weight",
                                   "conv.pointwise_conv1.weight",
                                   "conv.pointwise_conv2.weight"}) {
            if (rest == matrix) {
                return true;
            }
        }
        return false;
    }
    for (const char* lstm : {"decoder.prediction.dec_rnn.lstm.weight_ih_l",
                             "decoder.prediction.dec_rnn.lstm.weight_hh_l"}) {
        const std::string prefix = lstm;
        if (startsWith(name, prefix) && isDigits(name, prefix.size(), name.size())) {
            return true;
        }
    }
    return false;
}

ModelFileWriter::~ModelFileWriter() {
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_tmpPath.c_str());
    }
}

Status ModelFileWriter::open(const std::string& path,
                             const Metadata& meta,
                             std::vector<TensorEntry>& tensors) {
    std::string header(kMagic, sizeof kMagic);
    put<std::uint32_t>(header, kFormatVersion);
    put<std::uint32_t>(header, 0);
    put<std::uint64_t>(header, 0); // header end, patched below
    put<std::uint64_t>(header, 0); // file size, patched below
    put<std::uint32_t>(header, static_cast<std::uint32_t>(meta.size()));
    for (const auto& [key, value] : meta) {
        putString32(header, key);
        putString32(header, value);
    }
    put<std::uint32_t>(header, static_cast<std::uint32_t>(tensors.size()));
    std::vector<std::size_t> offsetPos;
    for (auto& t : tensors) {
        const auto bytes = storedBytes(t, std::uint64_t{1} << 48);
        if (!bytes) {
            return Status::error(ErrorCode::Internal,
                                 "tensor '" + t.name + "' cannot be stored in its layout");
        }
        t.bytes = *bytes;
        put<std::uint16_t>(header, static_cast<std::uint16_t>(t.name.size()));
        header += t.name;
        put<std::uint8_t>(header, static_cast<std::uint8_t>(t.dtype));
        put<std::uint8_t>(header, static_cast<std::uint8_t>(t.layout));
        put<std::uint8_t>(header, static_cast<std::uint8_t>(t.shape.size()));
        for (auto d : t.shape) {
            put<std::int64_t>(header, d);
        }
        offsetPos.push_back(header.size());
        put<std::uint64_t>(header, 0);
        put<std::uint64_t>(header, t.bytes);
    }
    auto align = [](std::uint64_t x) { return (x + 63) & ~std::uint64_t(63); };
    std::uint64_t offset = align(header.size());
    for (std::size_t k = 0; k < tensors.size(); ++k) {
        tensors[k].offset = offset;
        std::memcpy(header.data() + offsetPos[k], &offset, 8);
        offset = align(offset + tensors[k].bytes);
    }
    m_fileBytes = offset;
    std::uint64_t headerEnd = header.size();
    std::memcpy(header.data() + 16, &headerEnd, 8);
    std::memcpy(header.data() + 24, &m_fileBytes, 8);

    m_path = path;
    m_tmpPath = path + ".tmp-" + std::to_string(::getpid());
    m_fd = ::open(m_tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        return Status::error(ErrorCode::Io, sysError("cannot create", m_tmpPath));
    }
    if (::ftruncate(m_fd, static_cast<off_t>(m_fileBytes)) != 0 ||
        !writeAll(m_fd, header.data(), header.size(), 0)) {
        return Status::error(ErrorCode::Io, sysError("cannot write", m_tmpPath));
    }
    return {};
}

Status ModelFileWriter::write(const TensorEntry& tensor,
                              std::uint64_t byteOffset,
                              const void* data,
                              std::size_t bytes) {
    if (byteOffset + bytes > tensor.bytes) {
        return Status::error(ErrorCode::Internal, "write past the end of tensor " + tensor.name);
    }
    if (!writeAll(m_fd, data, bytes, tensor.offset + byteOffset)) {
        return Status::error(ErrorCode::Io, sysError("cannot write", m_tmpPath));
    }
    return {};
}

Status ModelFileWriter::commit() {
    if (::fsync(m_fd) != 0 || ::close(m_fd) != 0) {
        m_fd = -1;
        ::unlink(m_tmpPath.c_str());
        return Status::error(ErrorCode::Io, sysError("cannot write", m_tmpPath));
    }
    m_fd = -1;
    if (::rename(m_tmpPath.c_str(), m_path.c_str()) != 0) {
        ::unlink(m_tmpPath.c_str());
        return Status::error(ErrorCode::Io, sysError("cannot rename to", m_path));
    }
    return {};
}

MappedModelFile::~MappedModelFile() {
    if (m_map) {
        ::munmap(m_map, m_size);
    }
}

void MappedModelFile::release(const void* data, std::size_t bytes) const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    if (last > first) {
        // Read-only shared mapping: the pages go back to the page cache and would be read again
        // from there if touched.
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

Status MappedModelFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Status::error(ErrorCode::Io, sysError("cannot open model file", path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return Status::error(ErrorCode::Io, sysError("cannot stat model file", path));
    }
    m_size = static_cast<std::size_t>(st.st_size);
    const std::string bad = "'" + path + "' is not a Parakeet model file";
    if (m_size < 32) {
        ::close(fd);
        return Status::error(ErrorCode::Format, bad + " (too short)");
    }
    m_map = ::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m_map == MAP_FAILED) {
        m_map = nullptr;
        return Status::error(ErrorCode::Io, sysError("cannot map model file", path));
    }
    const char* base = static_cast<const char*>(m_map);
    if (std::memcmp(base, kMagic, sizeof kMagic) != 0) {
        return Status::error(ErrorCode::Format, bad + " (wrong magic)");
    }
    Cursor c(base, m_size, 8);
    std::uint32_t version = 0, reserved = 0;
    std::uint64_t headerEnd = 0, fileBytes = 0;
    c.get(&version);
    c.get(&reserved);
    c.get(&headerEnd);
    c.get(&fileBytes);
    if (version < kOldestFormatVersion || version > kFormatVersion) {
        return Status::error(ErrorCode::Version,
                             "model file '" + path + "' has format version " +
                                 std::to_string(version) + ", this engine reads versions " +
                                 std::to_string(kOldestFormatVersion) + " to " +
                                 std::to_string(kFormatVersion) + "; convert the .nemo again");
    }
    m_version = version;
    if (fileBytes != m_size || headerEnd > m_size) {
        return Status::error(ErrorCode::Format,
                             "model file '" + path + "' is truncated or damaged (" +
                                 std::to_string(m_size) + " bytes, header says " +
                                 std::to_string(fileBytes) + ")");
    }
    Cursor h(base, headerEnd, c.pos());
    std::uint32_t metaCount = 0;
    if (!h.get(&metaCount)) {
        return Status::error(ErrorCode::Format, bad + " (damaged header)");
    }
    for (std::uint32_t k = 0; k < metaCount; ++k) {
        std::uint32_t klen = 0, vlen = 0;
        std::string key, value;
        if (!h.get(&klen) || !h.getString(&key, klen) || !h.get(&vlen) ||
            !h.getString(&value, vlen)) {
            return Status::error(ErrorCode::Format, bad + " (damaged metadata)");
        }
        m_meta.emplace_back(std::move(key), std::move(value));
    }
    std::uint32_t count = 0;
    if (!h.get(&count)) {
        return Status::error(ErrorCode::Format, bad + " (damaged tensor table)");
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        TensorEntry t;
        std::uint16_t nlen = 0;
        std::uint8_t dtype = 0, layout = 0, rank = 0;
        if (!h.get(&nlen) || !h.getString(&t.name, nlen) || !h.get(&dtype) ||
            (version >= 2 && !h.get(&layout)) || !h.get(&rank) ||
            dtype > static_cast<std::uint8_t>(DType::U8) ||
            layout > static_cast<std::uint8_t>(Layout::Bf16Panels) || rank > 8) {
            return Status::error(ErrorCode::Format, bad + " (damaged tensor table)");
        }
        t.dtype = static_cast<DType>(dtype);
        t.layout = static_cast<Layout>(layout);
        t.shape.resize(rank);
        for (auto& d : t.shape) {
            if (!h.get(&d) || d < 0) {
                return Status::error(ErrorCode::Format, bad + " (damaged tensor table)");
            }
        }
        if (!h.get(&t.offset) || !h.get(&t.bytes)) {
            return Status::error(ErrorCode::Format, bad + " (damaged tensor table)");
        }
        const auto bytes = storedBytes(t, m_size);
        if (!bytes || t.bytes != *bytes || t.offset < headerEnd || t.offset > m_size ||
            t.bytes > m_size - t.offset || t.offset % 64 != 0) {
            return Status::error(ErrorCode::Format,
                                 "model file '" + path + "': tensor '" + t.name +
                                     "' lies outside the file or has a wrong size for its type");
        }
        t.data = base + t.offset;
        m_index[t.name] = m_tensors.size();
        m_tensors.push_back(std::move(t));
    }
    return {};
}

const TensorEntry* MappedModelFile::find(const std::string& name) const {
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_tensors[it->second];
}

const std::string* MappedModelFile::meta(const std::string& key) const {
    for (const auto& [k, v] : m_meta) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

} // namespace parakeet::detail

namespace parakeet {

const char* weightsName(Weights weights) {
    return weights == Weights::Bf16 ? "bf16" : "fp32";
}

bool parseWeights(const std::string& text, Weights* out) {
    for (Weights w : {Weights::Fp32, Weights::Bf16}) {
        if (text == weightsName(w)) {
            *out = w;
            return true;
        }
    }
    return false;
}

} // namespace parakeet

// The converter and the pickle reader against damaged and hostile input: every such archive ends
// in a status, never in a crash, an exception or a partly written model file.

#include "Pickle.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <parakeet/parakeet.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace parakeet {
namespace {

namespace fs = std::filesystem;

const std::string kGolden = PARAKEET_GOLDEN_DIR;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Protocol 2 pickle opcodes for a state dict, written by hand.
struct Pickler {
    std::string out = std::string("\x80\x02", 2);

    Pickler& op(char c) {
        out += c;
        return *this;
    }
    Pickler& text(const std::string& s) {
        out += 'X';
        const auto n = static_cast<std::uint32_t>(s.size());
        out.append(reinterpret_cast<const char*>(&n), 4);
        out += s;
        return *this;
    }
    Pickler& integer(std::int64_t v) {
        out += '\x8a'; // LONG1, eight little-endian bytes
        out += '\x08';
        out.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    Pickler& global(const std::string& module, const std::string& name) {
        out += 'c' + module + '\n' + name + '\n';
        return *this;
    }
    Pickler& tuple(const std::vector<std::int64_t>& values) {
        op('(');
        for (auto v : values) {
            integer(v);
        }
        return op('t');
    }
};

struct Tensor {
    std::string name;
    std::int64_t storageNumel;
    std::int64_t offset;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;
};

// {name: float tensor on storage "0"} as torch.save pickles it.
std::string stateDict(const std::vector<Tensor>& tensors) {
    Pickler p;
    p.op('}').op('(');
    for (const auto& t : tensors) {
        p.text(t.name).global("torch._utils", "_rebuild_tensor_v2").op('(');
        p.op('(').text("storage").global("torch", "FloatStorage").text("0").text("cpu");
        p.integer(t.storageNumel).op('t').op('Q');
        p.integer(t.offset).tuple(t.shape).tuple(t.stride).op('t').op('R');
    }
    return p.op('u').op('.').out;
}

// An archive of `format` in memory holding the named entries, in order.
std::string archiveOf(int format, const std::vector<std::pair<std::string, std::string>>& files) {
    std::size_t capacity = 64u << 10;
    for (const auto& file : files) {
        capacity += file.second.size() + 1024;
    }
    std::vector<char> buffer(capacity);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format(a, format);
    if (format == ARCHIVE_FORMAT_ZIP) {
        archive_write_set_options(a, "zip:compression=store");
    }
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& [name, bytes] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_write_header(a, entry);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// A .nemo whose checkpoint holds `pickle` and one storage of `storageFloats` floats.
std::string nemo(const std::string& pickle, std::size_t storageFloats) {
    const std::string checkpoint =
        archiveOf(ARCHIVE_FORMAT_ZIP,
                  {{"archive/data.pkl", pickle},
                   {"archive/data/0", std::string(storageFloats * sizeof(float), '\0')}});
    return archiveOf(ARCHIVE_FORMAT_TAR_USTAR,
                     {{"./model_config.yaml", "model_defaults:\n  tdt_durations: [0, 1, 2]\n"},
                      {"./tokenizer.vocab", "a\t0\nb\t-1\n"},
                      {"./model_weights.ckpt", checkpoint}});
}

class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("parakeet-convert-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Converts `archive`; the status, after checking that nothing is left next to the output
    // unless the conversion succeeded.
    Status convert(const std::string& archive) {
        const fs::path in = m_dir / "in.nemo";
        const fs::path out = m_dir / "out.parakeet";
        fs::remove(out);
        writeFile(in, archive);
        const Status status = convertNemo(in.string(), out.string(), {});
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "in.nemo" && !(status.ok() && name == "out.parakeet")) {
                ADD_FAILURE() << "left behind: " << name;
            }
        }
        return status;
    }

    fs::path m_dir;
};

TEST_F(ConvertTest, FlippedBitsInTheTarHeadersFailWithAStatus) {
    // These flips made the archive reader return an entry without a name, which the converter
    // turned into a std::string and aborted.
    std::string archive = readFile(kGolden + "/tiny.nemo");
    ASSERT_GT(archive.size(), 4096u);
    archive[516] ^= 0x10;
    archive[965] ^= 0x80;
    archive[3682] ^= 0x80;
    const Status status = convert(archive);
    EXPECT_EQ(status.code, ErrorCode::Format) << status.message;
    EXPECT_NE(status.message.find("not a readable .nemo archive"), std::string::npos)
        << status.message;

    // Every single-bit flip of the first headers ends in a status of its own.
    const std::string original = readFile(kGolden + "/tiny.nemo");
    for (std::size_t pos = 0; pos < 1024; pos += 7) {
        SCOPED_TRACE(pos);
        std::string flipped = original;
        flipped[pos] = static_cast<char>(flipped[pos] ^ (1 << (pos % 8)));
        const Status s = convert(flipped);
        EXPECT_NE(s.code, ErrorCode::Internal) << s.message;
    }
}

TEST_F(ConvertTest, TensorsThatDoNotFitTheirStorageOrTheFileAreRefused) {
    const std::int64_t huge = std::int64_t(1) << 40;
    struct Case {
        const char* name;
        std::vector<Tensor> tensors;
        std::size_t storageFloats;
        const char* message; // nullptr: converts
    };
    const std::vector<Case> cases{
        {"a plain tensor converts", {{"w", 6, 0, {2, 3}, {3, 1}}}, 6, nullptr},
        {"a strided view inside its storage converts", {{"w", 6, 1, {2, 2}, {3, 1}}}, 6, nullptr},
        {"strides whose product overflows",
         {{"w", 6, 0, {huge, huge}, {huge, 1}}},
         6,
         "tensor 'w' has an impossible shape"},
        {"negative offset", {{"w", 6, -1, {2}, {1}}}, 6, "tensor 'w' has an impossible storage"},
        {"negative stride", {{"w", 6, 5, {2}, {-1}}}, 6, "tensor 'w' has an impossible shape"},
        {"a view past its storage",
         {{"w", 4, 0, {4}, {2}}},
         4,
         "tensor 'w' reaches past its storage"},
        {"a broadcast view of a terabyte",
         {{"w", 1, 0, {huge, huge}, {0, 0}}},
         1,
         "tensor 'w' has an impossible shape"},
        {"more than the model file allows",
         {{"w", 1, 0, {1ll << 29}, {0}}},
         1,
         "tensor 'w' is too large"},
        {"a storage larger than the archive's",
         {{"w", 1000, 0, {1000}, {1}}},
         10,
         "storage of tensor 'w' is truncated"},
        {"rank 9",
         {{"w", 1, 0, std::vector<std::int64_t>(9, 1), std::vector<std::int64_t>(9, 1)}},
         1,
         "tensor 'w' has an unsupported rank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status status = convert(nemo(stateDict(c.tensors), c.storageFloats));
        if (!c.message) {
            EXPECT_TRUE(status.ok()) << status.message;
            continue;
        }
        EXPECT_EQ(status.code, ErrorCode::Format) << status.message;
        EXPECT_NE(status.message.find(c.message), std::string::npos) << status.message;
    }
}

TEST_F(ConvertTest, ConfigurationNumbersThatAreNotNumbersAreRefused) {
    const std::string checkpoint =
        archiveOf(ARCHIVE_FORMAT_ZIP,
                  {{"archive/data.pkl", stateDict({{"w", 1, 0, {1}, {1}}})},
                   {"archive/data/0", std::string(4, '\0')}});
    for (const char* config : {"preprocessor:\n  sample_rate: sixteen\n",
                               "preprocessor:\n  sample_rate: 99999999999999999999\n",
                               "preprocessor:\n  window_size: nan\n"}) {
        SCOPED_TRACE(config);
        const Status status =
            convert(archiveOf(ARCHIVE_FORMAT_TAR_USTAR,
                              {{"./model_config.yaml",
                                std::string(config) + "model_defaults:\n  tdt_durations: [0, 1]\n"},
                               {"./tokenizer.vocab", "a\t0\n"},
                               {"./model_weights.ckpt", checkpoint}}));
        EXPECT_EQ(status.code, ErrorCode::Format) << status.message;
        EXPECT_NE(status.message.find("is not supported"), std::string::npos) << status.message;
    }
}

TEST(PickleReader, HostileStructuresEndInAnErrorWithoutExhaustingTheMachine) {
    const auto read = [](const std::string& pickle) {
        std::vector<detail::PickledTensor> tensors;
        std::string error;
        const bool ok = detail::readStateDict(pickle, &tensors, &error);
        return ok ? std::string() : error;
    };
    // Nine hundred thousand nested tuples: freeing them one inside the other would overflow the
    // stack.
    std::string deep = "\x80\x02]";
    deep += std::string(900'000, '\x85'); // TUPLE1
    deep += '.';
    EXPECT_EQ(read(deep), "pickle: the checkpoint does not hold a dictionary");

    // A list that contains itself.
    EXPECT_EQ(read("\x80\x02]2a."), "pickle: the checkpoint does not hold a dictionary");

    // Millions of empty lists from a few megabytes.
    std::string many = "\x80\x02";
    many += std::string(1'100'000, ']');
    many += '.';
    EXPECT_NE(read(many).find("too many objects"), std::string::npos);

    // Ever longer global names built from one memoised string.
    std::string names = "\x80\x02X";
    const std::uint32_t n = 4000;
    names.append(reinterpret_cast<const char*>(&n), 4);
    names += std::string(n, 'm');
    names += "q\x01";
    for (int i = 0; i < 1000; ++i) {
        names += "h\x01h\x01\x93"; // STACK_GLOBAL of the long name twice
    }
    names += '.';
    EXPECT_NE(read(names).find("global name too long"), std::string::npos);

    // Truncated and empty streams.
    EXPECT_NE(read("").find("unexpected end of data"), std::string::npos);
    EXPECT_NE(read("\x80\x02}(X\xff\xff\xff\x7f").find("unexpected end of data"),
              std::string::npos);
}

} // namespace
} // namespace parakeet

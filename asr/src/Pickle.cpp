#include "Pickle.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

namespace parakeet::detail {

std::size_t dtypeSize(DType type) {
    switch (type) {
    case DType::F32:
    case DType::I32:
        return 4;
    case DType::I64:
    case DType::F64:
        return 8;
    case DType::F16:
    case DType::BF16:
        return 2;
    case DType::U8:
        return 1;
    }
    return 0;
}

const char* dtypeName(DType type) {
    switch (type) {
    case DType::F32:
        return "float32";
    case DType::I64:
        return "int64";
    case DType::F16:
        return "float16";
    case DType::F64:
        return "float64";
    case DType::I32:
        return "int32";
    case DType::BF16:
        return "bfloat16";
    case DType::U8:
        return "uint8";
    }
    return "?";
}

namespace {

struct Value;
// Values live in the reader's arena and point at each other freely: a pickle can build cycles
// and chains of any depth, which shared ownership would leak or destroy recursively.
using Ptr = Value*;

// How much a pickle may make the reader hold. A state dict of the official model is about
// fifty thousand objects.
constexpr std::size_t kMaxObjects = 1'000'000;
constexpr std::size_t kMaxReferences = 8'000'000; // on the stack and inside containers
constexpr std::size_t kMaxGlobalName = 4096;

struct Value {
    enum class Kind {
        None,
        Bool,
        Int,
        Float,
        Str,
        Tuple,
        List,
        Dict,
        Global,
        PersId,
        Object,
        Tensor
    };
    Kind kind = Kind::None;
    std::int64_t i = 0;
    double f = 0;
    std::string s;          // Str, Global ("module.name")
    std::vector<Ptr> items; // Tuple, List, PersId (one item), Object (callable, args)
    std::vector<std::pair<Ptr, Ptr>> dict;
    std::unique_ptr<PickledTensor> tensor; // Tensor
};

class Reader {
public:
    explicit Reader(std::string_view data)
        : m_data(data) {}

    Ptr run(std::string* error) {
        try {
            return loop();
        } catch (const std::string& message) {
            *error = message;
            return nullptr;
        }
    }

private:
    Ptr make(Value::Kind kind) {
        if (m_arena.size() >= kMaxObjects) {
            fail("too many objects");
        }
        m_arena.push_back(std::make_unique<Value>());
        m_arena.back()->kind = kind;
        return m_arena.back().get();
    }

    // Counts every reference the reader keeps, on the stack or in a container.
    void reference(std::size_t count = 1) {
        m_references += count;
        if (m_references > kMaxReferences) {
            fail("too many references");
        }
    }
    void push(Ptr v) {
        reference();
        m_stack.push_back(v);
    }

    [[noreturn]] void fail(const std::string& message) {
        throw "pickle: " + message + " at byte " + std::to_string(m_pos);
    }

    const char* take(std::size_t n) {
        if (m_data.size() - m_pos < n) {
            fail("unexpected end of data");
        }
        const char* p = m_data.data() + m_pos;
        m_pos += n;
        return p;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(*take(1)); }
    std::uint32_t u32() {
        std::uint32_t v;
        std::memcpy(&v, take(4), 4);
        return v;
    }
    std::string line() {
        std::size_t end = m_data.find('\n', m_pos);
        if (end == std::string_view::npos) {
            fail("unterminated line");
        }
        std::string s(m_data.substr(m_pos, end - m_pos));
        m_pos = end + 1;
        return s;
    }

    Ptr pop() {
        if (m_stack.empty()) {
            fail("stack underflow");
        }
        Ptr v = m_stack.back();
        m_stack.pop_back();
        return v;
    }
    Ptr top() {
        if (m_stack.empty()) {
            fail("stack underflow");
        }
        return m_stack.back();
    }
    std::vector<Ptr> popMark() {
        if (m_marks.empty()) {
            fail("no mark");
        }
        std::size_t mark = m_marks.back();
        m_marks.pop_back();
        if (mark > m_stack.size()) {
            fail("bad mark");
        }
        std::vector<Ptr> items(m_stack.begin() + static_cast<std::ptrdiff_t>(mark), m_stack.end());
        m_stack.resize(mark);
        return items;
    }
    Ptr tuple(std::vector<Ptr> items) {
        Ptr t = make(Value::Kind::Tuple);
        reference(items.size());
        t->items = std::move(items);
        return t;
    }
    void memoPut(std::uint32_t index) {
        reference();
        m_memo[index] = top();
    }
    Ptr memoGet(std::uint32_t index) {
        auto it = m_memo.find(index);
        if (it == m_memo.end()) {
            fail("memo key " + std::to_string(index) + " missing");
        }
        return it->second;
    }

    static std::int64_t asInt(const Ptr& v, const char* what) {
        if (!v || (v->kind != Value::Kind::Int && v->kind != Value::Kind::Bool)) {
            throw std::string("pickle: expected an integer for ") + what;
        }
        return v->i;
    }

    static std::vector<std::int64_t> asInts(const Ptr& v, const char* what) {
        if (!v || (v->kind != Value::Kind::Tuple && v->kind != Value::Kind::List)) {
            throw std::string("pickle: expected a tuple for ") + what;
        }
        std::vector<std::int64_t> out;
        for (const auto& item : v->items) {
            out.push_back(asInt(item, what));
        }
        return out;
    }

    static DType storageType(const std::string& global) {
        static const std::map<std::string, DType> kTypes = {
            {"torch.FloatStorage", DType::F32},
            {"torch.LongStorage", DType::I64},
            {"torch.HalfStorage", DType::F16},
            {"torch.DoubleStorage", DType::F64},
            {"torch.IntStorage", DType::I32},
            {"torch.BFloat16Storage", DType::BF16},
            {"torch.ByteStorage", DType::U8},
        };
        auto it = kTypes.find(global);
        if (it == kTypes.end()) {
            throw "pickle: unsupported storage type " + global;
        }
        return it->second;
    }

    Ptr rebuildTensor(const Ptr& args) {
        if (args->kind != Value::Kind::Tuple || args->items.size() < 4) {
            fail("_rebuild_tensor_v2 with unexpected arguments");
        }
        const Ptr& pid = args->items[0];
        if (pid->kind != Value::Kind::PersId || pid->items.empty() ||
            pid->items[0]->kind != Value::Kind::Tuple) {
            fail("tensor without a persistent storage id");
        }
        const auto& id = pid->items[0]->items;
        if (id.size() < 5 || id[0]->kind != Value::Kind::Str || id[0]->s != "storage" ||
            id[1]->kind != Value::Kind::Global || id[2]->kind != Value::Kind::Str) {
            fail("unsupported persistent id");
        }
        Ptr t = make(Value::Kind::Tensor);
        t->tensor = std::make_unique<PickledTensor>();
        t->tensor->dtype = storageType(id[1]->s);
        t->tensor->storageKey = id[2]->s;
        t->tensor->storageNumel = asInt(id[4], "storage size");
        t->tensor->storageOffset = asInt(args->items[1], "storage offset");
        t->tensor->shape = asInts(args->items[2], "tensor size");
        t->tensor->stride = asInts(args->items[3], "tensor stride");
        if (t->tensor->shape.size() != t->tensor->stride.size()) {
            fail("size and stride differ in rank");
        }
        return t;
    }

    Ptr reduce(const Ptr& callable, const Ptr& args) {
        if (callable->kind == Value::Kind::Global) {
            const std::string& name = callable->s;
            if (name == "collections.OrderedDict" || name == "builtins.dict") {
                return make(Value::Kind::Dict);
            }
            if (name == "torch._utils._rebuild_tensor_v2" ||
                name == "torch._utils._rebuild_tensor") {
                return rebuildTensor(args);
            }
            if (name == "torch._utils._rebuild_parameter" ||
                name == "torch._utils._rebuild_parameter_with_state") {
                if (args->kind == Value::Kind::Tuple && !args->items.empty()) {
                    return args->items[0];
                }
                fail("_rebuild_parameter without arguments");
            }
        }
        Ptr obj = make(Value::Kind::Object);
        reference(2);
        obj->items = {callable, args};
        return obj;
    }

    Ptr loop() {
        for (;;) {
            const std::uint8_t op = u8();
            switch (op) {
            case 0x80: // PROTO
                u8();
                break;
            case 0x95: // FRAME
                take(8);
                break;
            case '.': // STOP
                return pop();
            case '(': // MARK
                reference();
                m_marks.push_back(m_stack.size());
                break;
            case 'N':
                push(make(Value::Kind::None));
                break;
            case 0x88:
            case 0x89: { // NEWTRUE / NEWFALSE
                Ptr v = make(Value::Kind::Bool);
                v->i = op == 0x88;
                push(v);
                break;
            }
            case 'K':
            case 'M':
            case 'J': { // BININT1 / BININT2 / BININT
                Ptr v = make(Value::Kind::Int);
                if (op == 'K') {
                    v->i = u8();
                } else if (op == 'M') {
                    std::uint16_t x;
                    std::memcpy(&x, take(2), 2);
                    v->i = x;
                } else {
                    std::int32_t x;
                    std::memcpy(&x, take(4), 4);
                    v->i = x;
                }
                push(v);
                break;
            }
            case 0x8a: { // LONG1
                std::uint8_t n = u8();
                if (n > 8) {
                    fail("integer too large");
                }
                const char* p = take(n);
                std::int64_t x = 0;
                for (int k = n - 1; k >= 0; --k) {
                    x = (x << 8) | static_cast<std::uint8_t>(p[k]);
                }
                if (n > 0 && n < 8 && (static_cast<std::uint8_t>(p[n - 1]) & 0x80)) {
                    x -= std::int64_t(1) << (8 * n);
                }
                Ptr v = make(Value::Kind::Int);
                v->i = x;
                push(v);
                break;
            }
            case 'G': { // BINFLOAT (big-endian double)
                const char* p = take(8);
                std::uint64_t bits = 0;
                for (int k = 0; k < 8; ++k) {
                    bits = (bits << 8) | static_cast<std::uint8_t>(p[k]);
                }
                Ptr v = make(Value::Kind::Float);
                std::memcpy(&v->f, &bits, 8);
                push(v);
                break;
            }
            case 'X':
            case 0x8c:
            case 'T':
            case 'U':
            case 'B':
            case 'C': { // strings and bytes
                std::size_t n = (op == 'X' || op == 'T' || op == 'B') ? u32() : u8();
                Ptr v = make(Value::Kind::Str);
                v->s.assign(take(n), n);
                push(v);
                break;
            }
            case 'c': { // GLOBAL
                std::string module = line();
                std::string name = line();
                Ptr v = make(Value::Kind::Global);
                v->s = module + "." + name;
                push(v);
                break;
            }
            case 0x93: { // STACK_GLOBAL
                Ptr name = pop();
                Ptr module = pop();
                if (module->s.size() + name->s.size() > kMaxGlobalName) {
                    fail("global name too long");
                }
                Ptr v = make(Value::Kind::Global);
                v->s = module->s + "." + name->s;
                push(v);
                break;
            }
            case 'q':
                memoPut(u8());
                break;
            case 'r':
                memoPut(u32());
                break;
            case 0x94: // MEMOIZE
                memoPut(static_cast<std::uint32_t>(m_memo.size()));
                break;
            case 'h':
                push(memoGet(u8()));
                break;
            case 'j':
                push(memoGet(u32()));
                break;
            case '}':
                push(make(Value::Kind::Dict));
                break;
            case ']':
                push(make(Value::Kind::List));
                break;
            case ')':
                push(tuple({}));
                break;
            case 't':
                push(tuple(popMark()));
                break;
            case 0x85:
            case 0x86:
            case 0x87: { // TUPLE1..3
                std::size_t n = op - 0x84u;
                if (m_stack.size() < n) {
                    fail("stack underflow");
                }
                std::vector<Ptr> items(m_stack.end() - static_cast<std::ptrdiff_t>(n),
                                       m_stack.end());
                m_stack.resize(m_stack.size() - n);
                push(tuple(std::move(items)));
                break;
            }
            case 'a': {
                Ptr v = pop();
                reference();
                top()->items.push_back(v);
                break;
            }
            case 'e': {
                std::vector<Ptr> items = popMark();
                reference(items.size());
                Ptr list = top();
                list->items.insert(list->items.end(), items.begin(), items.end());
                break;
            }
            case 's': {
                Ptr value = pop();
                Ptr key = pop();
                reference(2);
                top()->dict.emplace_back(key, value);
                break;
            }
            case 'u': {
                std::vector<Ptr> items = popMark();
                if (items.size() % 2) {
                    fail("odd SETITEMS");
                }
                reference(items.size());
                Ptr dict = top();
                for (std::size_t k = 0; k < items.size(); k += 2) {
                    dict->dict.emplace_back(items[k], items[k + 1]);
                }
                break;
            }
            case 'Q': { // BINPERSID
                Ptr pid = pop();
                Ptr v = make(Value::Kind::PersId);
                reference();
                v->items.push_back(pid);
                push(v);
                break;
            }
            case 'R': { // REDUCE
                Ptr args = pop();
                Ptr callable = pop();
                push(reduce(callable, args));
                break;
            }
            case 0x81: { // NEWOBJ
                Ptr args = pop();
                Ptr cls = pop();
                push(reduce(cls, args));
                break;
            }
            case 'b': // BUILD: state of an object (OrderedDict _metadata); not needed
                pop();
                break;
            case '0': // POP
                pop();
                break;
            case '1': // POP_MARK
                popMark();
                break;
            case '2': // DUP
                push(top());
                break;
            default: {
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%02x", op);
                fail(std::string("unsupported opcode ") + hex);
            }
            }
        }
    }

    std::string_view m_data;
    std::size_t m_pos = 0;
    std::vector<std::unique_ptr<Value>> m_arena;
    std::size_t m_references = 0;
    std::vector<Ptr> m_stack;
    std::vector<std::size_t> m_marks;
    std::unordered_map<std::uint32_t, Ptr> m_memo;
};

} // namespace

bool readStateDict(std::string_view pickle,
                   std::vector<PickledTensor>* tensors,
                   std::string* error) {
    Reader reader(pickle);
    Ptr root = reader.run(error);
    if (!root) {
        return false;
    }
    if (root->kind != Value::Kind::Dict) {
        *error = "pickle: the checkpoint does not hold a dictionary";
        return false;
    }
    tensors->clear();
    for (const auto& [key, value] : root->dict) {
        if (key->kind != Value::Kind::Str) {
            *error = "pickle: state dict key is not a string";
            return false;
        }
        if (value->kind != Value::Kind::Tensor) {
            *error = "pickle: state dict entry '" + key->s + "' is not a tensor";
            return false;
        }
        PickledTensor t = *value->tensor;
        t.name = key->s;
        tensors->push_back(std::move(t));
    }
    return true;
}

} // namespace parakeet::detail

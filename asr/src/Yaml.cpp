#include "Yaml.h"

#include <utility>

namespace parakeet::detail {

namespace {

// Deeper nesting or longer key paths than any model configuration has are skipped: each line's
// path repeats its parents' keys, so a hostile file could otherwise grow the result
// quadratically.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxPathBytes = 1024;

std::string trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) {
        return {};
    }
    std::size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

std::string unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
        std::string out;
        for (std::size_t k = 1; k + 1 < s.size(); ++k) {
            out += s[k];
            if (s[k] == '\'' && k + 2 < s.size() && s[k + 1] == '\'') {
                ++k;
            }
        }
        return out;
    }
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        std::string out;
        for (std::size_t k = 1; k + 1 < s.size(); ++k) {
            if (s[k] == '\\' && k + 2 < s.size()) {
                ++k;
                out += s[k] == 'n' ? '\n' : s[k] == 't' ? '\t' : s[k];
            } else {
                out += s[k];
            }
        }
        return out;
    }
    return s;
}

// Position of the ':' that ends a key, outside quotes, followed by space or end of line.
std::size_t keyColon(const std::string& s) {
    char quote = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        char c = s[k];
        if (quote) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '\'' || c == '"') {
            if (k == 0) {
                quote = c;
            }
        } else if (c == ':' && (k + 1 == s.size() || s[k + 1] == ' ')) {
            return k;
        }
    }
    return std::string::npos;
}

std::vector<std::string> inlineList(const std::string& s) {
    std::vector<std::string> out;
    std::string inner = s.substr(1, s.size() - 2);
    std::size_t start = 0;
    while (start <= inner.size()) {
        std::size_t comma = inner.find(',', start);
        std::string item = trim(std::string_view(inner).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) {
            out.push_back(unquote(item));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

} // namespace

FlatYaml parseYaml(std::string_view text) {
    FlatYaml out;
    std::vector<std::pair<std::size_t, std::string>> stack; // indent, key
    std::string listKey;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view raw =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        std::size_t indent = raw.find_first_not_of(' ');
        if (indent == std::string_view::npos) {
            continue;
        }
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '-' && (line.size() == 1 || line[1] == ' ')) {
            if (!listKey.empty()) {
                out[listKey].push_back(unquote(trim(std::string_view(line).substr(1))));
            }
            continue;
        }
        std::size_t colon = keyColon(line);
        if (colon == std::string::npos) {
            continue;
        }
        while (!stack.empty() && stack.back().first >= indent) {
            stack.pop_back();
        }
        std::string path;
        for (const auto& [i, k] : stack) {
            path += k + ".";
        }
        path += unquote(trim(std::string_view(line).substr(0, colon)));
        if (stack.size() >= kMaxDepth || path.size() > kMaxPathBytes) {
            listKey.clear();
            continue;
        }
        std::string value = trim(std::string_view(line).substr(colon + 1));
        if (value.size() > 1 && value[0] != '\'' && value[0] != '"') {
            std::size_t hash = value.find(" #");
            if (hash != std::string::npos) {
                value = trim(value.substr(0, hash));
            }
        }
        listKey.clear();
        if (value.empty()) {
            stack.emplace_back(
                indent,
                path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1));
            listKey = path;
        } else if (value.front() == '[' && value.back() == ']') {
            out[path] = inlineList(value);
        } else {
            out[path] = {unquote(value)};
        }
    }
    return out;
}

} // namespace parakeet::detail

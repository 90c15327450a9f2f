// Build tool: reads licence_sources.txt, takes each licence text from the file
// Debian ships it in, and writes a C++ source defining LICENSE_TEXTS() with the
// texts compiled in. Any source that cannot be read, or a paragraph that is not
// there, stops the build: a shipped agent without a licence text it must
// carry is worse than no build.
//
//   qm_licence_embed SOURCES_TXT OUT_CPP
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/text.h"

namespace {

using quillmarsh::text::trim;

std::string rtrim(const std::string& s) {
    const auto last = s.find_last_not_of(" \t\r\n");
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(rtrim(line));
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    // One trailing newline, however many blank lines the source ends with.
    while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')
        out.pop_back();
    return out;
}

// A "License: NAME" paragraph of a machine-readable copyright file: the first
// one that carries the text (continuation lines start with a space; " ." is an
// empty line).
std::string stanza(const std::vector<std::string>& lines, const std::string& name) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != "License: " + name) continue;
        if (lines[i + 1].empty() || lines[i + 1][0] != ' ') continue;
        std::vector<std::string> body;
        for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty() && lines[j][0] == ' ';
             ++j) {
            const std::string text = lines[j].substr(1);
            body.push_back(trim(text) == "." ? std::string() : text);
        }
        return join(body);
    }
    throw std::runtime_error("no text for License: " + name);
}

std::string between(const std::vector<std::string>& lines, const std::string& first,
                    const std::string& stop) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (trim(lines[i]) != first) continue;
        std::vector<std::string> body;
        for (std::size_t j = i; j < lines.size(); ++j) {
            if (j > i && lines[j].rfind(stop, 0) == 0) return trim(join(body)) + "\n";
            body.push_back(lines[j]);
        }
        throw std::runtime_error("no line starting '" + stop + "' after '" + first + "'");
    }
    throw std::runtime_error("no line '" + first + "'");
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string part;
    while (std::getline(in, part, sep)) out.push_back(trim(part));
    return out;
}

// A C string literal, one source line per text line; bytes outside printable
// ASCII as octal escapes (three digits, so no following character can extend
// them).
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n\"\n    \"";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            // '?' too: no trigraph can form.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: qm_licence_embed SOURCES_TXT OUT_CPP\n";
        return 2;
    }
    try {
        std::map<std::string, std::string> texts;
        for (const auto& raw : read_lines(argv[1])) {
            const std::string line = trim(raw);
            if (line.empty() || line[0] == '#') continue;
            const auto f = split(line, '|');
            if (f.size() < 3) throw std::runtime_error("bad line: " + line);
            const auto lines = read_lines(f[1]);
            std::string text;
            if (f[2] == "file" && f.size() == 3) {
                text = join(lines);
            } else if (f[2] == "stanza" && f.size() == 4) {
                text = stanza(lines, f[3]);
            } else if (f[2] == "between" && f.size() == 5) {
                text = between(lines, f[3], f[4]);
            } else {
                throw std::runtime_error("bad line: " + line);
            }
            if (trim(text).empty()) throw std::runtime_error("empty text for " + f[0]);
            if (!texts.emplace(f[0], text).second)
                throw std::runtime_error("two sources for " + f[0]);
        }
        std::ostringstream out;
        out << "// Generated by qm_licence_embed from licence_sources.txt; do not edit.\n"
            << "#include \"catalogue.h\"\n\nnamespace quillmarsh::licensing {\n\n"
            << "const LicenceTable& LICENSE_TEXTS() {\n    static const LicenceTable texts{\n";
        for (const auto& [atom, text] : texts)
            out << "        {" << literal(atom) << ",\n    " << literal(text) << "},\n";
        out << "    };\n    return texts;\n}\n\n}  // namespace quillmarsh::licensing\n";
        const std::string tmp = std::string(argv[2]) + ".tmp";
        {
            std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
            file << out.str();
            if (!file) throw std::runtime_error("cannot write " + tmp);
        }
        if (std::rename(tmp.c_str(), argv[2]) != 0)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "qm_licence_embed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

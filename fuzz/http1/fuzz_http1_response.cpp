// Whatever a broker impostor or a host on an untrusted network answers goes
// through the HTTP/1.1 reader. The first byte picks how the bytes arrive (in
// pieces of 1 to 16) and the caps; the rest is the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "utils/http1.h"

namespace http1 = quillmarsh::http1;

namespace {

class Pieces : public http1::Source {
  public:
    Pieces(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, piece_, bytes_.size()});
        std::memcpy(buffer, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view bytes_;
    std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    Pieces source(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                  1 + (mode & 0x0f));
    http1::ReadOptions options;
    options.max_body = (mode & 0x10) ? 64 : 4096;
    options.truncate = (mode & 0x20) != 0;
    options.head = (mode & 0x40) != 0;
    options.max_line = 256;
    options.max_header_bytes = 1024;
    // The announced length a download's deadline is moved by: told at most
    // once, and a whole answer's body is exactly that long.
    int told = 0;
    std::optional<std::uint64_t> announced;
    options.on_body = [&](std::optional<std::uint64_t> length) {
        ++told;
        announced = length;
    };
    bool received = false;
    try {
        const http1::Response r = http1::read_response(source, options, received);
        if (told > 1) __builtin_trap();
        if (told == 1 && announced && !r.truncated && r.body.size() != *announced) __builtin_trap();
        if (r.body.size() > options.max_body) __builtin_trap();
        if (r.truncated && !options.truncate) __builtin_trap();
        if (r.status < 100 || r.status > 999) __builtin_trap();
        for (const auto& [name, value] : r.headers)
            for (char c : name)
                if (c >= 'A' && c <= 'Z') __builtin_trap();
    } catch (const http1::Error&) {
    }
    return 0;
}

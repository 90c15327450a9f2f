// extract-tar against GNU tar on the same ~100 MB artifact, compressed with xz
// and with gzip, in one run. The artifact mixes incompressible bytes (packed
// binaries) with repetitive text (scripts, configuration, libraries' symbol
// tables), roughly as an agent package does. Both extract into fresh
// directories on the same file system; removal is not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "update/steps.h"

namespace fs = std::filesystem;
namespace st = quillmarsh::update::steps;

namespace {

// 100u << 20 is 104,857,600 bytes. It counts file contents only, before tar adds its headers, and
// is also the size each timed iteration is credited with.
constexpr std::size_t TOTAL_BYTES = 100u << 20;

// A tool that exits non-zero stops the program with its error text, so no figure is ever reported
// for a failed extraction.
void run(const std::vector<std::string>& argv) {
    const st::CommandResult result = st::run_argv(argv, false, 3600);
    if (result.returncode != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

struct Artifact {
    fs::path dir;
    fs::path xz;
    fs::path gz;

    // The generator's seed is fixed, so every run builds the same file contents and timings from
    // different runs compare like with like.
    Artifact() {
        std::string pattern = (fs::temp_directory_path() / "qm-bench-tar-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        dir = pattern;
        const fs::path tree = dir / "tree";
        std::mt19937_64 random(42);
        std::size_t written = 0;
        for (int n = 0; written < TOTAL_BYTES; ++n) {
            const fs::path file =
                tree / ("lib" + std::to_string(n % 7)) / ("part" + std::to_string(n));
            fs::create_directories(file.parent_path());
            std::ofstream out(file, std::ios::binary);
            // Every fifth file is 8 MiB and the others grow slowly: n = 1 gives 1,048,576 + 4,096
            // = 1,052,672 bytes. The minimum trims the last file to what is left, so written ends
            // exactly at TOTAL_BYTES and the subtraction cannot wrap.
            const std::size_t size = std::min<std::size_t>(
                TOTAL_BYTES - written, (n % 5 == 0) ? (8u << 20) : (1u << 20) + n * 4096);
            std::string data(size, '\0');
            if (n % 3 == 0) {
                // Random words fill the file eight bytes at a time. A size that is not a multiple
                // of eight leaves up to seven zero bytes at the end, because a further full word
                // would write past the string.
                for (std::size_t i = 0; i + 8 <= size; i += 8) {
                    const std::uint64_t word = random();
                    std::memcpy(&data[i], &word, 8);
                }
            } else {
                static const char* words[] = {"quillmarsh ", "tunnel ", "policy=", "0x7f3a ",
                                              "symbol_",     "\n",      "return ", "agent "};
                std::size_t i = 0;
                while (i < size) {
                    const char* word = words[random() % 8];
                    // The size is tested for each character, so the last word may be cut short but
                    // the file is never longer than planned.
                    for (const char* p = word; *p && i < size; ++p) data[i++] = *p;
                }
            }
            out.write(data.data(), static_cast<std::streamsize>(size));
            written += size;
        }
        run({"/usr/bin/tar", "-C", tree.string(), "-cf", (dir / "artifact.tar").string(), "."});
        // Both compressors run with -k because each must read the same artifact.tar; without it xz
        // would delete the file before gzip got to it.
        run({"/usr/bin/xz", "-k", "-6", (dir / "artifact.tar").string()});
        run({"/usr/bin/gzip", "-k", "-6", (dir / "artifact.tar").string()});
        xz = dir / "artifact.tar.xz";
        gz = dir / "artifact.tar.gz";
        fs::remove_all(tree);
    }
    ~Artifact() { fs::remove_all(dir); }
};

// Built on the first call and removed at program exit. The benchmarks call this for their archive
// argument before extract starts its timed loop, so building is not measured.
Artifact& artifact() {
    static Artifact a;
    return a;
}

template <bool GNU>
void extract(benchmark::State& state, const fs::path& archive) {
    const fs::path dest = artifact().dir / "out";
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration has to start without dest, or it would overwrite existing files instead
        // of creating them. On the first iteration there may be nothing to remove, which is no
        // error.
        fs::remove_all(dest);
        state.ResumeTiming();
        if (GNU) {
            // tar -C needs a directory that exists, so making it counts as part of tar's time.
            // st::extract_tar is given a path that is not there yet.
            fs::create_directories(dest);
            run({"/usr/bin/tar", "-xf", archive.string(), "-C", dest.string()});
        } else {
            st::extract_tar(archive, dest);
        }
    }
    fs::remove_all(dest);
    // Throughput is counted in uncompressed bytes, so the xz and gzip figures share one scale: 3
    // iterations make 314,572,800 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL_BYTES));
}

void BM_ExtractTar_xz(benchmark::State& s) {
    extract<false>(s, artifact().xz);
}
void BM_GnuTar_xz(benchmark::State& s) {
    extract<true>(s, artifact().xz);
}
void BM_ExtractTar_gzip(benchmark::State& s) {
    extract<false>(s, artifact().gz);
}
void BM_GnuTar_gzip(benchmark::State& s) {
    extract<true>(s, artifact().gz);
}

// Wall-clock time is used because tar works in a process of its own, whose CPU time would not show
// up in this one.
BENCHMARK(BM_ExtractTar_xz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GnuTar_xz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExtractTar_gzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GnuTar_gzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

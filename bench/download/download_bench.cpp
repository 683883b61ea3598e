// Throughput of a file download from the loopback hub into the cache, and
// the resident memory it needs: the body streams to disk, so memory must
// stay flat whatever the file size.

#include "support/hub_server/hub_server.h"

#include "ossavin/download/file_downloader.h"
#include "ossavin/download/download_context.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Resident set size in bytes, from /proc/self/statm.
long long residentBytes() {
    // The first two numbers are the total and the resident size, both in pages, hence the
    // multiplication by the page size. If the file cannot be read the result is 0.
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_LoopbackFileDownload(benchmark::State& state) {
    // The benchmark argument is in MiB; shifting by 20 turns it into bytes.
    const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
    test_support::HubServer hub;
    // Served from a repeated 1 MiB block, so the server's own cost stays small.
    static const std::string block = test_support::patternBytes(1 << 20, 1);
    test_support::HubFile file;
    file.size = size;
    file.etag = "\"b1\"";
    // Fills any range of the file by wrapping around the block. A request for 30 bytes that starts
    // 10 bytes before a block's end copies 10 bytes, then 20 from the block's start.
    file.fill = [](std::uint64_t offset, char* out, std::size_t n) {
        while (n > 0) {
            const std::size_t at = offset % block.size();
            const std::size_t chunk = std::min(n, block.size() - at);
            std::memcpy(out, block.data() + at, chunk);
            out += chunk;
            offset += chunk;
            n -= chunk;
        }
    };
    hub.addFile("Corvenel/bench-coreml", "main", "weights.bin", file);
    ossavin::DownloadContext context;
    context.baseURL = hub.baseUrl();
    const fs::path dir = fs::temp_directory_path() / ("ossavin-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path partial = dir / "weights.bin.partial";

    ossavin::DownloadConfig config;
    long long peakGrowth = 0;
    for (auto _ : state) {
        // Each iteration must begin without the bytes the previous one left on disk, so that the
        // full size is transferred again.
        fs::remove(partial);
        const long long before = residentBytes();
        // Starting the peak at the level before the download keeps the growth from going below
        // zero.
        long long peak = before;
        std::int64_t nextSample = 0;
        platform::HttpRequest request;
        request.url = ossavin::FileDownloader::resolveAddress(context, "Corvenel/bench-coreml", "main", "weights.bin");
        ossavin::FileDownloader::download(
            context, request, "weights.bin", static_cast<std::int64_t>(size), partial,
            [&](std::int64_t written, std::int64_t) {
                // Memory is sampled at the first progress call and then after each further 4 MiB
                // or more, because opening and parsing statm on every call would weigh on the
                // throughput.
                if (written >= nextSample) {
                    peak = std::max(peak, residentBytes());
                    nextSample = written + (4 << 20);
                }
            },
            1, 1.0, config, platform::HttpSessionConfig{});
        // The counter reports the worst iteration, not the last or the average.
        peakGrowth = std::max(peakGrowth, peak - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    state.counters["rss_growth_MiB"] = static_cast<double>(peakGrowth) / (1 << 20);
    fs::remove_all(dir);
}

// Wall time is used because a download spends much of its time waiting, which CPU time would not
// show.
BENCHMARK(BM_LoopbackFileDownload)->Arg(16)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

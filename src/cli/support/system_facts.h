#pragma once
// Facts about the machine and a source tree that the doctor prints and that
// benchmark artifacts are stamped with. Failures become fixed placeholder
// texts or absent values, never errors. Everything runs on the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantoril::cli::SystemFacts {

// "<model>; <chip>; <memory> GB": the machine's product name (else
// "unknown-model"), the processor's brand string (else "unknown-chip") and
// the physical memory in GiB with no decimals.
std::string hardware();
// Same line from given parts; memory in bytes.
std::string hardwareLine(const std::optional<std::string>& model, const std::optional<std::string>& chip,
                         double memoryBytes);
// The operating system's human-readable name and kernel release.
std::string operatingSystem();
// The commit of HEAD of the work tree at the folder ("git -C DIR rev-parse
// HEAD", run without a shell), or "uncommitted" on any failure. Waits at most
// 30 s for git and reads at most 64 KiB of its output.
std::string gitRevision(const std::filesystem::path& directory);
// SHA-256 over the build manifest "CMakeLists.txt", the build rules in
// "cmake", the dependency list "scripts/install-deps.sh", the sources in
// "src", "Benchmarks/Manifests" and "Benchmarks/fixtures.sha256" below the
// folder: every regular, not hidden file as relative path, NUL, contents,
// NUL, in path order; links are not followed. "unavailable" when none of
// them holds a file, or when they hold more than the limits below (files,
// bytes, folder depth), so a wrong working folder never reads a whole disk.
inline constexpr std::size_t kMaximumFingerprintFiles = 50'000;
inline constexpr std::uintmax_t kMaximumFingerprintBytes = 512ull << 20;
inline constexpr int kMaximumFingerprintDepth = 32;
std::string sourceFingerprint(const std::filesystem::path& directory);
// The file's SHA-256 in lower-case hex, or none when it cannot be read.
std::optional<std::string> fileSHA256(const std::filesystem::path& file);

}  // namespace vantoril::cli::SystemFacts

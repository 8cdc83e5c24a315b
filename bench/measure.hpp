// Measuring helpers the benchmarks share: a pgbench run of a script and the process's
// resident memory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace quelm_bench {

// Runs `pgbench <options> -f <script> <url>` and returns its transactions per second, or
// nothing (with pgbench's output in `failure`).
inline std::optional<double> pgbench_tps(const std::string& options, const std::string& script_text,
                                         const std::string& url, std::string& failure) {
    const auto script =
        std::filesystem::temp_directory_path() / ("quelm-bench-" + std::to_string(::getpid()) + ".sql");
    std::ofstream(script) << script_text;
    const std::string command = "pgbench " + options + " -f " + script.string() + " '" + url + "' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) {
        failure = "cannot run pgbench";
        return std::nullopt;
    }
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
    std::filesystem::remove(script);
    const auto at = text.find("tps = ");
    if (at == std::string::npos) {
        failure = "pgbench gave no figure:\n" + text;
        return std::nullopt;
    }
    return std::stod(text.substr(at + 6));
}

inline std::size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

}  // namespace quelm_bench

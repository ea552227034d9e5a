#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess::localdaemon {

// The daemon's command line, read the way the storage daemon reads its own: Go-style flags ("-name",
// "--name", "--name=value", "--name value"; boolean flags take no separate value), then an optional
// command ("seed", "version").
struct DaemonOptions {
    std::string command; // empty: run the daemon
    std::filesystem::path dataDirectory = ".";
    std::string httpAddress = "localhost:9980";
    bool openUI = true;
    bool instantSync = false;
    std::string logLevel = "info";
    bool logFileEnabled = true;
    std::filesystem::path logFilePath; // empty: <dir>/renterd.log
    bool logStdoutEnabled = true;
    std::string gatewayAddress = ":9981";
    std::string s3Address = "localhost:8080";
    bool s3Enabled = true;
    std::uint64_t uploadMaxMemory = 1ULL << 30;
    std::uint64_t downloadMaxMemory = 1ULL << 30;
    std::chrono::nanoseconds uploadSectorTimeout = std::chrono::seconds(60);
    double migratorHealthCutoff = 0.75;
    std::chrono::nanoseconds migratorUploadSectorTimeout = std::chrono::seconds(60);
    bool autopilotEnabled = true;
    bool workerEnabled = true;
    // Ours: the folder of the simulated storage network (empty: under the Tessellarium root).
    std::filesystem::path networkDirectory;
    // Ours: a block is mined on the network folder's chain once its tip is this old (0: only when a test
    // asks for blocks).
    std::chrono::nanoseconds blockInterval = std::chrono::minutes(10);
    // Ours: the longest a client may take to send a request's head, and the longest pause within a
    // request's body; a connection that takes longer is closed, so slow clients cannot hold the API.
    std::chrono::nanoseconds httpReadTimeout = std::chrono::seconds(10);
    // Ours: serve the /api/test/ routes that make routes fail, stall or slow down.
    bool testHooks = false;
    // Ours, honoured only with testHooks: SIGTERM is ignored (SIGINT and SIGKILL still end the daemon),
    // so that a supervisor's escalation to SIGKILL can be tested.
    bool testIgnoreSigterm = false;
    // Ours, honoured only with testHooks: the siacoins the wallet has received when the daemon starts, in
    // place of the simulation's 100000, so that an account whose wallet is not funded yet can be walked.
    std::optional<std::uint64_t> testWalletSiacoins;

    bool operator==(const DaemonOptions&) const = default;
};

// What parsing decided: run with options, or stop with an exit status and the text to print.
struct ParsedCommandLine {
    std::optional<DaemonOptions> options;
    int exitStatus = 0;
    std::string errorText; // for standard error

    bool operator==(const ParsedCommandLine&) const = default;
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);


} // namespace tess::localdaemon

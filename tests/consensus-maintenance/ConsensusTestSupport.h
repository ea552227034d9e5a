/*
 * Builds consensus databases of a chosen height and runs the maintenance helper as a child
 * process. The builder appends each block to the one before and returns the chain indexed by
 * height, so tests can name a block by its position. The runner hands back the exit status and
 * both output streams as plain values.
 */
#pragma once

#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStoreWriter.h"
#include "tests/platform/BoltTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tess::testing {

// A consensus database whose best chain runs from height 0 to `tipHeight`, written the way the local
// daemon writes it: synthetic blocks, states of `stateBytes` bytes, a commit every `flushEvery` blocks.
inline std::vector<chainstore::ChainIndex> buildConsensusDatabase(const std::filesystem::path& file,
                                                                  std::uint64_t tipHeight,
                                                                  std::size_t stateBytes = 200,
                                                                  std::uint64_t flushEvery = 10000)
{
    std::vector<chainstore::ChainIndex> chain;
    // Both ends count: a tip at height 3 means four blocks.
    chain.reserve(tipHeight + 1);
    auto db = chainstore::ChainDB::open(file, {});
    std::optional<chainstore::ChainIndex> parent;
    chainstore::ChainStoreWriter writer(*db);
    for (std::uint64_t h = 0; h <= tipHeight; ++h) {
        std::string state(stateBytes, static_cast<char>('a' + h % 26));
        parent = writer.appendBlock(
            chainstore::ChainStoreWriter::syntheticBlock(parent, h, 1600000000 + 600 * h, state));
        chain.push_back(*parent);
        // With the default of 10000 this commits after heights 9999, 19999 and so on; shorter
        // chains are committed by the flush after the loop. flushEvery must not be 0, as it is the
        // divisor here.
        if (h % flushEvery == flushEvery - 1) {
            db->flush();
        }
    }
    db->flush();
    db->close();
    return chain;
}

struct ChildResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs the built helper with `arguments` and collects both streams (through files, so neither can fill).
inline ChildResult runHelper(const std::vector<std::string>& arguments, const std::filesystem::path& scratch)
{
    const auto outPath = scratch / "helper-stdout.txt";
    const auto errPath = scratch / "helper-stderr.txt";
    std::vector<std::string> argv{TESS_CONSENSUS_MAINTENANCE_HELPER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv, so argv must not change or go away until the
    // spawn has returned. The list has to end with a null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly instead of setting errno.
    if (spawned != 0) {
        throw std::runtime_error("could not start the helper");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult result;
    // The exit code has a meaning only after a normal exit; a child ended by a signal is reported
    // as -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto out = readFile(outPath);
    const auto err = readFile(errPath);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

} // namespace tess::testing

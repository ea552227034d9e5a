/*
 * Checks how a daemon's seed output becomes a phrase and an address, first on plain strings with
 * an exit status, then by running small shell scripts in the daemon's place. A helper reduces a
 * thrown service error to its sentence, so that table rows and script runs compare with plain
 * text. The scripts go into the fixture's temporary folder, each replacing the one before it at
 * the same path.
 */
#include "renterd/seed/RenterdSeedCreation.h"
#include "platform/base/AtomicFile.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using namespace std::chrono_literals;

// The sentence of the seed-generation failure `action` threw, "no failure" when it returned.
template <class F> std::string seedFailureOf(F&& action)
{
    const auto failure = test::failureOf(std::forward<F>(action));
    if (!failure)
        return "no failure";
    const auto error = test::errorOf<RenterdServiceError>(failure);
    if (!error) {
        // Recorded without ending the test, so the remaining rows of a table still run.
        ADD_FAILURE() << "the call threw an error other than a service error";
        return "other failure";
    }
    EXPECT_EQ(error->kind(), RenterdServiceError::Kind::seedGenerationFailed);
    return error->what();
}

TEST(RenterdSeedCreationTest, OutputTable)
{
    const std::string twelve = "w1  w2  w3  w4  w5  w6  w7  w8  w9  w10  w11  w12";
    struct Case {
        int status;
        std::string output;
        std::optional<RenterdWalletSeed> seed;
        std::string failure;
    };
    // The label "Address" is matched without a colon, so "Address: x" yields ": x". Doubled blanks
    // inside a phrase stay, the first of two phrases wins, and a byte that is no UTF-8 becomes the
    // replacement character.
    const std::vector<Case> cases = {
        {0, "Recovery Phrase: " + twelve + "\nAddress addr123 \n", RenterdWalletSeed{twelve, "addr123"}, ""},
        {0, "Address: x\nnoise\nRecovery Phrase: a b\n", RenterdWalletSeed{"a b", ": x"}, ""},
        {0, "Recovery Phrase: a b", RenterdWalletSeed{"a b", std::nullopt}, ""},
        {0, "Recovery Phrase: first\nRecovery Phrase: second\n", RenterdWalletSeed{"first", std::nullopt},
         ""},
        {0, "Recovery Phrase: \xff ok\n", RenterdWalletSeed{"\xEF\xBF\xBD ok", std::nullopt}, ""},
        {0, "Recovery Phrase:\nAddress a\n", std::nullopt, "renterd did not print a recovery phrase."},
        {0, "recovery phrase: a b\n", std::nullopt, "renterd did not print a recovery phrase."},
        {1, "cannot create seed\n", std::nullopt, "cannot create seed"},
        {2, "", std::nullopt, "renterd failed to generate a wallet seed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        if (c.seed)
            EXPECT_EQ(parseDaemonSeedOutput(c.status, c.output), *c.seed);
        else
            EXPECT_EQ(seedFailureOf([&] { parseDaemonSeedOutput(c.status, c.output); }), c.failure);
    }
}

class SeedCommandTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder;
    std::filesystem::path daemon = folder.path() / "duv3ozodozu";

    void script(const std::string& body) { writeFileAtomically(daemon, "#!/bin/sh\n" + body + "\n", 0700); }
};

TEST_F(SeedCommandTest, RunsTheExecutableWithTheSeedArgument)
{
    // The address goes to standard output and the phrase to standard error, so the result is
    // complete only if both streams are read.
    script("[ \"$1\" = seed ] || exit 9\necho 'Address addr'\necho 'Recovery Phrase: a b c' >&2");
    EXPECT_EQ(test::runSync(generateWalletSeed(daemon)), (RenterdWalletSeed{"a b c", "addr"}));
}

TEST_F(SeedCommandTest, FailuresAndTheTimeLimit)
{
    script("echo 'disk full' >&2; exit 1");
    EXPECT_EQ(seedFailureOf([&] { runDaemonSeedCommand(daemon); }), "disk full");
    // A phrase printed before death by a signal is no seed: the printed text becomes the failure's
    // sentence instead.
    script("echo 'Recovery Phrase: a b'; kill -KILL $$");
    EXPECT_EQ(seedFailureOf([&] { runDaemonSeedCommand(daemon); }), "Recovery Phrase: a b");
    // With exec the sleep takes over the shell's process, so no separate child is left behind when
    // the limit ends it.
    script("exec sleep 60");
    EXPECT_EQ(seedFailureOf([&] { runDaemonSeedCommand(daemon, 100ms); }),
              "renterd did not finish creating a wallet seed in time.");
    EXPECT_THROW(runDaemonSeedCommand(folder.path() / "missing"), ChildProcessError);
}

} // namespace
} // namespace tess

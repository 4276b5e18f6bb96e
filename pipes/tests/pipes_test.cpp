// The pipe readers, run for real with their producers linked into the
// scratch directory as ./p1 and ./out; what the producers write is set
// through their environment, which the readers and the shell pass on.

#include <string>
#include <vector>

#include "testkit/gtest.hpp"

using namespace stage;

// All three lines are in the pipe at once, so the pauses seen here come from the reader alone.
// Each expect() takes its text off the unread output, while out() still holds everything from the
// start, which the last comparison uses to rule out extra lines.
TEST(LineSiphon, ReadsOneLineASecondAndEndsWithTheOutput) {
    Scene scene("pipes");
    scene.install("p1");  // writes one, two, three at once
    auto& reader = scene.start("LineSiphon");
    ASSERT_TRUE(reader.expect("Reading = one\n"));
    // The window is well under the second between two lines, so a check that starts late still
    // ends before the next line is due.
    EXPECT_TRUE(reader.silent_for(300ms)) << "one line a second";
    EXPECT_TRUE(reader.expect("Reading = two\n"));
    EXPECT_TRUE(reader.silent_for(300ms)) << "one line a second";
    EXPECT_TRUE(reader.expect("Reading = three\n"));
    EXPECT_EXIT_CODE(reader.wait_exit(), 0);
    EXPECT_EQ(reader.out(), "Reading = one\nReading = two\nReading = three\n");
    EXPECT_EQ(reader.err(), "");
}

// One row per way a producer can shape its lines; each row is a test of its
// own, so the rows (some take seconds: one line a second) run side by side.
struct LinesCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    const char* what;
    // P1_TEXT holds the lines with "\n" between them; the producer adds the last line end itself
    // unless P1_UNENDED=1.
    std::vector<std::string> env;
    // The complete standard output, compared exactly, so a line too many fails a row just as a
    // missing one does.
    std::string expected;
};
// GoogleTest finds this overload through the argument's type, so it must stay in the namespace of
// LinesCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}
// Empty on purpose: it only ties the parameter type to the suite name, and each test builds its
// own Scene.
class LineSiphonLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LineSiphonLines, LinesAsTheBufferHoldsThem) {
    const LinesCase& c = GetParam();
    Scene scene("pipes-lines");
    scene.install("p1");
    auto& reader = scene.start("LineSiphon", {}, {.env = c.env});
    // The longest row prints four lines at one a second and the slow producer pauses 2.5 seconds,
    // so 20 seconds is only reached by a reader that hangs.
    EXPECT_EXIT_CODE(reader.wait_exit(20s), 0);
    EXPECT_EQ(reader.out(), c.expected);
    EXPECT_EQ(reader.err(), "");
    // Reading on at the end of the output would spin: the reader idled.
    EXPECT_LT(reader.cpu_seconds(), 0.5);
}

// The limit is tried from both sides: 63 x's come back whole, 64 y's lose one character and come
// back as y63, and 200 z's lose 137.
const std::string x63(63, 'x'), y63(63, 'y');
INSTANTIATE_TEST_SUITE_P(
    LineSiphon, LineSiphonLines,
    ::testing::Values(
        LinesCase{"LongLinesCut",
                  "63 characters fit, longer lines are cut and their rest discarded",
                  {"P1_TEXT=" + x63 + "\n" + std::string(64, 'y') + "\n" + std::string(200, 'z') +
                   "\nend"},
                  "Reading = " + x63 + "\nReading = " + y63 +
                      "\nReading = " + std::string(63, 'z') + "\nReading = end\n"},
        LinesCase{"EmptyLineRepeats",
                  "an empty line repeats the previous one, and is empty before any",
                  {"P1_TEXT=\nfirst\n\nlast"},
                  "Reading = \nReading = first\nReading = first\nReading = last\n"},
        LinesCase{"ShortAfterLong",
                  "a short line leaves nothing of a longer one before it",
                  {"P1_TEXT=abcdef\nxy"},
                  "Reading = abcdef\nReading = xy\n"},
        LinesCase{"SlowProducer",
                  "a slow producer is waited for, not taken for ended",
                  {"P1_TEXT=early\nlate", "P1_PACE=2500"},
                  "Reading = early\nReading = late\n"},
        LinesCase{"LastLineUnended",
                  "a last line without a line end is read, and the output's end ends the reader",
                  {"P1_TEXT=first\nlast", "P1_UNENDED=1"},
                  "Reading = first\nReading = last\n"},
        LinesCase{"LongLastLineUnended",
                  "a last line cut for the buffer and without a line end ends the reader too",
                  {"P1_TEXT=" + std::string(100, 'q'), "P1_UNENDED=1"},
                  "Reading = " + std::string(63, 'q') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The shell cannot start a missing ./p1: its output is empty at once.
TEST(LineSiphon, EndsAtOnceWithoutItsProducer) {
    Scene scene("pipes");
    auto& reader = scene.start("LineSiphon");
    // popen() only starts the shell, and that succeeds; the missing program looks to the reader
    // like output that ended, hence status 0.
    EXPECT_EXIT_CODE(reader.wait_exit(), 0);
    EXPECT_EQ(reader.out(), "");
    // The complaint is the shell's own, on the error stream it shares with the reader. Its wording
    // differs between shells, so only the program's name is looked for.
    EXPECT_NE(reader.err().find("p1"), std::string::npos) << reader.err();
}

TEST(ChunkSiphon, ReadsTenBytesASecondThenEmptyChunks) {
    Scene scene("pipes");
    scene.install("out");
    // One burst of 25 letters, a to y, read at most ten at a time: 10, 10, then the 5 left over.
    auto& reader = scene.start("ChunkSiphon", {}, {.env = {"OUT_BURSTS=25"}});
    ASSERT_TRUE(reader.expect("Reading: abcdefghij\n"));
    EXPECT_TRUE(reader.silent_for(300ms)) << "one chunk a second";
    EXPECT_TRUE(reader.expect("Reading: klmnopqrst\n"));
    EXPECT_TRUE(reader.expect("Reading: uvwxy\n"));
    // The producer has ended: empty chunks once a second, for ever.
    EXPECT_TRUE(reader.expect("Reading: \n"));
    EXPECT_TRUE(reader.silent_for(300ms)) << "one chunk a second";
    EXPECT_TRUE(reader.expect("Reading: \n"));
    // This reader does not stop when its producer does, so the test checks that it still runs
    // instead of waiting for an exit.
    EXPECT_TRUE(reader.running());
    EXPECT_LT(reader.cpu_seconds(), 0.3);
    // An exact match holds only until the next empty chunk is printed, so this has to follow the
    // last expect() within a second.
    EXPECT_EQ(reader.out(),
              "Reading: abcdefghij\nReading: klmnopqrst\nReading: uvwxy\nReading: \nReading: \n");
    EXPECT_EQ(reader.err(), "");
}

// An empty pipe is waited for while the producer still runs.
TEST(ChunkSiphon, WaitsForTheNextBurstWhileTheProducerRuns) {
    Scene scene("pipes");
    scene.install("out");
    // The bursts are three seconds apart and each starts again at a. A reader that did not wait
    // would print empty chunks between abc and abcd.
    auto& reader = scene.start("ChunkSiphon", {}, {.env = {"OUT_BURSTS=3,4", "OUT_PACE=3000"}});
    EXPECT_TRUE(reader.expect("Reading: abc\nReading: abcd\nReading: \n"));
    EXPECT_EQ(reader.out(), "Reading: abc\nReading: abcd\nReading: \n");
}

// Unlike LineSiphon, which ends here, this reader takes the shell's empty output for empty chunks;
// the second one shows that it goes on.
TEST(ChunkSiphon, ReadsEmptyChunksWithoutItsProducer) {
    Scene scene("pipes");
    auto& reader = scene.start("ChunkSiphon");
    EXPECT_TRUE(reader.expect("Reading: \n"));
    EXPECT_TRUE(reader.expect("Reading: \n"));
    EXPECT_TRUE(reader.running());
    EXPECT_NE(reader.err().find("out"), std::string::npos) << reader.err();
}

// One free descriptor (enough for the dynamic loader) is not enough for a
// pipe: popen() itself fails.
TEST(PipeReaders, ReportAFailedPopenWithStatusZero) {
    const std::pair<const char*, const char*> cases[] = {
        {"LineSiphon", "popen failed: Too many open files\n"},
        {"ChunkSiphon", "Popen error: Too many open files\n"},
    };
    for (auto [program, report] : cases) {
        SCOPED_TRACE(program);
        Scene scene("pipes");
        // Both producers are in place, so a missing program cannot be the cause of the failure.
        scene.install("p1");
        scene.install("out");
        // Descriptors 0, 1 and 2 are the standard streams, which leaves only number 3, and a pipe
        // needs two.
        auto& reader = scene.start(program, {}, {.max_open_files = 4});
        EXPECT_EXIT_CODE(reader.wait_exit(), 0);
        EXPECT_EQ(reader.err(), report);
        EXPECT_EQ(reader.out(), "");
    }
}

TEST(Producers, WriteWhatTheirSettingsSay) {
    // A rejected setting gives status 2 and an empty out: the producer checks its settings before
    // it writes anything.
    struct Case {
        const char* program;
        std::vector<std::string> args, env;
        int status;
        std::string out, err;
    };
    // The texts are repeated in turn until the count is reached: -n 5 with a and b gives a, b, a,
    // b, a. Arguments win over the environment, as the cli row shows. A burst longer than the
    // alphabet starts over, so 28 is a to z followed by ab.
    const Case cases[] = {
        {"p1", {}, {}, 0, "one\ntwo\nthree\n", ""},
        {"p1", {"-n", "5", "a", "b"}, {}, 0, "a\nb\na\nb\na\n", ""},
        {"p1", {}, {"P1_COUNT=2", "P1_TEXT=x\n"}, 0, "x\n\n", ""},
        {"p1", {"-n", "1", "cli"}, {"P1_TEXT=env"}, 0, "cli\n", ""},
        {"p1", {}, {"P1_COUNT=0"}, 0, "", ""},
        {"p1", {"-u", "a", "b"}, {}, 0, "a\nb", ""},
        {"p1", {}, {"P1_UNENDED=1", "P1_COUNT=3", "P1_TEXT=z"}, 0, "z\nz\nz", ""},
        {"p1",
         {},
         {"P1_UNENDED=2"},
         2,
         "",
         "p1: P1_UNENDED must be a number from 0 to 1, not \"2\"\n"},
        {"p1", {"-n", "-1"}, {}, 2, "", "p1: -n must be a number from 0 to 1000000, not \"-1\"\n"},
        {"p1",
         {},
         {"P1_PACE=soon"},
         2,
         "",
         "p1: P1_PACE must be a number from 0 to 60000, not \"soon\"\n"},
        {"out", {"-p", "0", "3", "28"}, {}, 0, "abcabcdefghijklmnopqrstuvwxyzab", ""},
        {"out", {}, {"OUT_BURSTS=2,0,1", "OUT_PACE=0"}, 0, "aba", ""},
        {"out", {"5000"}, {}, 2, "", "out: SIZE must be a number from 0 to 4096, not \"5000\"\n"},
        {"out",
         {},
         {"OUT_BURSTS=25,,3"},
         2,
         "",
         "out: each size in OUT_BURSTS must be a number from 0 to 4096, not \"\"\n"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as in "p1 -n 1 cli [P1_TEXT=env]", with settings
        // from the environment in brackets.
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        for (const auto& e : c.env) line += " [" + e + "]";
        SCOPED_TRACE(line);
        Scene scene("pipes-producer");
        auto& p = scene.start(c.program, c.args, {.env = c.env});
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_EQ(p.err(), c.err);
    }
}

// The pipe readers against producers another user could have planted or
// changed in their directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testkit/gtest.hpp"

using namespace stage;

namespace {

struct PlantedCase {
    const char* reader;
    const char* producer;
    const char* empty_reading;  // printed for an empty pipe; none: the reader ends
};
void PrintTo(const PlantedCase& c, std::ostream* os) {
    *os << c.reader;
}
class PlantedProducer : public ::testing::TestWithParam<PlantedCase> {};

}  // namespace

// In a directory all may write to (as /tmp), user nobody writes a script
// under the producer's name before root starts the reader: run, it would
// run as root. The reader refuses it, naming it and its owner, and reads as
// from a producer that printed nothing.
TEST_P(PlantedProducer, IsRefusedAndNeverRuns) {
    const PlantedCase& c = GetParam();
    RecordProperty("programs", c.reader);
    RecordProperty("attack", std::string("user nobody plants a script as ./") + c.producer +
                                 " in a mode-1777 directory");
    RecordProperty("checked", "refused, naming the file and uid 65534; the script never ran");
    REQUIRE_ROOT();
    Scene scene{"pipes-hostile"};
    const std::string marker = scene.path("planted-script-ran");
    ASSERT_TRUE(plant_foreign_script(scene.dir(), c.producer, marker));

    auto& reader = scene.start(c.reader);
    // The first reading (or the end) comes only once the pipe shows its
    // end: a producer that was started has ended by then.
    if (c.empty_reading != nullptr) {
        EXPECT_TRUE(reader.expect(c.empty_reading)) << reader.err();
    } else {
        EXPECT_EXIT_CODE(reader.wait_exit(), 0);
        EXPECT_EQ(reader.out(), "");
    }
    EXPECT_NE(reader.err().find(std::string(c.reader) + ": ./" + c.producer +
                                " refused: not ours or root's (mode 0755); it belongs to uid "
                                "65534\n"),
              std::string::npos)
        << reader.err();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted producer ran as root";
}

INSTANTIATE_TEST_SUITE_P(Pipes, PlantedProducer,
                         ::testing::Values(PlantedCase{"LineSiphon", "p1", nullptr},
                                           PlantedCase{"ChunkSiphon", "out", "Reading: \n"}));

// Who may have written the producer decides whether it runs: a copy of the
// real p1 of ours, with the mode, group and link of each row.
TEST(PipesHostile, ProducerRunsOnlyWhenNoOtherUserCouldHaveWrittenIt) {
    RecordProperty("programs", "LineSiphon");
    RecordProperty("attack",
                   "a producer of ours writable by others or by a shared group, or reached "
                   "through another user's link");
    RecordProperty("checked",
                   "refused with its owner named; ours 0775 with our private group still runs");
    REQUIRE_ROOT();
    struct Row {
        const char* what;
        std::function<bool(const std::string& dir)> make;
        bool runs;
    };
    auto copy_p1 = [](const std::string& dir, mode_t mode, gid_t group) {
        const std::string path = dir + "/p1";
        std::filesystem::copy_file(bin_dir() + "/p1", path);
        return chown(path.c_str(), 0, group) == 0 && chmod(path.c_str(), mode) == 0;
    };
    const Row rows[] = {
        {"ours, 0775, our private group (umask 002)",
         [&](const std::string& dir) { return copy_p1(dir, 0775, 0); }, true},
        {"ours, 0775, a group others share (nogroup)",
         [&](const std::string& dir) { return copy_p1(dir, 0775, 65534); }, false},
        {"ours, writable by others", [&](const std::string& dir) { return copy_p1(dir, 0757, 0); },
         false},
        {"ours, reached through a link of nobody's",
         [&](const std::string& dir) {
             const std::string link = dir + "/p1";
             return symlink((bin_dir() + "/p1").c_str(), link.c_str()) == 0 &&
                    lchown(link.c_str(), foreign_uid, foreign_uid) == 0;
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scene scene{"pipes-hostile"};
        ASSERT_TRUE(row.make(scene.dir()));
        auto& reader = scene.start("LineSiphon");
        EXPECT_EXIT_CODE(reader.wait_exit(20s), 0);
        if (row.runs) {
            EXPECT_EQ(reader.out(), "Reading = one\nReading = two\nReading = three\n");
            EXPECT_EQ(reader.err(), "");
        } else {
            EXPECT_EQ(reader.out(), "");
            EXPECT_NE(reader.err().find("LineSiphon: ./p1 refused: "), std::string::npos)
                << reader.err();
            EXPECT_NE(reader.err().find("it belongs to uid "), std::string::npos) << reader.err();
        }
    }
}

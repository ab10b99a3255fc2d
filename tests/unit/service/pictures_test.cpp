// The picture directory: writing through a temporary name (nothing planted at
// the final name is written through), the cap on live pictures, and removal
// after the lifetime, also for lifetimes near the largest value.
#include "service/pictures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace contactd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class PicturesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/contactd-pictures-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes `bytes` as the picture of `id`.
    static bool write(Pictures& p, std::string_view id, std::string bytes) {
        return p.Write(id, pictureExtension,
                       [&](const Pictures::Sink& sink) { return sink(bytes); });
    }
    // The names in the directory.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    boost::asio::io_context ioc_;
};

TEST_F(PicturesTest, WritesWholeFilesUnderTheCaptchaName) {
    Pictures pictures(dir_, 1h, 0, ioc_.get_executor());
    EXPECT_EQ(pictures.PathOf("AbC123"), (dir_ / "AbC123.png").string());
    ASSERT_TRUE(write(pictures, "AbC123", "first"));
    EXPECT_EQ(readFile(dir_ / "AbC123.png"), "first");
    ASSERT_TRUE(write(pictures, "AbC123", "second"));  // a file already there is replaced
    EXPECT_EQ(readFile(dir_ / "AbC123.png"), "second");
    EXPECT_EQ(names(), std::vector<std::string>{"AbC123.png"});  // no temporary left
    EXPECT_EQ(pictures.PathOf("AbC123", audioExtension), (dir_ / "AbC123.wav").string());
}

// A link planted at a picture's name is replaced by the picture; the file it
// points to is not written through.
TEST_F(PicturesTest, APlantedLinkIsReplacedNotFollowed) {
    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, dir_ / "Planted.png");
    Pictures pictures(dir_, 1h, 0, ioc_.get_executor());
    ASSERT_TRUE(write(pictures, "Planted", "picture"));
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(dir_ / "Planted.png"));
    EXPECT_EQ(readFile(dir_ / "Planted.png"), "picture");
}

// A failed drawing or write leaves nothing behind, not even an empty file.
TEST_F(PicturesTest, AFailureLeavesNoFile) {
    Pictures pictures(dir_, 1h, 0, ioc_.get_executor());
    EXPECT_FALSE(pictures.Write("Failed", pictureExtension, [](const Pictures::Sink&) {
        return base::Error::Of("captcha: no room");
    }));
    EXPECT_THROW(pictures.Write("Thrown", pictureExtension,
                                [](const Pictures::Sink&) -> base::Error {
                                    throw std::runtime_error("random source failed");
                                }),
                 std::runtime_error);
    EXPECT_TRUE(names().empty());

    Pictures missing(dir_ / "absent", 1h, 0, ioc_.get_executor());
    EXPECT_FALSE(write(missing, "NoDir", "x"));
}

TEST_F(PicturesTest, TheCapCountsPicturesUntilTheirRemoval) {
    Pictures pictures(dir_, 20ms, 2, ioc_.get_executor());
    std::optional<Pictures::Slot> a = pictures.Reserve();
    std::optional<Pictures::Slot> b = pictures.Reserve();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(pictures.Reserve());  // at the cap
    b.reset();                         // a request that failed gives its place back
    std::optional<Pictures::Slot> c = pictures.Reserve();
    ASSERT_TRUE(c);

    ASSERT_TRUE(write(pictures, "First", "1"));
    ASSERT_TRUE(write(pictures, "Second", "2"));
    // An audio file goes with its picture.
    ASSERT_TRUE(pictures.Write("First", audioExtension,
                               [](const Pictures::Sink& sink) { return sink("RIFF"); }));
    pictures.ScheduleRemoval("First", std::move(*a));
    pictures.ScheduleRemoval("Second", std::move(*c));
    EXPECT_FALSE(pictures.Reserve());  // both places held until the pictures go
    ioc_.run();                        // returns once the removal timer has run
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(pictures.Reserve());
}

// A lifetime near the largest duration keeps the picture and its place for
// as long as the captcha lives; the deadline does not wrap into the past.
TEST_F(PicturesTest, ANearEndlessLifetimeKeepsThePicture) {
    Pictures pictures(dir_, std::chrono::nanoseconds::max(), 1, ioc_.get_executor());
    std::optional<Pictures::Slot> slot = pictures.Reserve();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(write(pictures, "Forever", "x"));
    pictures.ScheduleRemoval("Forever", std::move(*slot));
    ioc_.run_for(50ms);
    EXPECT_EQ(names(), std::vector<std::string>{"Forever.png"});
    EXPECT_FALSE(pictures.Reserve());
}

TEST_F(PicturesTest, NoLifetimeRemovesAtOnce) {
    Pictures pictures(dir_, 0ns, 1, ioc_.get_executor());
    std::optional<Pictures::Slot> slot = pictures.Reserve();
    ASSERT_TRUE(write(pictures, "Gone", "x"));
    pictures.ScheduleRemoval("Gone", std::move(*slot));
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(pictures.Reserve());
}

// The sweep removes only files of the captcha and temporary forms, and only
// those older than the lifetime (temporary ones at least a minute old).
TEST_F(PicturesTest, SweepRemovesStalePicturesAndNothingElse) {
    const std::string id = "Ab3456789012345678Yz";
    struct {
        std::string name;
        std::chrono::seconds age;
        bool removed;
    } cases[] = {
        {id + ".png", 2h, true},
        {id + ".wav", 2h, true},
        {"." + id + ".png.0.tmp", 2h, true},
        {"." + id + ".wav.12.tmp", 2h, true},
        {"B" + id.substr(1) + ".png", 30min, false},  // younger than the lifetime
        {"C" + id.substr(1) + ".png", 61min, true},
        {id.substr(1) + ".png", 2h, false},              // 19 characters
        {id + "0.png", 2h, false},                       // 21 characters
        {id.substr(0, 19) + "-.png", 2h, false},         // not a letter or digit
        {id.substr(0, 19) + "\xc3\xa9.png", 2h, false},  // nor is é
        {id + ".PNG", 2h, false},
        {id + ".png.bak", 2h, false},
        {id + ".png.tmp", 2h, false},
        {"." + id + ".png.tmp", 2h, false},  // a temporary name without its number
        {"." + id + ".png.x.tmp", 2h, false},
        {"." + id + ".png", 2h, false},
        {"index.html", 2h, false},
        {"README", 2h, false},
    };
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        std::ofstream(dir_ / c.name) << "x";
        fs::last_write_time(dir_ / c.name, fs::file_time_type::clock::now() - c.age);
    }
    // A directory and a link of the captcha form are not pictures either.
    const fs::path directory = dir_ / ("D" + id.substr(1) + ".png");
    const fs::path link = dir_ / ("E" + id.substr(1) + ".png");
    fs::create_directory(directory);
    fs::last_write_time(directory, fs::file_time_type::clock::now() - 2h);
    fs::create_symlink(dir_ / "README", link);
    const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

    Pictures pictures(dir_, 1h, 0, ioc_.get_executor());
    size_t expected = 0;
    for (const auto& c : cases) expected += c.removed ? 1 : 0;
    EXPECT_EQ(pictures.Sweep(now), expected);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(pictures.Sweep(now), 0u);
}

// A temporary file may be one being written now: with no lifetime, pictures
// go at once but a young temporary file stays.
TEST_F(PicturesTest, SweepSparesYoungTemporaryFilesWhateverTheLifetime) {
    const std::string id = "Ab3456789012345678Yz";
    std::ofstream(dir_ / (id + ".png")) << "x";
    std::ofstream(dir_ / ("." + id + ".png.0.tmp")) << "x";
    fs::last_write_time(dir_ / (id + ".png"), fs::file_time_type::clock::now() - 10s);
    fs::last_write_time(dir_ / ("." + id + ".png.0.tmp"), fs::file_time_type::clock::now() - 10s);
    Pictures pictures(dir_, 0s, 0, ioc_.get_executor());
    EXPECT_EQ(pictures.Sweep(std::chrono::system_clock::now()), 1u);
    EXPECT_EQ(names(), std::vector<std::string>{"." + id + ".png.0.tmp"});
}

// Sweeping runs at once when started, and again on the executor.
TEST_F(PicturesTest, SweepingRunsAtStartAndThenPeriodically) {
    const std::string id = "Ab3456789012345678Yz";
    std::ofstream(dir_ / (id + ".png")) << "x";
    fs::last_write_time(dir_ / (id + ".png"), fs::file_time_type::clock::now() - 10s);
    Pictures pictures(dir_, 2s, 0, ioc_.get_executor());
    pictures.StartSweeping();
    EXPECT_TRUE(names().empty());
    std::ofstream(dir_ / (id + ".png")) << "x";
    fs::last_write_time(dir_ / (id + ".png"), fs::file_time_type::clock::now() - 10s);
    ioc_.run_for(3s);  // one pause of the lifetime
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace contactd

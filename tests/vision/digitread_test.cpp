// digitread as the operator runs it, replaying a drawn sign with no windows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "distance_input.h"
#include "pipeline_transcript.h"
#include "process.h"
#include "sign_board.h"

namespace {

using testing_support::lines_of;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TempDir;

class DigitreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(dir_.file("img").c_str(), 0755), 0);
        ASSERT_TRUE(cv::imwrite(dir_.file("board.png"), sign_board::draw(marks_)));
    }

    ProcessResult run(const std::string &input, const std::string &picture = "board.png") {
        ProcessOptions options;
        options.input = input;
        options.cwd = dir_.path();
        options.env = {{"BOTCORE_CAMERA_IMAGE", dir_.file(picture)}, {"BOTCORE_HEADLESS", "1"}};
        options.timeout_s = 30;
        return testing_support::run_process(testing_support::program_path("digitread"), options);
    }

    bool captured() const {
        struct stat info;
        return stat(dir_.file("img/img_input.jpg").c_str(), &info) == 0;
    }

    // A rejected shape left of the digits, so that the first digit read is not the first label.
    const std::vector<sign_board::Mark> marks_{
        {'C', 20, 80}, {'7', 90, 60}, {'3', 160, 100}, {'6', 230, 80}};
    TempDir dir_;
};

TEST_F(DigitreadTest, PrintsThePipelineAndTheFirstDigit) {
    // Blanks before the number and a unit after it are read as the number alone.
    for (const char *input : {"100\n", "   100 cm\n", "+100"}) {
        SCOPED_TRACE(input);
        const ProcessResult result = run(input);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        const std::string expected =
            "dist? [cm]\n" +
            sign_board::transcript_at_100(dir_.file("img/img_input.jpg"), marks_, {-1, 7, 3, 6}) +
            "number[0] = 7\n";
        const auto got = lines_of(result.out);
        const auto want = lines_of(expected);
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
            ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
        ASSERT_EQ(result.out, expected);
    }
}

TEST_F(DigitreadTest, APictureTheDecoderRefusesIsACameraThatDoesNotOpen) {
    // A 1x1 JPEG whose header claims 65000 x 65000 pixels: the image library raises on it.
    ASSERT_TRUE(sign_board::write_jpeg_claiming(dir_.file("huge.jpg"), 65000, 65000));
    const ProcessResult result = run("30\n", "huge.jpg");
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out,
              "dist? [cm]\nStart number_detect \n"
              "width_min = 80, width_max = 180, height_min = 142, height_max = 319\n"
              "number[0] = -1\n");
    EXPECT_FALSE(captured());
}

TEST_F(DigitreadTest, WithoutAFolderImgItSaysSoOnceOnStandardError) {
    struct Case {
        const char *name;
        void (*prepare)(const std::string &img);
        const char *why;
        bool only_line;  // nothing else on standard error
    };
    std::vector<Case> cases = {
        {"missing", [](const std::string &img) { ASSERT_EQ(rmdir(img.c_str()), 0); },
         "No such file or directory", true},
        {"a file",
         [](const std::string &img) {
             ASSERT_EQ(rmdir(img.c_str()), 0);
             ASSERT_TRUE(cv::imwrite(img + ".png", cv::Mat(2, 2, CV_8UC3)));
             ASSERT_EQ(rename((img + ".png").c_str(), img.c_str()), 0);
         },
         "Not a directory", true},
    };
    // Root writes in any folder; an ordinary user is refused one without write permission.
    if (geteuid() != 0)
        cases.push_back({"read-only",
                         [](const std::string &img) { ASSERT_EQ(chmod(img.c_str(), 0555), 0); },
                         "Permission denied", false});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir_.file("img");
        c.prepare(img);
        const ProcessResult result = run("100\n");
        EXPECT_EQ(result.exit_status, 0);
        // Standard output as ever: the capture is not there to read, so the pipeline stops.
        EXPECT_EQ(result.out,
                  "dist? [cm]\nStart number_detect \n"
                  "width_min = 24, width_max = 54, height_min = 42, height_max = 96\n"
                  "number[0] = -1\n");
        const std::string said = std::string("botcore: img/img_input.jpg cannot be written (") +
                                 c.why +
                                 "): the folder img/ must exist in the working directory and "
                                 "be writable\n";
        if (c.only_line) {
            EXPECT_EQ(result.err, said);
        } else {
            // The image library's own warning about the refused write may come first.
            ASSERT_GE(result.err.size(), said.size());
            EXPECT_EQ(result.err.substr(result.err.size() - said.size()), said);
            EXPECT_EQ(result.err.find("botcore:"), result.err.size() - said.size());
        }
        // Back to an empty, writable img/ for the next case.
        chmod(img.c_str(), 0755);
        unlink(img.c_str());
        rmdir(img.c_str());
        ASSERT_EQ(mkdir(img.c_str(), 0755), 0);
    }
    // With the folder there, nothing is said.
    const ProcessResult result = run("100\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(captured());
}

TEST_F(DigitreadTest, DistancesThePipelineRefuses) {
    for (const char *input : {"0\n", "-5\n", "  -5 cm\n"}) {
        SCOPED_TRACE(input);
        const ProcessResult result = run(input);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "dist? [cm]\nStart number_detect \nnumber[0] = -1\n");
        EXPECT_FALSE(captured());
    }
}

TEST_F(DigitreadTest, RefusesInputWithoutADistance) {
    struct Case {
        std::string input;
        const char *why;
    };
    const Case cases[] = {
        {"", "end of input"},
        // Its first 255 characters would read as 5.
        {std::string(254, ' ') + "50\n", "longer than 255 characters"},
        {std::string(300, '7') + "\n", "longer than 255 characters"},
        {"\n", "no number"},
        {"cm 100\n", "no number"},
        {"- 5\n", "no number"},
        {"99999999999\n", "does not fit"},
        {"-99999999999\n", "does not fit"},
        {"2147483648\n", "does not fit"},
        {"99999999999999999999999999999\n", "does not fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        const ProcessResult result = run(c.input);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "dist? [cm]\n");  // no library call: not even the start line
        const auto err = lines_of(result.err);
        ASSERT_EQ(err.size(), 1u) << result.err;
        EXPECT_NE(err[0].find(c.why), std::string::npos) << err[0];
        EXPECT_FALSE(captured());
    }
}

TEST_F(DigitreadTest, StandardInputThatIsADirectoryIsSaidAsSuch) {
    ProcessOptions options;
    options.cwd = dir_.path();
    options.env = {{"BOTCORE_CAMERA_IMAGE", dir_.file("board.png")}, {"BOTCORE_HEADLESS", "1"}};
    options.args = {"-c", "exec \"$@\" < img", "sh"};
    for (const std::string &word :
         testing_support::command_for(testing_support::program_path("digitread")))
        options.args.push_back(word);
    const ProcessResult result = testing_support::run_process("/bin/sh", options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "dist? [cm]\n");
    EXPECT_EQ(result.err, "no distance read: standard input cannot be read (Is a directory)\n");
}

// The line is read whole: a line too long for the buffer leaves nothing of itself to be read as
// the next, and one of exactly 255 characters fits with its newline.
TEST(DistanceLine, ALineTooLongIsRefusedWholeAndTheNextIsReadAsItself) {
    std::string input = std::string(254, ' ') + "50\n7\n" + std::string(253, ' ') + "42\n9\n";
    FILE *in = fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(in, nullptr);
    int distance = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_distance(in, &distance));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "no distance read: the line is longer than 255 characters\n");
    EXPECT_EQ(distance, -1);
    for (int expected : {7, 42, 9}) {
        ASSERT_TRUE(read_distance(in, &distance));
        EXPECT_EQ(distance, expected);
    }
    fclose(in);
}

TEST_F(DigitreadTest, TheLargestIntIsADistance) {
    const ProcessResult result = run("2147483647\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out,
              "dist? [cm]\nStart number_detect \n"
              "width_min = 0, width_max = 0, height_min = 0, height_max = 0\n"
              "cntr[ 0] : x0 =   0, y0 =   0, width = 320, height = 240\n"
              "cntr[ 1] : x0 =  19, y0 =  79, width =  38, height =  62\n"
              "cntr[ 2] : x0 =  89, y0 =  59, width =  38, height =  62\n"
              "cntr[ 3] : x0 = 159, y0 =  99, width =  38, height =  62\n"
              "cntr[ 4] : x0 = 229, y0 =  79, width =  38, height =  62\n"
              "cntr[ 5] : x0 = 236, y0 = 113, width =  24, height =  21\n"
              "detected 6 contours, 0 labels, 0 numbers\n"
              "number[0] = -1\n");
}

}  // namespace

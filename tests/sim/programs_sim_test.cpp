// The other bench programs on the simulated robot, and scenario files that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <iterator>
#include <string>
#include <vector>

#include "sim_run.h"

namespace {

using sim_testing::json;
using sim_testing::run_in_sim;
using testing_support::lines_of;

// Gathers the words of the run's command events in logged order, so that one comparison covers
// their values, their order and their number: a command too many, too few or out of turn fails it.
std::vector<json> commands_of(const sim_testing::SimRun &run) {
    std::vector<json> words;
    for (const json &e : run.of("command")) words.push_back(e["words"]);
    return words;
}

TEST(SimBench, PufferSwitchesTheAirOnThenOff) {
    const auto run = run_in_sim("puffer", json::object());
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, "Arduino opened\nair on\nair off\n");
    // The whole list is compared, so a third command, even after the air is off, would fail here
    // and not just a wrong one among the first two.
    EXPECT_EQ(commands_of(run), (std::vector<json>{{4, 0, 0}, {5, 0, 0}}));
    const auto air = run.of("air");
    // A fatal assertion leaves the test at once, which keeps the indexing of air[0] and air[1]
    // below from reaching past the end when an event is missing.
    ASSERT_EQ(air.size(), 2u);
    EXPECT_TRUE(air[0]["on"].get<bool>());
    EXPECT_FALSE(air[1]["on"].get<bool>());
    // Three seconds for the board to start, three with the air on: in virtual time.
    EXPECT_DOUBLE_EQ(air[0]["t"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(air[1]["t"].get<double>(), 6.0);
    // The bound lies below the 6 s that pass in virtual time: a run that really slept through its
    // waits would take longer than 5 s and fail.
    EXPECT_LT(run.result.seconds, 5.0);
}

TEST(SimBench, SlurperSwitchesTheVacuumOnThenOff) {
    const auto run = run_in_sim("slurper", json::object());
    EXPECT_EQ(run.result.exit_status, 0);
    // Both lists hold two commands of three words. The switching that these bring about is checked
    // apart from them, through the vacuum events.
    EXPECT_EQ(commands_of(run), (std::vector<json>{{6, 0, 0}, {7, 0, 0}}));
    const auto vacuum = run.of("vacuum");
    ASSERT_EQ(vacuum.size(), 2u);
    EXPECT_TRUE(vacuum[0]["on"].get<bool>());
    EXPECT_FALSE(vacuum[1]["on"].get<bool>());
}

TEST(SimBench, NudgerAndSettlerSendTheirBytesToTheEsp32) {
    // bytes and times run in parallel: entry i of each describes the i-th byte sent. Give a new
    // case as many times as bytes, since the loop below indexes both with one counter and checks
    // just the number of bytes.
    struct Case {
        const char *program;
        std::vector<int> bytes;
        // Virtual seconds since the start of the run. The nudger's two bytes are 3 s apart, at 1.0
        // and 4.0; the settler sends its one byte without waiting first.
        std::vector<double> times;
        const char *out;
    } cases[] = {{"nudger", {1, 2}, {1.0, 4.0}, "Sent value: 1\nSent value: 2\n"},
                 {"settler", {2}, {0.0}, "Sent value: 2\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        const auto run = run_in_sim(c.program, json::object());
        EXPECT_EQ(run.result.exit_status, 0);
        EXPECT_EQ(run.result.out, c.out);
        const auto sent = run.of("esp32");
        // Must come before the loop, which runs over the events received and indexes the expected
        // values: with more events than bytes it would read past the end of both vectors. As the
        // assertion is fatal, it also ends the test for the cases that follow.
        ASSERT_EQ(sent.size(), c.bytes.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i]["byte"], c.bytes[i]);
            EXPECT_DOUBLE_EQ(sent[i]["t"].get<double>(), c.times[i]);
        }
    }
}

TEST(SimBench, NudgerWithoutTheEsp32FailsEachWrite) {
    // The program tries its second write although the first has failed, and still exits with 0.
    // The failure therefore shows in two places: one line of output per write, and no esp32 event
    // in the log.
    const auto run = run_in_sim("nudger", {{"esp32", {{"present", false}}}});
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, "Failed to write data\nFailed to write data\n");
    EXPECT_TRUE(run.of("esp32").empty());
}

TEST(SimBench, SwitchwatchSeesTheSwitchChangesUntilStopped) {
    // The times fall between readings on purpose. The change at 0.35 s is first seen by the
    // reading at 0.4 s and the one at 0.55 s by that at 0.6 s, and the stop at 0.75 s comes after
    // the eighth reading. A time equal to a reading's would make the result hang on which of the
    // two goes first.
    const json scenario = {
        {"gpio",
         {{"changes",
           {{{"at", 0.35}, {"pin", 4}, {"level", 0}}, {{"at", 0.55}, {"pin", 8}, {"level", 0}}}}}},
        {"stop_at", 0.75}};
    const auto run = run_in_sim("switchwatch", scenario);
    // Stopped at 0.75 s of virtual time as by Ctrl-C.
    EXPECT_EQ(run.result.term_signal, SIGINT);
    const auto out = lines_of(run.result.out);
    // Read at 0, 0.1, ... 0.7 s: two lines (the module's and the program's) per reading, the
    // reading at t in lines 20 t + 1 and 20 t + 2.
    ASSERT_EQ(out.size(), 1u + 2 * 8) << run.result.out;
    // The opening line at index 0 shifts the pairs by one, so the even indices from 2 up are the
    // second line of a pair. For 0.3 s that is 20 x 0.3 + 2 = 8.
    EXPECT_EQ(out[0], "GPIO opened");
    EXPECT_EQ(out[8], "switch_f = 1, switch_l = 1, switch_r = 1");   // at 0.3 s
    EXPECT_EQ(out[10], "switch_f = 0, switch_l = 1, switch_r = 1");  // at 0.4 s
    EXPECT_EQ(out[14], "switch_f = 0, switch_l = 1, switch_r = 0");  // at 0.6 s
    // One event per change in the scenario. The eight readings add none, though they look at the
    // switches far more often.
    EXPECT_EQ(run.of("gpio").size(), 2u);
    EXPECT_EQ(run.of("stop").size(), 1u);
}

TEST(SimBench, SwitchwatchWithoutGpio) {
    const auto run = run_in_sim("switchwatch", {{"gpio", {{"present", false}}}});
    EXPECT_EQ(run.result.out, "failed to open GPIO\n");
    // A process has eight bits for its exit status, so a return value of -1 reaches the parent as
    // 255.
    EXPECT_EQ(run.result.exit_status, 255);
}

TEST(SimBench, SwitchwatchWithHeldLinesEndsAt255NamingThem) {
    // The braces build JSON by shape: a list becomes an object when each of its elements is a pair
    // that starts with a string, and an array otherwise. The value of "held" stays an array
    // because its two elements start with a pair, {"pin", 7} or {"pin", 8}, not with a string.
    const auto run = run_in_sim(
        "switchwatch",
        {{"gpio",
          {{"held", {{{"pin", 7}, {"by", "spi0 CS1"}}, {{"pin", 8}, {"by", "spi0 CS0"}}}}}}});
    // Standard output is the same as with no GPIO at all; what tells the two apart is the message
    // on standard error, which names both held lines at once.
    EXPECT_EQ(run.result.out, "failed to open GPIO\n");
    EXPECT_EQ(run.result.exit_status, 255);
    EXPECT_NE(run.result.err.find("BCM 7 (switch L) is held by \"spi0 CS1\", BCM 8 (switch R) is "
                                  "held by \"spi0 CS0\": disable SPI (dtparam=spi=off)"),
              std::string::npos)
        << run.result.err;
}

// digitread in front of a sign, at the distance it is told: every digit the classifier can name
// at the size of a sign's digit (a seven-segment 1 is a thin bar, narrower than the pipeline's
// size window).
TEST(SimBench, DigitreadReadsTheRenderedSign) {
    struct Case {
        const char *digits;
        int distance;  // centre (camera) to wall, cm
    } cases[] = {{"0", 50}, {"2", 50},  {"3", 45}, {"4", 60}, {"5", 80},
                 {"6", 50}, {"7", 100}, {"8", 50}, {"9", 40}, {"83", 70}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digits);
        // Heading 90 faces the north wall at y = 400, so the robot stands at 400 minus the
        // distance: 50 cm gives y = 350. With x equal to the sign's place along the wall, 200, the
        // sign is straight ahead. Noise and blur keep the picture from being an ideal one.
        const json scenario = {{"robot", {{"x", 200}, {"y", 400 - c.distance}, {"heading", 90}}},
                               {"sign", {{"wall", "north"}, {"at", 200}, {"digits", c.digits}}},
                               {"camera", {{"noise", 6}, {"blur", 0.8}}}};
        // The program is told the same distance on its standard input as was used to place the
        // robot. The two must agree, or the sign would be sought at a size it does not have.
        const auto run = run_in_sim("digitread", scenario, std::to_string(c.distance) + "\n");
        EXPECT_EQ(run.result.exit_status, 0);
        // Just the first digit is looked for: for "83" that is the 8. The newline closes the
        // match, so a longer number that begins with the same digit does not pass.
        EXPECT_NE(run.result.out.find(std::string("number[0] = ") + c.digits[0] + "\n"),
                  std::string::npos)
            << run.result.out;
        EXPECT_EQ(run.of("snapshot").size(), 1u);
    }
}

TEST(SimBench, DigitreadReadsSignsOnEveryWall) {
    // Each pose stands 50 cm from its wall and faces it, to agree with the "50" typed in below: x
    // = 350 with heading 0 looks east at x = 400, and y = 50 with heading 270 looks south at y =
    // 0.
    struct Case {
        const char *wall;
        double x, y, heading;
    } cases[] = {{"east", 350, 200, 0}, {"south", 200, 50, 270}, {"west", 50, 200, 180}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wall);
        // Two digits, so that the order along the wall shows.
        const json scenario = {{"robot", {{"x", c.x}, {"y", c.y}, {"heading", c.heading}}},
                               {"sign", {{"wall", c.wall}, {"at", 200}, {"digits", "62"}}}};
        const auto run = run_in_sim("digitread", scenario, "50\n");
        // The sign, the two digits, and the 6's loop.
        EXPECT_NE(run.result.out.find("detected 4 contours, 2 labels, 2 numbers\n"),
                  std::string::npos)
            << run.result.out;
        // The labels point to contours 1 and 3, which leaves 0 and 2 for the sign and the loop of
        // the 6. Were the sign drawn mirrored along the wall, the 2 would come first and both
        // lines would fail.
        EXPECT_NE(run.result.out.find("label[ 0] (cntr[ 1]) : number =  6\n"), std::string::npos);
        EXPECT_NE(run.result.out.find("label[ 1] (cntr[ 3]) : number =  2\n"), std::string::npos);
        EXPECT_NE(run.result.out.find("number[0] = 6\n"), std::string::npos);
    }
}

// ---- refused scenarios -----------------------------------------------------------------------

TEST(SimScenarioFile, RefusedBeforeTheProgramPrintsAnything) {
    // The file's name is not part of a case because it lies in a temporary directory; the loop
    // puts it in front. A message gives the place as a dotted path with indices from 0, so the
    // second change is gpio.changes[1]. The first text is 20 bytes long and breaks off there,
    // hence the error at byte 21, one past its end.
    struct Case {
        const char *text;
        const char *message;  // after the file's name
    } cases[] = {
        {"{\"robot\": {\"x\": 200,", ": not JSON (at byte 21)"},
        {"[1, 2]", ": the scenario: must hold one JSON object"},
        {"{\"robots\": {}}", ": robots: unknown key"},
        {"{\"robot\": {\"z\": 1}}", ": robot.z: unknown key"},
        {"{\"robot\": {\"x\": \"200\"}}", ": robot.x: must be a number"},
        {"{\"robot\": {\"x\": 5}}", ": robot.x: must lie between 15 and 385"},
        {"{\"sign\": {\"wall\": \"up\"}}", ": sign.wall: must be north, east, south or west"},
        {"{\"sign\": {\"digits\": 7}}", ": sign.digits: must be a string"},
        {"{\"sign\": {\"digits\": \"7a\"}}", ": sign.digits: must hold digits 0 to 9 only"},
        {"{\"controller\": {\"present\": 1}}", ": controller.present: must be true or false"},
        {"{\"controller\": {\"drop_replies\": 1.5}}",
         ": controller.drop_replies: must lie between 0 and 1"},
        {"{\"rangers\": []}", ": rangers: must be an object"},
        {"{\"gpio\": {\"changes\": {}}}", ": gpio.changes: must be an array"},
        {"{\"gpio\": {\"changes\": [{\"at\": 1, \"pin\": 5}]}}",
         ": gpio.changes[0].pin: must be a switch pin: 4, 7 or 8"},
        {"{\"gpio\": {\"F\": 0.5}}", ": gpio.F: must be a whole number"},
        {"{\"gpio\": {\"held\": [{\"by\": \"spi0 CS1\"}]}}",
         ": gpio.held[0].pin: must be a switch pin: 4, 7 or 8"},
        {"{\"seed\": -1}", ": seed: must lie between 0 and 4294967295"},
        {"{\"time_scale\": null}", ": time_scale: must be a number"},
        {"{\"picture\": \"run.png\"}", ": picture: needs a log to draw from"},
        {"{\"log\": \"same\", \"picture\": \"same\"}",
         ": picture: is the log's own path: give the picture another name"},
        // Numbers beyond a double, anywhere.
        {"{\"seed\": 1e400}", ": a number is too large for a double"},
        {"{\"robot\": {\"x\": -1e400}}", ": a number is too large for a double"},
        // A key quoted in the message keeps it on one line and whole: control characters
        // (C0, DEL, C1) and the backslash are escaped, other UTF-8 is kept.
        {"{\"\\n\": 1}", ": \\n: unknown key"},
        {"{\"\\u0000zz\": 1}", ": \\x00zz: unknown key"},
        {"{\"a\\u001b[2J\\u007f\\u009b\\t\\\\b\": 1}",
         ": a\\x1b[2J\\x7f\\x9b\\t\\\\b: unknown key"},
        {"{\"\u00e9t\u00e9\": 1}", ": \u00e9t\u00e9: unknown key"},
        // A key given twice in one object, at any depth.
        {"{\"seed\": 1, \"seed\": 2}", ": seed: the key is given twice"},
        {"{\"robot\": {\"x\": 200}, \"robot\": {}}", ": robot: the key is given twice"},
        {"{\"gpio\": {\"changes\": [{\"at\": 1}, {\"at\": 2, \"pin\": 4, \"at\": 3}]}}",
         ": gpio.changes[1].at: the key is given twice"},
    };
    // Nesting: 32 levels are parsed (and refused for what they hold), 33 are not.
    const std::string deepest = "{\"log\": " + std::string(31, '[') + std::string(31, ']') + "}";
    // The object around the arrays counts as a level too: 1 + 31 arrays make the 32 that are still
    // parsed, 1 + 32 make 33.
    const std::string deeper = "{\"log\": " + std::string(32, '[') + std::string(32, ']') + "}";
    // These cases hold pointers into deepest and deeper, and the copies in the vector below share
    // them. Both strings must stay alive and unchanged until the loop has ended.
    const Case nesting[] = {
        {deepest.c_str(), ": log: must be a string"},
        {deeper.c_str(), ": the scenario: nests deeper than 32 levels, which no scenario does"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(nesting), std::end(nesting));
    for (const Case &c : all) {
        SCOPED_TRACE(c.text);
        testing_support::TempDir dir;
        const std::string path = dir.file("bad.json");
        // The texts are C strings, which end at the first NUL. The case with a NUL in its key
        // therefore writes it as a JSON escape, which the parser turns into the character.
        sim_testing::write_file(path, c.text);
        testing_support::ProcessOptions options;
        options.env["BOTCORE_SIM"] = path;
        options.input = "50\n";
        const auto result =
            testing_support::run_process(testing_support::program_path("puffer"), options);
        EXPECT_EQ(result.exit_status, 2);
        // In a good run puffer starts with "Arduino opened", so empty output shows that the
        // scenario was refused before the program said anything.
        EXPECT_EQ(result.out, "");
        // Equality, not a search: the message must be the only thing on standard error and end in
        // a single newline.
        EXPECT_EQ(result.err, path + c.message + "\n");
    }
}

TEST(SimScenarioFile, UnreadableFilesAndUnwritableLogAreRefused) {
    testing_support::TempDir dir;
    // The paths are only put together here; the files that are to exist are written after the
    // table. none.json and the name with control characters are never created, and their messages
    // must show those characters escaped.
    struct Case {
        std::string scenario_path;
        std::string expected_err;
    } cases[] = {
        {dir.file("none.json"),
         dir.file("none.json") + ": cannot be read (No such file or directory)\n"},
        {dir.file("no\nsuch\033[2J.json"),
         dir.file("no\\nsuch\\x1b[2J.json") + ": cannot be read (No such file or directory)\n"},
        {dir.path(), dir.path() + ": cannot be read (Is a directory)\n"},
        // Read up to 1 MiB and no further: a device without end is refused, not swallowed.
        {"/dev/zero", "/dev/zero: cannot be read: longer than 1 MiB, which no scenario is\n"},
        {dir.file("long.json"),
         dir.file("long.json") + ": cannot be read: longer than 1 MiB, which no scenario is\n"},
        {dir.file("log.json"), dir.file("log.json") + ": log: " + dir.file("no/such/dir.jsonl") +
                                   " cannot be written (No such file or directory)\n"},
        {dir.file("log2.json"), dir.file("log2.json") + ": log: " + dir.file("no\\nsuch/x.jsonl") +
                                    " cannot be written (No such file or directory)\n"},
    };
    sim_testing::write_file(dir.file("log.json"),
                            json{{"log", dir.file("no/such/dir.jsonl")}}.dump());
    // dump() escapes the newline inside the path, so the scenario itself is valid JSON and the
    // refusal comes from opening the log, whose directory does not exist.
    sim_testing::write_file(dir.file("log2.json"),
                            json{{"log", dir.file("no\nsuch/x.jsonl")}}.dump());
    // Two bytes and 1048575 spaces make 1048577, one more than 1 MiB. Blanks after the object are
    // valid JSON, so length is the sole reason to refuse it.
    sim_testing::write_file(dir.file("long.json"), "{}" + std::string((1 << 20) - 1, ' '));
    for (const Case &c : cases) {
        testing_support::ProcessOptions options;
        options.env["BOTCORE_SIM"] = c.scenario_path;
        const auto result =
            testing_support::run_process(testing_support::program_path("alignread"), options);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.expected_err);
    }
}

TEST(SimScenarioFile, AFileOfOneMebibyteIsRead) {
    testing_support::TempDir dir;
    // The other side of the limit: 2 + 1048574 = 1048576 bytes, exactly 1 MiB. The empty object
    // sets nothing, so the output is that of a run with the defaults.
    sim_testing::write_file(dir.file("padded.json"), "{}" + std::string((1 << 20) - 2, ' '));
    testing_support::ProcessOptions options;
    options.env["BOTCORE_SIM"] = dir.file("padded.json");
    options.cwd = dir.path();
    const auto result =
        testing_support::run_process(testing_support::program_path("puffer"), options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "Arduino opened\nair on\nair off\n");
}

// The run picture of a log edited by hand: events whose fields have the wrong types are left out,
// the others drawn.
TEST(SimPicture, EventsWithFieldsOfTheWrongTypeAreLeftOut) {
    testing_support::TempDir dir;
    // The line ends are separate ordinary literals because a raw string would keep \n as two
    // characters. Four of the six lines carry a field of the wrong type: the sign's wall, an
    // event's name, a pose's x and a ranging's start. The second ranging and the end are well
    // formed.
    sim_testing::write_file(
        dir.file("run.jsonl"),
        R"({"event":"start","x":100,"y":50,"heading":0,"sign":{"wall":7}})"
        "\n"
        R"({"event":3})"
        "\n"
        R"({"event":"pose","x":"far","y":60,"heading":0})"
        "\n"
        R"({"event":"ranging","pose":[100,60,0],"from":["a",1],"to":[2,3]})"
        "\n"
        R"({"event":"ranging","pose":[100,60,0],"from":[100,60],"to":[100,250],"echo":true})"
        "\n"
        R"({"event":"end","x":100,"y":60,"heading":0})"
        "\n");
    testing_support::ProcessOptions options;
    options.args = {dir.file("run.jsonl"), dir.file("run.png")};
    const auto result =
        testing_support::run_process(testing_support::program_path("sim_picture"), options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_GT(sim_testing::read_file(dir.file("run.png")).size(), 0u);
}

// A log that cannot be kept, with a picture asked for: said once, the run as ever, and no picture
// drawn. Before, /dev/full failed every write unsaid and the picture then read it without end.
TEST(SimEventLog, ALogThatCannotBeKeptIsSaidOnceAndDrawsNoPicture) {
    struct Case {
        const char *log;
        const char *said;
    };
    // The two devices fail at different points. /dev/full can be opened but refuses what is
    // written to it, so the log itself fails; /dev/zero takes every write and drops it, so trouble
    // starts only when the picture is to be drawn from it.
    const Case cases[] = {
        {"/dev/full",
         "sim: log: /dev/full cannot be written (No space left on device): no run picture is "
         "drawn\n"},
        {"/dev/zero",
         "sim: no run picture: the log /dev/zero is not a regular file to draw from\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        testing_support::TempDir dir;
        sim_testing::write_file(dir.file("scenario.json"),
                                json{{"log", c.log}, {"picture", "run.png"}}.dump());
        testing_support::ProcessOptions options;
        options.env["BOTCORE_SIM"] = dir.file("scenario.json");
        // The scenario names the picture by a relative path, which is resolved against this
        // directory. That is why the check at the end looks for run.png here.
        options.cwd = dir.path();
        // Reading an endless device would never finish; the limit turns such a hang into a failed
        // check.
        options.timeout_s = 20;
        const auto result =
            testing_support::run_process(testing_support::program_path("puffer"), options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, "Arduino opened\nair on\nair off\n");
        // The run logs several events, so a message repeated for each failed write would break
        // this equality.
        EXPECT_EQ(result.err, c.said);
        struct stat info {};
        // stat() returns 0 when the file exists; anything else means that no picture was left
        // behind.
        EXPECT_NE(stat(dir.file("run.png").c_str(), &info), 0);
    }
}

// What is no event log, or no picture's name, is refused in one line that names it and why.
TEST(SimPicture, RefusesWhatIsNoLogOrNoPictureInOneLine) {
    testing_support::TempDir dir;
    // Opening a FIFO to read normally blocks until someone opens it to write, and nobody does
    // here. A program that opened it that way before looking at its type would hang until the time
    // limit.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    sim_testing::write_file(dir.file("run.jsonl"), "{\"event\":\"start\",\"x\":100,\"y\":50}\n");
    // One line of 1048577 NULs without a newline, a byte over the limit. Unlike the devices this
    // is a regular file, so it gets past the check of the type and meets the one on line length.
    sim_testing::write_file(dir.file("nuls.jsonl"), std::string((1 << 20) + 1, '\0'));
    struct Case {
        std::string log, picture, said;
    };
    // The fourth case spells the log's path with an extra "/./": the two names differ as text but
    // mean one file, so comparing the strings would not find it out.
    const Case cases[] = {
        {"/dev/zero", dir.file("run.png"), "/dev/zero cannot be read (not a regular file)"},
        {dir.file("fifo"), dir.file("run.png"),
         dir.file("fifo") + " cannot be read (not a regular file)"},
        {dir.file("nuls.jsonl"), dir.file("run.png"),
         dir.file("nuls.jsonl") +
             " cannot be read (a line longer than 1 MiB, which no event log has)"},
        {dir.file("run.jsonl"), dir.path() + "/./run.jsonl",
         dir.path() + "/./run.jsonl cannot be written: it is the log itself; give the picture "
                      "another name"},
        {dir.file("run.jsonl"), dir.file("same"),
         dir.file("same") + " cannot be written: its name gives no image type (end it in .png)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log + " " + c.picture);
        testing_support::ProcessOptions options;
        options.args = {c.log, c.picture};
        options.timeout_s = 20;
        const auto result =
            testing_support::run_process(testing_support::program_path("sim_picture"), options);
        EXPECT_FALSE(result.timed_out);
        // sim_picture refuses with 1, whereas the bench programs end with 2 on a scenario they
        // refuse.
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "sim_picture: " + c.said + "\n");
    }
    // Read after the loop, to show that being named as the picture has not truncated or
    // overwritten the log.
    EXPECT_EQ(sim_testing::read_file(dir.file("run.jsonl")),
              "{\"event\":\"start\",\"x\":100,\"y\":50}\n");
}

}  // namespace

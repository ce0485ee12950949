// The example programs end to end on their synthetic inputs at small fixed sizes and seeds: exit
// status, the quality they report against the ground truth, the pictures and traces they write,
// and their refusals of bad arguments and files.
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/image.hpp"
#include "common/synthetic.hpp"

namespace {

using kovarn_examples::Image;
using kovarn_examples::readImage;

// status is the exit code, or -1 when the command did not exit normally, which matches no status
// the tests expect.
struct ProgramRun {
    int status;
    std::string output; // standard output and error
};

// A folder of its own for the running test.
std::string scratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string folder =
        std::string("programs_test_") + info->test_suite_name() + "_" + info->name();
    // Clears what an earlier run left. It also means that a second call within the same test wipes
    // the first call's files, so a loop must finish with its outputs before calling again.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

ProgramRun run(const std::string& program, const std::string& arguments,
               const std::string& folder) {
    const std::string log = folder + "/log.txt";
    // The program and log paths are quoted, while arguments is left bare for the shell to split
    // into words. Standard output is redirected first, so 2>&1 sends errors to the same log.
    const std::string command = "'" + program + "' " + arguments + " > '" + log + "' 2>&1";
    // system waits for the command to end, so the log is complete when it is read. Each run
    // truncates it, so the text belongs to this run alone, and the folder must already exist.
    const int raw = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // The result of system is a wait status, and WEXITSTATUS has a meaning only when WIFEXITED
    // holds.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

// The number after label in output; fails the test when there is none.
double reported(const std::string& output, const std::string& label) {
    const std::size_t at = output.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << label << "' in: " << output;
        // The test has failed already; the huge value also makes an upper bound checked on it
        // fail, without stopping the test.
        return 1e300;
    }
    // stod skips leading spaces and stops at the first character that is not part of the number,
    // so a unit may follow. Only the first occurrence of the label counts, and stod throws if no
    // number comes after it.
    return std::stod(output.substr(at + label.size()));
}

// A missing or unreadable picture makes readImage throw, which ends the test.
void expectPicture(const std::string& path, std::size_t w, std::size_t h, std::size_t channels) {
    SCOPED_TRACE(path);
    const Image image = readImage(path);
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(image.channels, channels);
}

TEST(Segment, RecoversTheSyntheticRegions) {
    const std::string dir = scratchFolder();
    // With --synthetic the program makes its own input and writes the input, seeds, mask and
    // overlay into the given folder. The size is width x height.
    const ProgramRun r = run(KOVARN_SEGMENT, "--synthetic " + dir + " --size 64x48 --seed 3", dir);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_LE(reported(r.output, "wrong pixels: "), 1.0);
    // Progress: one plain line per round when standard error is not a terminal.
    EXPECT_NE(r.output.find("round 1/5: cut "), std::string::npos) << r.output;
    const ProgramRun quiet = run(KOVARN_SEGMENT,
                                 "--synthetic " + dir + " --size 64x48 --seed 3 -q --rounds 2 " +
                                     "--components 3 --lambda auto",
                                 dir);
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    // -q silences the progress lines, but the closing report with the wrong pixels must still
    // appear.
    EXPECT_EQ(quiet.output.find("round"), std::string::npos) << quiet.output;
    EXPECT_LE(reported(quiet.output, "wrong pixels: "), 1.0);
    expectPicture(dir + "/segment-input.png", 64, 48, 3);
    expectPicture(dir + "/segment-mask.png", 64, 48, 1);
    expectPicture(dir + "/segment-overlay.png", 64, 48, 3);

    // The same through the file interface.
    const ProgramRun files = run(KOVARN_SEGMENT,
                                 dir + "/segment-input.png " + dir + "/segment-seeds.png " + dir +
                                     "/mask.png --overlay " + dir + "/overlay.png",
                                 dir);
    ASSERT_EQ(files.status, 0) << files.output;
    // Both synthetic runs write into the same folder, so the mask compared here is the quiet
    // run's, made with 2 rounds and 3 components. The run on files uses the defaults and must
    // reach the same pixels.
    EXPECT_EQ(readImage(dir + "/mask.png").pixels, readImage(dir + "/segment-mask.png").pixels);
}

// Each program's refusals: usage errors exit with 1, file errors with 2 naming the file.
TEST(Programs, RefuseBadArgumentsAndFiles) {
    const std::string dir = scratchFolder();
    // The two pictures differ by one column, which is what the cases about mismatched sizes rely
    // on.
    const Image small(8, 6, 1, 100);
    const Image other(9, 6, 1, 100);
    kovarn_examples::writeImage(dir + "/a.png", small);
    kovarn_examples::writeImage(dir + "/b.png", other);
    { std::ofstream(dir + "/bad.png") << "not a picture"; }
    // message need only occur somewhere in the combined output. Status 0 is for help, 1 for usage,
    // 2 for files and 3 for too little memory.
    struct Case {
        const char* program;
        std::string arguments;
        int status;
        std::string message;
    };
    // Limits are tried just outside their range, such as 0 and 17 for 1 to 16. All cases with
    // three paths name the same o.png, which is looked for once at the end.
    std::vector<Case> cases = {
        {KOVARN_SEGMENT, "--help", 0, "usage: kovarn-segment"},
        {KOVARN_SEGMENT, "--frobnicate", 1, "unknown option --frobnicate"},
        {KOVARN_SEGMENT, "--size 3", 1, "--size"},
        {KOVARN_SEGMENT, "--lambda strong", 1, "--lambda: not a number: 'strong'"},
        {KOVARN_SEGMENT, "--components 0", 1, "--components: from 1 to 16"},
        {KOVARN_SEGMENT, "--components 17", 1, "--components"},
        {KOVARN_SEGMENT, "--rounds 0", 1, "--rounds: must be at least 1"},
        {KOVARN_SEGMENT, "only-one.png", 1, "expected IN.png SEEDS.png OUT.png"},
        {KOVARN_SEGMENT, dir + "/missing.png " + dir + "/a.png " + dir + "/o.png", 2,
         dir + "/missing.png: cannot open the file"},
        {KOVARN_SEGMENT, dir + "/bad.png " + dir + "/a.png " + dir + "/o.png", 2,
         dir + "/bad.png: not a PNG"},
        {KOVARN_SEGMENT, dir + "/a.png " + dir + "/b.png " + dir + "/o.png", 2,
         dir + "/b.png: the seeds are 9 x 6"},
    };
#ifdef KOVARN_STEREO
    cases.push_back({KOVARN_STEREO, "--help", 0, "usage: kovarn-stereo"});
    // --disparities is required for picture files only; the synthetic cases below leave it out and
    // get as far as other checks.
    cases.push_back({KOVARN_STEREO, dir + "/a.png " + dir + "/a.png " + dir + "/o.png", 1,
                     "--disparities is required"});
    cases.push_back({KOVARN_STEREO, "--synthetic " + dir + " --algorithm fastest", 1,
                     "--algorithm: unknown method 'fastest'"});
    cases.push_back({KOVARN_STEREO, "--synthetic " + dir + " --data sharp", 1,
                     "--data: intensity, colour or census, not 'sharp'"});
    cases.push_back({KOVARN_STEREO,
                     dir + "/a.png " + dir + "/b.png " + dir + "/o.png --disparities 4", 2,
                     dir + "/b.png: the right picture is 9 x 6, the left one 8 x 6"});
    // KOVARN_DENOISE is used under the stereo guard, so a build that defines KOVARN_STEREO has to
    // define it too.
    cases.push_back({KOVARN_DENOISE, "--help", 0, "usage: kovarn-denoise"});
    cases.push_back({KOVARN_DENOISE, "--labels 3", 1, "--labels: 256 or 2"});
    cases.push_back(
        {KOVARN_DENOISE, dir + "/bad.png " + dir + "/o.png", 2, dir + "/bad.png: not a PNG"});
    // A disparity scale whose products wrap past 255.
    cases.push_back({KOVARN_STEREO, "--synthetic " + dir + " --size 8x8 --scale 20", 1,
                     "--scale: 20 x 15 (the largest disparity) exceeds 255"});
    // Four disparities run from 0 to 3, and 86 x 3 is 258; a scale of 85 would give exactly 255
    // and pass.
    cases.push_back({KOVARN_STEREO,
                     dir + "/a.png " + dir + "/a.png " + dir + "/o.png --disparities 4 --scale 86",
                     1, "--scale: 86 x 3"});
    // Outputs that cannot be written are reported before the solve (which would print its
    // energy).
    cases.push_back({KOVARN_DENOISE, dir + "/a.png " + dir + "/missing/o.png", 2,
                     dir + "/missing/o.png: cannot be written"});
    // The picture path is writable here and only the trace is not, so all outputs must be checked
    // before any of them is kept.
    cases.push_back({KOVARN_DENOISE, dir + "/a.png " + dir + "/o.png --trace " + dir, 2,
                     dir + ": cannot be written (it is a folder)"});
    cases.push_back({KOVARN_STEREO,
                     dir + "/a.png " + dir + "/a.png " + dir + "/o.png --disparities 4 --colour " +
                         dir + "/missing/c.png",
                     2, dir + "/missing/c.png: cannot be written"});
    // Refused from the estimate, before the costs are allocated: 2^24 pixels x 256 labels need
    // tens of GiB, more than the limit given (the machine's own memory would make the outcome
    // depend on the machine); a tiny problem is refused under a limit of 0.
    {
        // The enclosing block closes the stream, so the whole 16 MiB of pixels are on disk before
        // a program reads them.
        std::ofstream big(dir + "/big.pgm", std::ios::binary);
        big << "P5\n4096 4096\n255\n" << std::string(std::size_t(4096) * 4096, '\x40');
    }
    // The limit is in MiB, so 4096 is 4 GiB. The 2^24 x 256 = 2^32 costs would take 8 GiB even at
    // two bytes each.
    cases.push_back({KOVARN_DENOISE, dir + "/big.pgm " + dir + "/o.png --max-memory 4096", 3,
                     "kovarn-denoise: not enough memory: 4096 x 4096 pixels with 256 labels need"});
    cases.push_back(
        {KOVARN_STEREO,
         dir + "/big.pgm " + dir + "/big.pgm " + dir + "/o.png --disparities 256 --max-memory 4096",
         3, "kovarn-stereo: not enough memory: 4096 x 4096 pixels with 256 labels need"});
    cases.push_back({KOVARN_DENOISE, dir + "/a.png " + dir + "/o.png --max-memory 0", 3,
                     "8 x 6 pixels with 256 labels need about"});
    cases.push_back({KOVARN_STEREO, "--synthetic " + dir + " --size 8x8 --max-memory 0", 3,
                     "more than the 0 MiB allowed"});
    // A malformed limit is a usage error with status 1, not a memory refusal with status 3.
    cases.push_back({KOVARN_DENOISE, "--max-memory lots", 1, "--max-memory: not a number"});
#endif
    // Stands outside the guard, so a build with the segmentation program alone still checks an
    // unwritable overlay.
    cases.push_back(
        {KOVARN_SEGMENT,
         dir + "/a.png " + dir + "/a.png " + dir + "/o.png --overlay " + dir + "/missing/v.png", 2,
         dir + "/missing/v.png: cannot be written"});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.arguments);
        const ProgramRun r = run(c.program, c.arguments, dir);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // File errors must surface before the solve, whose output would contain the word energy.
        if (c.status == 2) {
            EXPECT_EQ(r.output.find("energy"), std::string::npos) << r.output;
        }
    }
    // Fails if any refused run left its output behind, including one created only to test whether
    // the path can be written.
    EXPECT_FALSE(std::filesystem::exists(dir + "/o.png"));
}

// An output given as a symbolic link writes the link's target, and a link planted at a name
// beside the output is never followed.
TEST(Programs, OutputsFollowTheirLinksAndNoPlantedOne) {
    const std::string dir = scratchFolder();
    // Produces the 8 x 8 input and seed pictures for the run on files below.
    ASSERT_EQ(run(KOVARN_SEGMENT, "--synthetic " + dir + " --size 8x8", dir).status, 0);
    { std::ofstream(dir + "/victim.txt") << "keep"; }
    // A relative link target is resolved from the link's own folder, so this points to real.png
    // beside it, which does not exist yet.
    std::filesystem::create_symlink("real.png", dir + "/link.png");
    // Names that a writer could pick for a temporary file, next to the link or next to its target.
    // Each leads to victim.txt, so opening one for writing would destroy the word kept there.
    for (const char* planted : {"/link.png.partial", "/real.png.partial", "/real.png.tmp"}) {
        std::filesystem::create_symlink("victim.txt", dir + planted);
    }
    const ProgramRun r =
        run(KOVARN_SEGMENT,
            dir + "/segment-input.png " + dir + "/segment-seeds.png " + dir + "/link.png", dir);
    ASSERT_EQ(r.status, 0) << r.output;
    // Renaming a finished file over link.png would turn the link into a regular file, so the
    // replacement has to happen at the target.
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.png"));
    expectPicture(dir + "/real.png", 8, 8, 1);
    std::ifstream victim(dir + "/victim.txt");
    std::string kept;
    // An emptied victim yields no word, which leaves kept empty and fails the comparison.
    victim >> kept;
    EXPECT_EQ(kept, "keep");
}

// The smallest synthetic inputs: seeds of both kinds, and a stereo pair whose pixels may all be
// occluded.
TEST(Programs, SmallestSyntheticInputs) {
    const std::string dir = scratchFolder();
    const ProgramRun segment = run(KOVARN_SEGMENT, "--synthetic " + dir + " --size 2x2", dir);
    EXPECT_EQ(segment.status, 0) << segment.output;
    // The bound is loose because four pixels say nothing about quality. It still fails when the
    // label is absent or the value is not a number, since a comparison with NaN is false.
    EXPECT_LE(reported(segment.output, "wrong pixels: "), 100.0);
#ifdef KOVARN_STEREO
    for (const char* size : {"2x2", "3x2", "2x3"}) {
        const ProgramRun stereo = run(KOVARN_STEREO, "--synthetic " + dir + " --size " + size, dir);
        EXPECT_EQ(stereo.status, 0) << stereo.output;
        // With every pixel occluded there is nothing to average over, and 0 / 0 would print as
        // nan. The report line must appear all the same.
        EXPECT_EQ(stereo.output.find("nan"), std::string::npos) << stereo.output;
        EXPECT_NE(stereo.output.find("bad pixels: "), std::string::npos) << stereo.output;
    }
#endif
}

#ifdef KOVARN_STEREO
// Rows of a trace: step, seconds, energy, bound.
std::vector<std::vector<std::string>> traceRows(const std::string& path) {
    // A missing file leaves line empty, so the header check fails and no rows are returned.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "step,seconds,energy,bound");
    std::vector<std::vector<std::string>> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string field;
        while (std::getline(s, field, ',')) {
            fields.push_back(field);
        }
        // getline yields nothing after a trailing comma: "3,0.5,12," splits into three fields
        // only, so the empty bound is added by hand to make four.
        if (!line.empty() && line.back() == ',') {
            fields.push_back("");
        }
        rows.push_back(fields);
    }
    return rows;
}

TEST(Stereo, FewBadPixelsOnTheSyntheticPair) {
    for (const char* algorithm : {"trws", "expansion"}) {
        SCOPED_TRACE(algorithm);
        // Each algorithm starts from an empty folder, so the pictures and the trace cannot be left
        // over from the previous one.
        const std::string dir = scratchFolder();
        const ProgramRun r = run(KOVARN_STEREO,
                                 "--synthetic " + dir + " --size 48x32 --disparities 8 --seed 2 " +
                                     "--algorithm " + algorithm + " --trace " + dir + "/trace.csv",
                                 dir);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_LT(reported(r.output, "bad pixels: "), 5.0);
        expectPicture(dir + "/stereo-left.png", 48, 32, 1);
        expectPicture(dir + "/stereo-disparity.png", 48, 32, 1);
        expectPicture(dir + "/stereo-disparity-colour.png", 48, 32, 3);
        const auto rows = traceRows(dir + "/trace.csv");
        ASSERT_FALSE(rows.empty());
        // The output is the best labelling seen: no step's energy lies below the one reported.
        const double written = reported(r.output, std::string(algorithm) + ": energy ");
        for (const auto& row : rows) {
            // The small relative slack absorbs the rounding of the printed energies.
            EXPECT_LE(written, std::stod(row[2]) * (1 + 1e-8)) << "step " << row[0];
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            ASSERT_EQ(rows[k].size(), 4u);
            // Steps count from 1 without gaps, so row 0 must hold step 1.
            EXPECT_EQ(std::stoul(rows[k][0]), k + 1);
            // Only TRW-S reports a bound, never above its energy.
            EXPECT_EQ(rows[k][3].empty(), std::string(algorithm) != "trws");
            if (!rows[k][3].empty()) {
                // The bound is a lower bound on the energy and may touch it at the optimum, hence
                // the slack of 1e-6 for rounding.
                EXPECT_LE(std::stod(rows[k][3]), std::stod(rows[k][2]) + 1e-6);
            }
        }
    }
}

// The file's bytes, to compare outputs.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(Programs, EveryThreadCountWritesTheSamePictures) {
    const struct {
        const char* program;
        std::string arguments;
        const char* output;
    } cases[] = {
        {KOVARN_STEREO, "--size 96x64 --disparities 16 --iterations 5", "stereo-disparity.png"},
        {KOVARN_SEGMENT, "--size 160x120", "segment-mask.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> outputs;
        for (const char* threads : {"1", "4"}) {
            // scratchFolder empties the parent folder on every pass, so the files of the
            // one-thread run are gone once the four-thread run begins.
            const std::string dir = scratchFolder() + "/" + threads;
            std::filesystem::create_directories(dir);
            const ProgramRun r =
                run(c.program, "--synthetic " + dir + " " + c.arguments + " -q -j " + threads, dir);
            ASSERT_EQ(r.status, 0) << r.output;
            // Keeps the bytes in memory, because the next pass deletes the file.
            outputs.push_back(contents(dir + "/" + c.output));
        }
        // Two unreadable files would both give an empty string and compare equal, so the first
        // must have content.
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_EQ(outputs[0], outputs[1]);
    }
}

TEST(Denoise, LowersTheErrorAgainstTheTruth) {
    for (const char* labels : {"256", "2"}) {
        SCOPED_TRACE(labels);
        const std::string dir = scratchFolder();
        const ProgramRun r = run(
            KOVARN_DENOISE,
            "--synthetic " + dir + " --size 32x24 --seed 4 --iterations 5 --labels " + labels, dir);
        ASSERT_EQ(r.status, 0) << r.output;
        // Both numbers come from the same report line or later text, found by label. The bound is
        // relative, so it does not depend on how strong the synthetic noise is.
        const double noisy = reported(r.output, "rms error: noisy ");
        const double restored = reported(r.output, "restored ");
        EXPECT_LT(restored, 0.6 * noisy);
        expectPicture(dir + "/denoise-restored.png", 32, 24, 1);
    }
}

// A colour picture of two flat halves (orange left, teal right) with noise on every channel.
void writeNoisyColour(const std::string& dir, Image& clean) {
    // clean is returned through the reference as well as written to disk, so the caller can
    // measure errors against it directly.
    clean = Image(24, 16, 3);
    Image noisy = clean;
    std::mt19937 random(5);
    // The standard fixes the numbers of std::mt19937 but not how normal_distribution uses them, so
    // the noise can vary between standard libraries. Tests should compare errors, not exact noisy
    // pixels.
    std::normal_distribution<double> noise(0.0, 25.0);
    const int halves[2][3] = {{220, 120, 40}, {30, 140, 150}};
    for (std::size_t y = 0; y < 16; ++y) {
        for (std::size_t x = 0; x < 24; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                // The comparison serves as the index: 0 for columns 0 to 11, 1 for columns 12 to
                // 23.
                const int v = halves[x >= 12][c];
                clean.at(x, y, c) = std::uint8_t(v);
                // Clamping has to precede the conversion, since converting a double outside 0 to
                // 255 to std::uint8_t is undefined; 220 plus noise of 50 would be 270.
                noisy.at(x, y, c) = std::uint8_t(std::clamp(v + noise(random), 0.0, 255.0));
            }
        }
    }
    kovarn_examples::writeImage(dir + "/clean.png", clean);
    kovarn_examples::writeImage(dir + "/noisy.png", noisy);
}

TEST(Denoise, RestoresColourChannelByChannel) {
    const std::string dir = scratchFolder();
    Image clean;
    writeNoisyColour(dir, clean);
    const ProgramRun r =
        run(KOVARN_DENOISE, dir + "/noisy.png " + dir + "/out.png --iterations 4", dir);
    ASSERT_EQ(r.status, 0) << r.output;
    const Image out = readImage(dir + "/out.png");
    ASSERT_EQ(out.channels, 3u);
    EXPECT_LT(kovarn_examples::rmsError(out, clean),
              0.3 * kovarn_examples::rmsError(readImage(dir + "/noisy.png"), clean));
    // Progress names the channel and the step, one plain line per step off a terminal.
    for (const char* line : {"R channel: trws step 1  value ", "B channel: trws step 4  value "}) {
        EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
    }
    const ProgramRun quiet =
        run(KOVARN_DENOISE, dir + "/noisy.png " + dir + "/out.png --iterations 2 -q", dir);
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    // For picture files there is no truth to report against, so -q leaves the output entirely
    // empty.
    EXPECT_EQ(quiet.output, "");
}

// Binarising cuts between the picture's own two levels: two dark greys (30 and 90), both below
// mid-grey, still come out black and white, and a colour picture is binarised on its luminance.
TEST(Denoise, BinarisesBetweenThePicturesLevels) {
    const std::string dir = scratchFolder();
    Image dark(20, 10, 1);
    for (std::size_t y = 0; y < 10; ++y) {
        for (std::size_t x = 0; x < 20; ++x) {
            dark.at(x, y) = x < 10 ? 30 : 90;
        }
    }
    // The speck has the bright level but sits in the dark half, at index 4 x 20 + 3 = 83, where
    // black is expected below.
    dark.at(3, 4) = 90; // a speck the smoothness removes
    kovarn_examples::writeImage(dir + "/dark.png", dark);
    Image clean;
    writeNoisyColour(dir, clean);
    for (const char* name : {"dark", "noisy"}) {
        SCOPED_TRACE(name);
        const std::string in = dir + "/" + name + ".png";
        const ProgramRun r = run(KOVARN_DENOISE, in + " " + dir + "/out.png --labels 2", dir);
        ASSERT_EQ(r.status, 0) << r.output;
        // Compares two truths: the note must appear for the colour picture and must not appear for
        // the grey one.
        EXPECT_EQ(r.output.find("binarising the luminance of a colour picture") !=
                      std::string::npos,
                  std::string(name) == "noisy")
            << r.output;
        const Image out = readImage(dir + "/out.png");
        ASSERT_EQ(out.channels, 1u);
        const std::size_t w = out.width;
        // In the dark picture the left half must be black, in the colour one white: with the usual
        // luma weights orange is about 141 and teal about 108. Every pixel is checked, so a single
        // remaining speck fails the test.
        for (std::size_t p = 0; p < out.pixels.size(); ++p) {
            // The bright (right) half is white: orange is brighter than teal.
            ASSERT_EQ(out.pixels[p], (p % w < w / 2) == (std::string(name) == "dark") ? 0 : 255)
                << p;
        }
    }
}
#endif

} // namespace

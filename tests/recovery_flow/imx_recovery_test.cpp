// The i.MX side of recovery that needs no USB: the recovery loader's blocks through the SDP
// emulator on a pseudo-terminal and the jump to the loader's entry address, a loader file
// that cannot be sent, and the identification refused for a named file without a serial
// number. The whole i.MX recovery runs in the test virtual machine.
#include <gtest/gtest.h>

#include "BirdFile.h"
#include "RecordingDisplay.h"
#include "Updater.h"
#include "UpdaterInternal.h"
#include "boot_rom.h"
#include "program.h"
#include "store_fixture.h"

namespace {

using bootrom::Emulator;

const std::string V = "Updater (Version: 2.12.4 May 26 2026)\n";

std::vector<uint8_t> Image(const std::string& bird, size_t block) {
    BirdFile file(bird);
    const BirdBlock b = file.FindBlocks(BirdFile::BLOCK_LOADER).at(block);
    return std::vector<uint8_t>(b.Image(), b.Image() + b.ImageLength());
}

// The loader blocks land in the chip's memory in file order; the jump goes to the entry
// block's address, or to 0x20000400 when the file has none that holds an address.
TEST(RecoveryLoader, BlocksThenTheJumpToTheEntryAddress) {
    struct {
        const char* name;
        const char* entry;
        const char* jump;
    } cases[] = {
        {"entry block", "entry 0x20001000\n", "jump 0x20001000"},
        {"no entry block", "", "jump 0x20000400"},
        {"entry block without an address", "block 5 hex=0102\n", "jump 0x20000400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        PackBird(dir / "loader.bird",
                 std::string("loader 0x20000000 random=3000:1\nloader 0x20000BB8 random=1000:2\n") + c.entry);
        Emulator chip("sdp");
        ASSERT_TRUE(chip.ready());
        RecordingDisplay display;
        EXPECT_EQ(_transfer_recovery_loader(display, BirdFile(dir / "loader.bird"), chip.port()), aErrNone);
        EXPECT_TRUE(chip.waitLog(c.jump));
        std::vector<uint8_t> expected = Image(dir / "loader.bird", 0);
        const std::vector<uint8_t> second = Image(dir / "loader.bird", 1);
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_TRUE(chip.stopAndDump() == expected) << "the memory differs from the loader blocks";
        EXPECT_TRUE(display.errors.empty());
    }
}

// A loader file that cannot be sent whole (a block too short for its load address, a block
// length that lies, no loader block at all) is refused before anything reaches the chip; a
// boot loader that cannot be opened, or that takes no block, ends the transfer.
TEST(RecoveryLoader, FilesAndPortsThatCannotBeUsed) {
    ScratchDir dir;
    const char* const loader = "loader 0x20000000 random=100:1\n";
    struct {
        const char* name;
        std::string manifest;
        std::string refusal;
    } files[] = {
        {"short block", std::string(loader) + "block 0 hex=200004\n",
         "block 2 (loader): 3 bytes, shorter than its 4-byte address"},
        {"block length that lies", "loader 0x20000000 random=100:1 length=300\n",
         "block 1 (loader): 300 bytes, only 108 follow"},
        {"no loader block", "entry 0x20000400\n", "no loader block"},
    };
    Emulator chip("sdp");
    ASSERT_TRUE(chip.ready());
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir / "refused.bird";
        PackBird(path, f.manifest);
        RecordingDisplay display;
        EXPECT_EQ(_transfer_recovery_loader(display, BirdFile(path), chip.port()), aErrParam);
        EXPECT_EQ(display.errors, std::vector<std::string>{"Recovery loader " + path + ": " + f.refusal});
    }
    PackBird(dir / "good.bird", loader);
    RecordingDisplay display;
    Emulator silent("sdp", {"silent = on"});
    ASSERT_TRUE(silent.ready());
    EXPECT_EQ(_transfer_recovery_loader(display, BirdFile(dir / "good.bird"), silent.port()), aErrConnection);
    EXPECT_EQ(_transfer_recovery_loader(display, BirdFile(dir / "good.bird"), dir / "no-such-tty"), aErrNotReady);
    chip.stop();
    EXPECT_TRUE(chip.logLines("write-file").empty()) << chip.log();
    EXPECT_TRUE(chip.logLines("jump").empty()) << chip.log();
}

// -N always looks for the placeholder serial number, and a named file is a device's own
// build: the identification stops before the chip is touched. Recovery without -d alike.
TEST(RecoveryLoader, NamedFileNeedsASerialNumber) {
    ScratchDir dir;
    PackBird(dir / "loader.bird", "loader 0x20000000 random=100:1\n");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"-N"}, std::vector<std::string>{"-U", "-t", "RECOVER"}}) {
        Emulator chip("sdp");
        ASSERT_TRUE(chip.ready());
        std::vector<std::string> args = {MV_BINARY_DIR "/Updater",   "-i", dir.path,    "-u",
                                         "http://127.0.0.1:1/cgi/u", "-s", chip.port(), "-f",
                                         dir / "loader.bird"};
        args.insert(args.begin() + 1, command.begin(), command.end());
        ProgramRun run = RunProgram(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, V);
        const std::string last = command.size() == 1 ? "Got no response from chip" : "Could not get Device Identifier";
        EXPECT_EQ(run.err,
                  "Add serial number or remove the bird filename to use a default recovery image.\n" + last + "\n");
        chip.stop();
        EXPECT_TRUE(chip.logLines("write-file").empty());
    }
}

}  // namespace

// The upgrade entity against the virtual module, over TCP and over its serial line: pieces,
// sums and block sizes, each fault switch ending in its error, the byte-array path, the loader
// start across a reconnection, the reboot, and a whole update after which the module runs the
// new build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../model/sim_spec.h"
#include "../store/store_fixture.h"
#include "../support/direct_links.h"
#include "BirdFile.h"
#include "Entity.h"
#include "Module.h"
#include "UpdaterEntity.h"
#include "upgrade_helpers.h"

namespace {

constexpr uint32_t kSerial = 0x4D560031;
constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kNewVersion = 0x2F021001;  // 2.16.1
constexpr uint32_t kNewBuild = 1234;

enum class Transport { Tcp, Pty };

std::string transportName(const testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Tcp ? "Tcp" : "Pty";
}

Bytes firmwareBlock(uint32_t serialWord) { return bootableBlock(kFlash, serialWord, kNewVersion, kNewBuild, 17, 1028); }

UpdaterEntity::Waits shortWaits() {
    UpdaterEntity::Waits waits;
    waits.reconnectDelayMs = 100;
    waits.rebootPassMs = 50;
    waits.rebootPasses = 40;  // 2 s: a module that reboots drops its link at once
    return waits;
}

class UpgradeOnSim : public ::testing::TestWithParam<Transport> {
protected:
    // A virtual module of this transport, away for 300 ms when it restarts, and a module
    // connected to it as the application connects.
    void start(const std::string& extra, const std::string& network = "") {
        module.reset();
        sim.reset();
        std::string config =
            "[module m]\nserial = 4D560031\nmodel = 17\nversion = 2.15.3\nbuild = 1001\n"
            "heartbeat = 0\nloader_start_ms = 300\nboot_ms = 300\n" +
            std::string(GetParam() == Transport::Tcp ? "tcp = 0\n" : "pty = on\n") + extra + "\n" + network;
        sim = std::make_unique<SimProcess>(config);
        ASSERT_TRUE(sim->ready());
        module = std::make_unique<Module>(2, uint8_t(0));
        ASSERT_EQ(module->setConfig(DirectLinks()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(spec()), aErrNone);
        entity = fresh(false);
    }
    linkSpec spec() const {
        if (GetParam() == Transport::Tcp) return tcpSpec(*sim, kSerial);
        linkSpec s{};
        s.type = SERIAL;
        s.serialNumber = kSerial;
        s.baudRate = 115200;
        std::string path = sim->ptyPath(kSerial);
        std::strncpy(s.portName, path.c_str(), sizeof s.portName - 1);
        return s;
    }
    std::unique_ptr<UpdaterEntity> fresh(bool indirect, Module* target = nullptr) {
        auto e = std::make_unique<UpdaterEntity>();
        e->init(target ? target : module.get(), 0, true, indirect);
        e->SetWaits(shortWaits());
        return e;
    }
    // The module back after it went away: a new connection within a bounded time.
    bool reconnected() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            module->disconnect();
            if (module->reconnect() == aErrNone) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    uint32_t systemWord(uint8_t option) {
        SystemClass system;
        system.init(module.get(), 0);
        uint32_t value = 0;
        EXPECT_EQ(system.getUEI32(option, &value), aErrNone);
        return value;
    }
    // Packets the module received whose data start with these bytes (hexadecimal, as logged).
    size_t received(const std::string& data) {
        size_t n = 0;
        for (const std::string& line : sim->logLines("RX ")) {
            // RX <link> <serial> <address> <length> <data...>
            size_t at = 0;
            for (int word = 0; word < 5 && at != std::string::npos; ++word) at = line.find(' ', at + 1);
            n += at != std::string::npos && line.compare(at + 1, data.size(), data) == 0;
        }
        return n;
    }

    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Module> module;  // after the module program: it disconnects first
    std::unique_ptr<UpdaterEntity> entity;
    UpgradeDisplay display;
};

// A 60-byte piece goes as 26, 26 and 8 bytes and its sum matches the module's; the prepare
// reply sets the block size, and a 1028-byte block is written in pieces of it.
TEST_P(UpgradeOnSim, PiecesSumsAndBlockSizes) {
    struct Case {
        uint16_t blockSize;
        std::vector<const char*> writes;
    } cases[] = {
        {512, {"flash-write 08000000 512", "flash-write 08000200 512"}},
        {300,
         {"flash-write 08000000 300", "flash-write 0800012C 300", "flash-write 08000258 300",
          "flash-write 08000384 124"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        start("stage = loader\nblock_size = " + std::to_string(c.blockSize));
        const Bytes firmware = firmwareBlock(kSerial);
        uint16_t blockSize = 0;
        ASSERT_EQ(entity->TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize), aErrNone);
        EXPECT_EQ(blockSize, c.blockSize);
        uint32_t blocks = 0;
        EXPECT_EQ(entity->_block_transfer(firmware.data() + 4, 60, &blocks), aErrNone);
        EXPECT_EQ(blocks, 3u);
        ASSERT_TRUE(sim->waitLog("5F 07 00", 2)) << "the prepare and the sum answered";
        EXPECT_EQ(sim->countLog("4D560031 02 1C 5F 01 "), 2u) << "26 bytes";
        EXPECT_EQ(sim->countLog("4D560031 02 0A 5F 01 "), 1u) << "8 bytes";
        EXPECT_EQ(received("5F 04"), 1u) << "one sum request";

        ASSERT_EQ(entity->TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize), aErrNone);
        EXPECT_EQ(entity->FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize, display), aErrNone);
        for (const char* write : c.writes) EXPECT_TRUE(sim->waitLog(write, 1, 2000)) << write;
        EXPECT_EQ(sim->countLog("flash-write"), c.writes.size());
    }
}

// Every fault switch ends the step it hits with its error within a bounded time; a fault
// that strikes once lets the next attempt through, one that always strikes does not.
TEST_P(UpgradeOnSim, FaultsEndInTheirErrors) {
    struct Attempt {
        aErr prepare;
        aErr transfer;
    };
    struct Case {
        const char* config;
        bool byteArrays;
        Attempt first, second;
    } cases[] = {
        {"wrong_data_count = 1 at=3", false, {aErrNone, aErrNone}, {aErrNone, aErrNone}},
        {"wrong_data_count = always", false, {aErrNone, aErrPacket}, {aErrNone, aErrPacket}},
        {"drop_data_ack = 1 at=5", false, {aErrNone, aErrPacket}, {aErrNone, aErrNone}},
        {"drop_data_ack = 1", true, {aErrNone, aErrTimeout}, {aErrNone, aErrNone}},
        {"wrong_sum = 1", false, {aErrNone, aErrInvalidOption}, {aErrNone, aErrNone}},
        {"wrong_sum = always", true, {aErrNone, aErrInvalidOption}, {aErrNone, aErrInvalidOption}},
        {"refuse_prepare = 1", false, {aErrInvalidOption, aErrNone}, {aErrNone, aErrNone}},
        {"zero_block_size = always", false, {aErrNone, aErrSize}, {aErrNone, aErrSize}},
        {"refuse_write = 1", false, {aErrNone, aErrInvalidOption}, {aErrNone, aErrNone}},
        {"stall = 1 at=5\nstall_ms = 400", false, {aErrNone, aErrNone}, {aErrNone, aErrNone}},
        {"stall = 1 at=5\nstall_ms = 4000", false, {aErrNone, aErrPacket}, {aErrTimeout, aErrNone}},
    };
    const Bytes firmware = firmwareBlock(kSerial);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        start(std::string("stage = loader\n") + c.config);
        if (c.byteArrays) {
            ASSERT_EQ(entity->CheckUEIDataSupport(), aErrNone);
        }
        for (const Attempt& expected : {c.first, c.second}) {
            uint16_t blockSize = 0;
            aErr prepared = entity->TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize);
            EXPECT_EQ(prepared, expected.prepare);
            if (prepared != aErrNone) continue;
            EXPECT_EQ(entity->FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize, display),
                      expected.transfer);
        }
        std::string fault = std::string("fault ") + c.config;
        fault = fault.substr(0, fault.find(' ', 6));
        for (char& ch : fault)
            if (ch == '_') ch = '-';
        EXPECT_TRUE(sim->waitLog(fault, 1, 2000)) << fault;
    }
}

// With byte arrays a piece is one packet sequence with one acknowledgement (its packets
// numbered 0-127 and again from 0 when it is longer); pooled packets are switched on when the
// module announces them; either way the block is written.
TEST_P(UpgradeOnSim, ByteArraysWithAndWithoutPooledPackets) {
    struct Case {
        uint32_t features;
        uint16_t blockSize;
        size_t length;
        const char* lastWrite;
        size_t packets;
    } cases[] = {
        {0x80000000u, 512, 1028, "flash-write 08000200 512", 2 * 22},
        {0, 512, 1028, "flash-write 08000200 512", 2 * 22},
        {0x80000000u, 4096, 8196, "flash-write 08001000 4096", 2 * 171},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.features << " " << c.blockSize);
        start("stage = loader\nfeatures = " + std::to_string(c.features) +
              "\nblock_size = " + std::to_string(c.blockSize));
        EXPECT_EQ(entity->CheckUEIDataSupport(), aErrNone);
        EXPECT_TRUE(entity->useUEIData);
        EXPECT_EQ(entity->CheckPooledPacketsSupport(), aErrNone);
        const Bytes firmware = bootableBlock(kFlash, kSerial, kNewVersion, kNewBuild, 17, c.length);
        uint16_t blockSize = 0;
        ASSERT_EQ(entity->TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize), aErrNone);
        EXPECT_EQ(entity->FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize, display), aErrNone);
        ASSERT_TRUE(sim->waitLog(c.lastWrite, 1, 2000));
        EXPECT_EQ(received("5F 8A 20"), c.packets);
        EXPECT_EQ(received("5F 01"), 0u);
        EXPECT_EQ(sim->countLog("TX L1 4D560031 02 03 5F CA 00"), 2u) << "one acknowledgement a piece";
    }
}

// The loader and firmware phases as the update flow drives them, from a BIRD file packed by
// tools/birdtool.py; then the module is reached again and asked what it runs.
TEST_P(UpgradeOnSim, WholeUpdateEndsWithTheModuleRunningTheNewBuild) {
    struct Case {
        const char* what;
        bool writeSerial;
        bool byteArrays;
        uint32_t version, build;
        const char* boot;
    } cases[] = {
        {"generic build given its serial number", true, false, kNewVersion, kNewBuild, "boot 2.16.1 build 1234"},
        {"the same in byte arrays", true, true, kNewVersion, kNewBuild, "boot 2.16.1 build 1234"},
        {"serial number never written in", false, false, 0x2F020F03, 1001,
         "boot-refused serial number FFFFFFFF, not 4D560031"},
    };
    ScratchDir dir;
    PackBird(dir / "1234.bird",
             "loader 0x20000000 random=300:1\n"
             "firmware 0x08000000 image-header=2.16.1,1234,17,0x08000014 le32=0xFFFFFFFF random=2000:2\n"
             "serial-locations 0x08000014 0\n"
             "description build=1234 version=2.16.1 serial=00000000 model=MVX\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start("");
        BirdFile file(dir / "1234.bird");
        if (c.writeSerial) {
            ASSERT_TRUE(file.ReplaceSerialNumber(kSerial));
        }
        LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);

        entity->LoaderInit();
        for (const BirdBlock& b : file.FindBlocks(0)) {
            uint16_t blockSize = 0;
            ASSERT_EQ(entity->TransferPrepare(b.data, b.length, b.flags, &blockSize), aErrNone);
            ASSERT_EQ(entity->LoaderTransfer(b.data, b.length), aErrNone);
        }
        ASSERT_EQ(entity->LoaderStart(), aErrNone) << log.Text();
        EXPECT_TRUE(sim->waitLog("loader-start"));
        ASSERT_TRUE(module->isConnected());

        entity = fresh(false);
        if (c.byteArrays) {
            ASSERT_EQ(entity->CheckUEIDataSupport(), aErrNone);
        }
        for (const BirdBlock& b : file.FindBlocks(1)) {
            uint16_t blockSize = 0;
            ASSERT_EQ(entity->TransferPrepare(b.data, b.length, b.flags, &blockSize), aErrNone);
            ASSERT_EQ(entity->FirmwareTransfer(b.data, b.length, blockSize, display), aErrNone);
        }
        EXPECT_EQ(entity->LoaderReboot(display), aErrNone);
        EXPECT_TRUE(sim->waitLog(c.boot));
        ASSERT_TRUE(reconnected());
        EXPECT_EQ(systemWord(7), c.version);
        EXPECT_EQ(systemWord(43), c.build);
    }
}

// The reboot ends when the link drops; for a module that keeps its link, when it answers as the
// firmware it booted; through a link module after one pass, the module behind it running its
// new build.
TEST_P(UpgradeOnSim, RebootWaitsForTheLinkToDrop) {
    struct Case {
        const char* what;
        const char* config;
        bool behindRouter;
        aErr expected;
        size_t passes;  // 0: any number
    } cases[] = {
        {"link drops", "", false, aErrNone, 0},
        {"link never drops", "reboot_keeps_link = on", false, aErrNone, 0},
        {"through a link module", "", true, aErrNone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes firmware = firmwareBlock(c.behindRouter ? kSerial + 1 : kSerial);
        start(std::string("stage = loader\n") + c.config,
              c.behindRouter
                  ? "[module behind]\nserial = 4D560032\naddress = 6\nmodel = 17\nstage = loader\nrouter = m\n"
                  : "");
        std::unique_ptr<Module> device;
        Module* target = module.get();
        if (c.behindRouter) {
            device = std::make_unique<Module>(6, false, uint8_t(0));
            ASSERT_EQ(device->connectThroughLinkModule(module.get()), aErrNone);
            target = device.get();
        }
        entity = fresh(c.behindRouter, target);
        uint16_t blockSize = 0;
        ASSERT_EQ(entity->TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize), aErrNone);
        ASSERT_EQ(entity->FirmwareTransfer(firmware.data(), uint32_t(firmware.size()), blockSize, display), aErrNone);
        display.spinner.clear();
        EXPECT_EQ(entity->LoaderReboot(display), c.expected);
        if (c.passes) {
            EXPECT_EQ(display.spinner.size(), c.passes + 1);
        }
        if (c.behindRouter) {
            SystemClass system;
            system.init(target, 0);
            uint32_t build = 0;
            EXPECT_EQ(system.getBuild(&build), aErrNone);
            EXPECT_EQ(build, kNewBuild);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, UpgradeOnSim, ::testing::Values(Transport::Tcp, Transport::Pty), transportName);

class UpgradeOnSimTcp : public UpgradeOnSim {};

// A firmware that has taken no loader refuses to start one: the start ends with its error.
TEST_P(UpgradeOnSim, LoaderStartRefusedWithNothingLoaded) {
    start("");
    ASSERT_EQ(entity->LoaderInit(), aErrNone);
    EXPECT_EQ(entity->LoaderStart(), aErrMode);
    EXPECT_TRUE(sim->waitLog("loader-start-refused nothing loaded"));
    EXPECT_TRUE(module->isConnected());
}

// The loader takes longer to come back than the first attempts wait: the reconnection gets
// there on a later attempt, and the loader's word that it runs answers the start. Over a
// serial line an attempt's own synchronisation outlasts the loader's start, so only TCP shows it.
TEST_P(UpgradeOnSimTcp, LoaderStartAcrossAReconnect) {
    start("loader_start_ms = 2000");
    entity->SetWaits(UpdaterEntity::Waits());  // attempts 500 ms apart: the first two are refused
    LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);
    const Bytes loader = block(0x20000000, pattern(100));
    uint16_t blockSize = 0;
    ASSERT_EQ(entity->TransferPrepare(loader.data(), uint32_t(loader.size()), 0, &blockSize), aErrNone);
    ASSERT_EQ(entity->LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    EXPECT_EQ(entity->LoaderStart(), aErrNone);
    std::string text = log.Text();
    EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 2 of 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos) << text;
    EXPECT_TRUE(module->isConnected());
}

// A loader that never comes back: five reconnection attempts and five under the placeholder
// serial number, then the start times out; the module is left disconnected.
TEST_P(UpgradeOnSimTcp, LoaderStartWhenTheModuleNeverReturns) {
    start("loader_never_returns = on");
    const Bytes loader = block(0x20000000, pattern(10));
    uint16_t blockSize = 0;
    ASSERT_EQ(entity->TransferPrepare(loader.data(), uint32_t(loader.size()), 0, &blockSize), aErrNone);
    ASSERT_EQ(entity->LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);

    LogCapture log(DEBUG_Network);
    EXPECT_EQ(entity->LoaderStart(), aErrTimeout);
    std::string text = log.Text();
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("NETWORK: Attempting to reconnect. Attempt: "), 5u) << text;
    EXPECT_EQ(count("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: "), 5u) << text;
    EXPECT_EQ(count("NETWORK: Couldn't reconnect to device delaying: 100 ms\n"), 10u) << text;
    EXPECT_FALSE(module->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Transports, UpgradeOnSimTcp, ::testing::Values(Transport::Tcp), transportName);

}  // namespace

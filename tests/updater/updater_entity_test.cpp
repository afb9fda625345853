// The upgrade entity against a scripted module on a loopback TCP link: the packets of each
// step byte for byte, pieces and byte sums, the module's replies and their errors, the
// UEI path, starting the loader across a reconnection, and the wait at reboot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../model/fake_module.h"
#include "../support/birdtool.h"
#include "../support/scratch_dir.h"
#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterInternal.h"
#include "aScopedSetting.h"
#include "upgrade_helpers.h"

namespace {

constexpr uint8_t kAddress = 2;

Bytes bigEndian(uint32_t word) { return {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)}; }

bool startsWith(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Takes the diagnostic log for the test's lifetime, with the given packages on.
class LogCapture {
public:
    explicit LogCapture(uint32_t packages) : mask(Log::package_bitmask, packages) {}
    std::string text() {
        std::fflush(memory.stream);
        return std::string(memory.buffer, memory.size);
    }
    void clear() {
        std::fflush(memory.stream);
        std::rewind(memory.stream);
        std::fflush(memory.stream);
    }

private:
    // Outlives the settings, so that the log never holds a closed stream.
    struct Memory {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        ~Memory() {
            std::fclose(stream);
            std::free(buffer);
        }
    } memory;
    ScopedSetting<FILE*> output{Log::fh, memory.stream};
    ScopedSetting<uint32_t> mask;
};

// The module's side of the upgrade command, as a loader that works: it keeps the bytes of
// the current piece, answers counts, sums and writes, and appends written pieces to its
// flash. A test can take over the answer to requests that start with given bytes.
class ScriptedLoader {
public:
    using Action = std::function<void(FakeModule&)>;

    static Action reply(Bytes data) {
        return [data](FakeModule& fake) { fake.send(kAddress, data); };
    }
    static Action silence() {
        return [](FakeModule&) {};
    }
    static Action dropAndRefuse() {
        return [](FakeModule& fake) { fake.dropConnection(true); };
    }
    // The connection goes, reset or closed in order; the module takes the next one.
    static Action drop(bool orderly) {
        return [orderly](FakeModule& fake) { fake.dropConnection(false, orderly); };
    }

    void attach(FakeModule& fake) {
        fake.setHandler([this](const WirePacket& packet, FakeModule& f) { handle(packet.data, f); });
    }
    // The next times requests starting with prefix get action instead (-1: all of them).
    void override(Bytes prefix, Action action, int times = 1) {
        std::lock_guard<std::mutex> lock(mutex);
        overrides.push_back({std::move(prefix), std::move(action), times});
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        overrides.clear();
        piece.clear();
        flash.clear();
        ueiSequence = 0;
    }
    Bytes written() {
        std::lock_guard<std::mutex> lock(mutex);
        return flash;
    }

    std::atomic<uint16_t> blockSize{512};
    std::atomic<uint8_t> ueiAnswer{0};  // the answer to "is option 10 settable"
    std::atomic<uint32_t> features{0};  // protocol features word
    std::atomic<uint8_t> ueiError{0};   // error code of the byte-array acknowledgement, 0 for none

private:
    struct Override {
        Bytes prefix;
        Action action;
        int times;
    };

    void handle(const Bytes& d, FakeModule& fake) {
        Action action;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (Override& o : overrides)
                if (o.times != 0 && startsWith(d, o.prefix)) {
                    if (o.times > 0) --o.times;
                    action = o.action;
                    break;
                }
        }
        if (action) return action(fake);

        std::lock_guard<std::mutex> lock(mutex);
        if (d.size() >= 2 && d[0] == 23) return fake.send(kAddress, d);  // echo test
        if (startsWith(d, {73, 1, 95, 10, 0, 0x80})) return fake.send(kAddress, {73, 1, 95, 10, 0, ueiAnswer});
        if (startsWith(d, {3, 0x40 | 45, 0x20})) {
            Bytes r{3, 45, 0};
            Bytes f = bigEndian(features);
            r.insert(r.end(), f.begin(), f.end());
            return fake.send(kAddress, r);
        }
        if (d.size() < 2 || d[0] != 95) return;
        switch (d[1]) {
            case 0:
                return fake.send(kAddress, {95, 0, 0x00, 0x00, 0x10, 0x00});
            case 1:
                piece.insert(piece.end(), d.begin() + 2, d.end());
                return fake.send(kAddress, {95, 1, uint8_t(d.size() - 2)});
            case 2:
                return fake.send(kAddress, {95, 2, 0});
            case 3: {
                piece.clear();
                uint16_t size = blockSize;
                return fake.send(kAddress, {95, 7, 0, uint8_t(size >> 8), uint8_t(size)});
            }
            case 4: {
                uint32_t sum = 0;
                for (uint8_t b : piece) sum += b;
                Bytes r{95, 7, 0};
                Bytes s = bigEndian(sum);
                r.insert(r.end(), s.begin(), s.end());
                return fake.send(kAddress, r);
            }
            case 5: {
                size_t n = d.size() >= 4 ? size_t(d[2] << 8 | d[3]) : 0;
                if (n == 0 || n > piece.size()) return fake.send(kAddress, {95, 7, 1});
                flash.insert(flash.end(), piece.end() - long(n), piece.end());
                piece.clear();
                return fake.send(kAddress, {95, 7, 0});
            }
            case 6:
                fake.dropConnection(true);  // rebooting: gone for good
                return;
            case 0x8A: {
                // [95, 0x8A, 0x20 | index, bytes..., sequence]; acknowledged after the last.
                uint8_t index = d[2] & 0x1F;
                uint8_t sequence = d.back();
                if ((sequence & 0x7F) != ueiSequence) ueiError = aErrPacket;
                piece.insert(piece.end(), d.begin() + 3, d.end() - 1);
                ueiSequence = (ueiSequence + 1) & 0x7F;
                if (sequence & 0x80) return;
                ueiSequence = 0;
                if (uint8_t error = ueiError) return fake.send(kAddress, {95, 0xCA, uint8_t(0x80 | index), error});
                return fake.send(kAddress, {95, 0xCA, index});
            }
            default:
                return;
        }
    }

    std::mutex mutex;
    std::vector<Override> overrides;
    Bytes piece;
    Bytes flash;
    uint8_t ueiSequence = 0;
};

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override { connect(); }

    // A fresh scripted module and a module connected to it as the application connects.
    void connect(bool indirect = false) {
        entity = std::make_unique<UpdaterEntity>();
        module.reset();
        fake = std::make_unique<FakeModule>(kAddress);
        script.reset();
        script.attach(*fake);
        module = std::make_unique<Module>(kAddress, uint8_t(0));
        TovnetConfig config;
        config.enabled = false;
        config.fallback = false;
        ASSERT_EQ(module->setConfig(config), aErrNone);
        ASSERT_EQ(module->connectFromSpec(fake->specifier()), aErrNone);
        entity->init(module.get(), 0, true, indirect);
        UpdaterEntity::Waits waits;
        waits.reconnectDelayMs = 5;
        waits.rebootPassMs = 10;
        waits.rebootPasses = 4;
        entity->SetWaits(waits);
    }
    std::vector<Bytes> wire() {
        std::vector<Bytes> packets;
        for (const WirePacket& p : fake->received()) packets.push_back(p.data);
        return packets;
    }
    size_t sent(const Bytes& prefix) {
        size_t n = 0;
        for (const Bytes& p : wire()) n += startsWith(p, prefix);
        return n;
    }

    LogCapture log{DEBUG_Network | DEBUG_Network_FIRM};
    ScriptedLoader script;  // outlives the fake whose thread calls it
    std::unique_ptr<FakeModule> fake;
    std::unique_ptr<Module> module;
    std::unique_ptr<UpdaterEntity> entity;
    UpgradeDisplay display;
};

TEST_F(Upgrade, LoaderPhaseOnTheWire) {
    const Bytes data = pattern(60);
    const Bytes loader = block(0x1000, data);
    uint16_t blockSize = 0;
    EXPECT_EQ(entity->LoaderInit(), aErrNone);
    EXPECT_EQ(entity->TransferPrepare(loader.data(), uint32_t(loader.size()), 0x21, &blockSize), aErrNone);
    EXPECT_EQ(blockSize, 512);
    EXPECT_EQ(entity->LoaderTransfer(loader.data(), uint32_t(loader.size())), aErrNone);
    EXPECT_EQ(entity->LoaderStart(), aErrNone);

    auto piece = [&](size_t from, size_t n) {
        Bytes p{95, 1};
        p.insert(p.end(), data.begin() + long(from), data.begin() + long(from + n));
        return p;
    };
    const std::vector<Bytes> expected{
        {95, 0}, {95, 3, 0x21, 0x00, 0x00, 0x10, 0x00}, piece(0, 26), piece(26, 26), piece(52, 8), {95, 4}, {95, 2},
    };
    EXPECT_EQ(wire(), expected);

    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    char validated[96];
    std::snprintf(validated, sizeof validated, "Validate transfer [00] [%08X == %08X][3 blocks]", sum, sum);
    std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: load base = 4096 [00001000]\n"), std::string::npos);
    EXPECT_NE(text.find("NETWORK: Address: 4096\n"), std::string::npos);
    EXPECT_NE(text.find(validated), std::string::npos) << text;
    EXPECT_NE(text.find("NETWORK: Loader validated start\n"), std::string::npos);
}

// One request and the module's answer to it. With only the "always" lines on, the log
// holds exactly the expected one, or nothing.
TEST_F(Upgrade, MalformedAndMissingRepliesGiveTheirErrors) {
    const Bytes data = pattern(30);
    const Bytes firmware = block(0x2000, data);
    using Call = std::function<aErr(UpdaterEntity&)>;
    const Call init = [](UpdaterEntity& e) { return e.LoaderInit(); };
    const Call prepare = [&](UpdaterEntity& e) {
        uint16_t size = 0;
        return e.TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &size);
    };
    const Call transfer = [&](UpdaterEntity& e) {
        uint32_t blocks = 0;
        return e._block_transfer(data.data(), uint32_t(data.size()), &blocks);
    };
    // Nothing transferred sums to 0: a sum reply without its sum must still not validate.
    const Call transferNothing = [&](UpdaterEntity& e) {
        uint32_t blocks = 0;
        return e._block_transfer(data.data(), 0, &blocks);
    };
    const Call write = [](UpdaterEntity& e) { return e.FirmwareWrite(26); };
    using S = ScriptedLoader;
    struct Case {
        const char* name;
        Call call;
        Bytes prefix;
        ScriptedLoader::Action action;
        int times;
        aErr expected;
        const char* always;
        Bytes resent;  // a request whose count on the wire is checked
        size_t sends;
    };
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    char differs[96];
    std::snprintf(differs, sizeof differs, "\nNETWORK: Unable to validate transfer [00] [%08X != 00000001].\n", sum);
    const Bytes firstPiece = [&] {
        Bytes p{95, 1};
        p.insert(p.end(), data.begin(), data.begin() + 26);
        return p;
    }();
    const Case cases[] = {
        {"init reply too short", init, {95, 0}, S::reply({95, 0, 0, 0, 0x10}), 1, aErrPacket, "", {}, 0},
        {"prepare refused", prepare, {95, 3}, S::reply({95, 7, 1, 2, 0}), 1, aErrInvalidOption, "", {}, 0},
        {"prepare without block size", prepare, {95, 3}, S::reply({95, 7, 0}), 1, aErrInvalidOption, "", {}, 0},
        {"prepare unanswered", prepare, {95, 3}, S::silence(), 1, aErrTimeout, "", {}, 0},
        {"short block",
         [&](UpdaterEntity& e) {
             uint16_t size = 0;
             return e.TransferPrepare(firmware.data(), 3, 0, &size);
         },
         {},
         nullptr,
         0,
         aErrSize,
         "",
         {95},
         0},
        {"count wrong once", transfer, {95, 1}, S::reply({95, 1, 25}), 1, aErrNone, "", firstPiece, 2},
        {"count always wrong",
         transfer,
         {95, 1},
         S::reply({95, 1, 25}),
         -1,
         aErrPacket,
         "",
         firstPiece,
         UpdaterEntity::kPieceSends},
        {"data unanswered", transfer, {95, 1}, S::silence(), 1, aErrPacket, "", {95, 4}, 0},
        {"data reply without count", transfer, {95, 1}, S::reply({95, 1}), 1, aErrPacket, "", {}, 0},
        {"sum differs", transfer, {95, 4}, S::reply({95, 7, 0, 0, 0, 0, 1}), 1, aErrInvalidOption, differs, {}, 0},
        {"sum with error status",
         transfer,
         {95, 4},
         S::reply({95, 7, 1, 0, 0, 0, 0}),
         1,
         aErrInvalidOption,
         "\nNETWORK: Unable to validate transfer [01] ",
         {},
         0},
        {"sum unanswered", transfer, {95, 4}, S::silence(), 1, aErrPacket, "", {}, 0},
        {"sum reply without sum",
         transferNothing,
         {95, 4},
         S::reply({95, 7, 0}),
         1,
         aErrInvalidOption,
         "\nNETWORK: Unable to validate transfer [00] [00000000 != 00000000].\n",
         {},
         0},
        {"write refused", write, {95, 5}, S::reply({95, 7, 1}), 1, aErrInvalidOption, "", {95, 5, 0, 26}, 1},
        {"write unanswered", write, {95, 5}, S::silence(), 1, aErrInvalidOption, "", {}, 0},
        {"write reply without status", write, {95, 5}, S::reply({95, 7}), 1, aErrInvalidOption, "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.reset();
        fake->clearReceived();
        Log::package_bitmask = 0;
        log.clear();
        if (c.action) script.override(c.prefix, c.action, c.times);
        EXPECT_EQ(c.call(*entity), c.expected);
        std::string text = log.text();
        if (*c.always) {
            EXPECT_EQ(text.find(c.always), 0u) << text;
            EXPECT_EQ(countOf(text, "NETWORK"), 1u) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        if (!c.resent.empty()) {
            EXPECT_EQ(sent(c.resent), c.sends);
        }
    }
}

// Firmware blocks go in pieces of the module's block size, each confirmed by its sum and
// written; the module's flash ends up holding the block's data.
TEST_F(Upgrade, FirmwareBlocksInPieces) {
    struct Case {
        uint32_t length;
        uint16_t blockSize;
        bool refuseWrite;
        aErr expected;
        std::vector<uint16_t> writes;
    };
    const Case cases[] = {
        {1028, 512, false, aErrNone, {512, 512}},
        {1028, 1000, false, aErrNone, {1000, 24}},
        {4, 512, false, aErrNone, {}},
        {1028, 0, false, aErrSize, {}},
        {3, 512, false, aErrSize, {}},
        {1028, 512, true, aErrInvalidOption, {512}},
    };
    const Bytes firmware = block(0x8000, pattern(1024, 11));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes in pieces of " << c.blockSize);
        script.reset();
        fake->clearReceived();
        log.clear();
        display.shown.clear();
        display.fractions.clear();
        if (c.refuseWrite) script.override({95, 5}, ScriptedLoader::reply({95, 7, 1}));
        script.blockSize = c.blockSize;

        EXPECT_EQ(entity->FirmwareTransfer(firmware.data(), c.length, c.blockSize, display), c.expected);

        std::vector<uint16_t> writes;
        size_t total = 0;
        for (const Bytes& p : wire())
            if (startsWith(p, {95, 5}) && p.size() == 4) {
                writes.push_back(uint16_t(p[2] << 8 | p[3]));
                total += writes.back();
            }
        EXPECT_EQ(writes, c.writes);
        if (c.expected == aErrNone) {
            EXPECT_EQ(script.written(), Bytes(firmware.begin() + 4, firmware.begin() + 4 + long(total)));
            if (!c.writes.empty()) {
                EXPECT_DOUBLE_EQ(display.fractions.back(), 1.0);
            }
        } else if (c.length >= 4) {
            EXPECT_NE(log.text().find("NETWORK: Failed to transfer firmware\n"), std::string::npos);
        }
        if (c.length < 4 || c.blockSize == 0) {
            EXPECT_TRUE(wire().empty());
        }
        if (c.length >= 4) {
            EXPECT_EQ(display.shown, (std::vector<bool>{true, false}));
        }
    }
    // Pieces of 512 bytes are 19 data packets of 26 bytes and one of 18.
    script.reset();
    fake->clearReceived();
    display.fractions.clear();
    script.blockSize = 512;
    ASSERT_EQ(entity->FirmwareTransfer(firmware.data(), 1028, 512, display), aErrNone);
    EXPECT_EQ(sent({95, 1}), 40u);
    EXPECT_EQ(wire()[19].size(), 2u + 18u);
    EXPECT_EQ(display.fractions.front(), 516.0 / 1028.0);
}

// With the UEI path each piece goes as one byte array of option 10; pooled packets are
// switched on when the module announces them, and the bytes on the wire stay the same.
TEST_F(Upgrade, UeiPathWithAndWithoutPooledPackets) {
    struct Case {
        const char* name;
        uint8_t ueiAnswer;
        uint32_t features;
        uint8_t ackError;
        aErr expected;
        bool byteArrays;
    };
    const Case cases[] = {
        {"pooled", 0, 0x80000000u, 0, aErrNone, true},
        {"not pooled", 0, 0x7FFFFFFFu, 0, aErrNone, true},
        {"option 10 not settable", aErrMode, 0, 0, aErrNone, false},
        {"byte array refused", 0, 0, aErrSize, aErrSize, true},
    };
    const Bytes firmware = block(0x8000, pattern(1024, 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        script.ueiAnswer = c.ueiAnswer;
        script.features = c.features;
        script.ueiError = c.ackError;

        EXPECT_EQ(entity->CheckUEIDataSupport(), c.ueiAnswer);
        EXPECT_EQ(entity->useUEIData, c.byteArrays);
        if (entity->useUEIData) {
            EXPECT_EQ(entity->CheckPooledPacketsSupport(), aErrNone);
        }
        EXPECT_EQ(entity->FirmwareTransfer(firmware.data(), 1028, 512, display), c.expected);

        if (c.expected == aErrNone) {
            EXPECT_EQ(script.written(), Bytes(firmware.begin() + 4, firmware.end()));
        }
        if (!c.byteArrays) {
            EXPECT_EQ(sent({95, 0x8A}), 0u);
            EXPECT_EQ(sent({95, 1}), 40u);
            continue;
        }
        EXPECT_EQ(sent({95, 1}), 0u);
        // 512 bytes: 21 packets of 24 and one of 8, numbered, the last without its continue bit.
        std::vector<Bytes> arrays;
        for (const Bytes& p : wire())
            if (startsWith(p, {95, 0x8A, 0x20})) arrays.push_back(p);
        ASSERT_EQ(arrays.size(), c.expected == aErrNone ? 44u : 22u);
        Bytes first{95, 0x8A, 0x20};
        first.insert(first.end(), firmware.begin() + 4, firmware.begin() + 28);
        first.push_back(0x80);
        EXPECT_EQ(arrays[0], first);
        EXPECT_EQ(arrays[21].size(), 3u + 8u + 1u);
        EXPECT_EQ(arrays[21].back(), 21);
        EXPECT_EQ(sent({95, 4}), c.expected == aErrNone ? 2u : 0u);
    }
}

// A late status reply of an earlier request must not answer the next one.
TEST_F(Upgrade, LateSumReplyIsNotTakenForThePrepareReply) {
    const Bytes data = pattern(30);
    const Bytes firmware = block(0x2000, data);
    script.override({95, 4}, ScriptedLoader::silence());
    uint32_t blocks = 0;
    ASSERT_EQ(entity->_block_transfer(data.data(), uint32_t(data.size()), &blocks), aErrPacket);
    fake->send(kAddress, {95, 7, 0, 0x12, 0x34, 0x56, 0x78});
    // The echo comes back behind the late reply, so the late reply is queued by then.
    const uint8_t echo[] = {1, 2, 3};
    ASSERT_EQ(module->debug(echo, sizeof echo), aErrNone);

    uint16_t blockSize = 0;
    EXPECT_EQ(entity->TransferPrepare(firmware.data(), uint32_t(firmware.size()), 0, &blockSize), aErrNone);
    EXPECT_EQ(blockSize, 512);
}

// The module's answer to the loader start: status 0 (or none) starts it; any other status is
// its refusal, which ends the start with that error.
TEST_F(Upgrade, LoaderStartTakesTheModulesAnswer) {
    struct Case {
        Bytes reply;
        aErr expected;
    } cases[] = {{{95, 2, 0}, aErrNone}, {{95, 2}, aErrNone}, {{95, 2, 7}, aErrMode}, {{95, 2, 200}, aErrUnknown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.reply.size() > 2 ? c.reply[2] : -1));
        connect();
        script.override({95, 2}, ScriptedLoader::reply(c.reply));
        EXPECT_EQ(entity->LoaderStart(), c.expected);
        EXPECT_EQ(fake->connections(), 1);
    }
}

// A firmware block whose prepare, data or sum goes unanswered because the link dropped (reset,
// or closed in order) is tried again; the module's refusal of the prepare ends the attempts.
TEST_F(Upgrade, FirmwarePhaseRetriesALostLinkButNotARefusal) {
    ScratchDir dir;
    const std::string path = dir / "one.bird";
    ASSERT_EQ(RunBirdtoolPack(path, "firmware 0x08000000 random=1000:2\n").status, 0);
    BirdFile file(path);
    const std::string block = "Transferring firmware block 1 of 1, 1004 bytes";
    struct Case {
        const char* what;
        Bytes prefix;
        ScriptedLoader::Action action;
        aErr expected;
        std::vector<std::string> info;  // up to the totals
    } cases[] = {
        {"prepare's link reset", {95, 3}, ScriptedLoader::drop(false), aErrNone, {block, block, "  Retry 1"}},
        {"prepare's link closed in order", {95, 3}, ScriptedLoader::drop(true), aErrNone, {block, block, "  Retry 1"}},
        {"data packet's link closed in order",
         {95, 1},
         ScriptedLoader::drop(true),
         aErrNone,
         {block, block, "  Retry 1"}},
        {"sum's link reset", {95, 4}, ScriptedLoader::drop(false), aErrNone, {block, block, "  Retry 1"}},
        {"prepare refused", {95, 3}, ScriptedLoader::reply({95, 7, 1}), aErrInvalidOption, {block}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connect();
        script.override(c.prefix, c.action);
        display.infos.clear();
        EXPECT_EQ(_transfer_firmware(display, *module, file, false, false), c.expected);
        std::vector<std::string> info = display.infos;
        ASSERT_FALSE(info.empty());
        info.pop_back();  // the totals
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(sent({95, 6}), c.expected == aErrNone ? 1u : 0u);
    }
}

// The module answers the loader start only after it came back. The first attempt reaches
// it before it answers the address query, which leaves a link that never came up; the
// second attempt must still get through.
TEST_F(Upgrade, LoaderStartAcrossAReconnect) {
    script.override({95, 2}, [](FakeModule& f) { f.answerMagic(false); });
    fake->setConnectHandler([](int connection, FakeModule& f) {
        if (connection < 3) return;
        f.answerMagic(true);
        f.send(kAddress, {95, 2, 0});
    });
    EXPECT_EQ(entity->LoaderStart(), aErrNone);
    std::string text = log.text();
    EXPECT_NE(text.find("NETWORK: Attempting to reconnect. Attempt: 2 of 5\n"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "NETWORK: Reconnected to device\n"), 1u);
    EXPECT_NE(text.find("NETWORK: Loader validated start (Reconnect)\n"), std::string::npos) << text;
    EXPECT_EQ(fake->connections(), 3);
    EXPECT_TRUE(module->isConnected());
}

// A module that never comes back: five reconnect attempts, five under the placeholder
// serial number, each followed by the delay, and the loader start times out. These lines
// are the network package's; the loader's own lines stay out of it.
TEST_F(Upgrade, LoaderStartWhenTheModuleNeverReturns) {
    Log::package_bitmask = DEBUG_Network;
    script.override({95, 2}, ScriptedLoader::dropAndRefuse());
    EXPECT_EQ(entity->LoaderStart(), aErrTimeout);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "NETWORK: Attempting to reconnect. Attempt: "), 5u) << text;
    EXPECT_EQ(countOf(text, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: "), 5u) << text;
    EXPECT_NE(text.find("DEFAULT sn. Attempt: 5 of 5\n"), std::string::npos);
    EXPECT_EQ(countOf(text, "NETWORK: Couldn't reconnect to device delaying: 5 ms\n"), 10u) << text;
    EXPECT_EQ(countOf(text, "Loader Start"), 0u);
    EXPECT_FALSE(module->isConnected());
}

// The reboot waits for the link to drop, one pass through a link module, and a bounded time
// for a module that stays in its loader. A link that stays up is asked what the module runs:
// a module that rebooted in place answers as its firmware, and a connection that the module
// left silent meets a reset.
TEST_F(Upgrade, RebootWaitsForTheLinkToDrop) {
    enum class After { Drops, StaysInLoader, RunsFirmware, Silent };
    struct Case {
        const char* name;
        bool indirect;
        After after;
        bool disconnected;
        aErr expected;
        int passes;  // -1: any number
    };
    const Case cases[] = {
        {"link drops", false, After::Drops, false, aErrNone, -1},
        {"link stays, the loader answers", false, After::StaysInLoader, false, aErrTimeout, -1},
        {"link stays, the firmware answers", false, After::RunsFirmware, false, aErrNone, 1},
        {"link left silent until the host speaks", false, After::Silent, false, aErrNone, 1},
        {"through a link module", true, After::StaysInLoader, false, aErrNone, 1},
        {"not connected", false, After::Drops, true, aErrConnection, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect(c.indirect);
        display.spinner.clear();
        const bool stays = c.after != After::Drops;
        if (stays) script.override({95, 6}, ScriptedLoader::silence());
        if (c.after == After::RunsFirmware) script.override({95, 2}, ScriptedLoader::reply({95, 2, 7}));
        if (c.after == After::Silent) script.override({95, 0}, ScriptedLoader::dropAndRefuse());
        if (!stays || c.after == After::Silent) {
            // Long enough for the reset to reach the link.
            UpdaterEntity::Waits waits;
            waits.rebootPassMs = 10;
            waits.rebootPasses = 1000;
            entity->SetWaits(waits);
        }
        if (c.disconnected) module->disconnect();

        EXPECT_EQ(entity->LoaderReboot(display), c.expected);
        ASSERT_FALSE(display.spinner.empty());
        EXPECT_FALSE(display.spinner.back());
        if (c.passes >= 0) {
            EXPECT_EQ(display.spinner.size(), size_t(c.passes) + 1);
        }
        if (!c.disconnected) {
            EXPECT_TRUE(fake->waitReceived(1));
            EXPECT_EQ(sent({95, 6}), 1u);
        }
    }
}

}  // namespace

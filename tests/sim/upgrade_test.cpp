// The upgrade target: what a module answers to the upgrade command, request by request, what
// ends up in its flash image, what it boots from there, and its fault switches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config.h"
#include "harness.h"
#include "module.h"
#include "protocol.h"
#include "recorder.h"

using namespace mvsim;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kSerial = 0x4D560001;
constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kSerialWord = kFlash + 20;  // right after the image header

Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

uint32_t byteSum(const Bytes& b, size_t from = 0, size_t to = SIZE_MAX) {
    uint32_t sum = 0;
    for (size_t i = from; i < std::min(to, b.size()); ++i) sum += b[i];
    return sum;
}

void putLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A firmware image as tools/birdtool.py makes it: header, serial-number word, then code.
Bytes image(uint32_t serialWord, uint32_t model = 17, uint32_t serialAt = kSerialWord) {
    Bytes b{'M', 'V', 'F', 'W'};
    putLE32(b, 0x2F021001);  // 2.16.1
    putLE32(b, 1234);
    putLE32(b, model);
    putLE32(b, serialAt);
    putLE32(b, serialWord);
    Bytes code = pattern(100, 7);
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

Bytes status(uint8_t s, Bytes more = {}) {
    Bytes d{95, 7, s};
    d.insert(d.end(), more.begin(), more.end());
    return d;
}
Bytes sumReply(uint32_t sum) {
    return status(0, {uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
}
Bytes prepare(uint32_t address) {
    return {95, 3, 0, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
}
Bytes dataPacket(const Bytes& bytes, size_t from, size_t n) {
    Bytes d{95, 1};
    d.insert(d.end(), bytes.begin() + long(from), bytes.begin() + long(from + n));
    return d;
}
Bytes write(uint16_t n) { return {95, 5, uint8_t(n >> 8), uint8_t(n)}; }
const Bytes kSum{95, 4}, kReboot{95, 6}, kLoad{95, 2}, kBlockSize512 = status(0, {0x02, 0x00});

// The byte-array set of option 10: packets of up to 24 bytes with their sequence byte.
std::vector<Bytes> arrayPackets(const Bytes& bytes) {
    std::vector<Bytes> out;
    size_t at = 0;
    unsigned n = 0;
    do {
        size_t take = std::min<size_t>(24, bytes.size() - at);
        Bytes d{95, 0x8A, 0x20};
        d.insert(d.end(), bytes.begin() + long(at), bytes.begin() + long(at + take));
        at += take;
        d.push_back(uint8_t((n++ & 0x7F) | (at < bytes.size() ? 0x80 : 0)));
        out.push_back(d);
    } while (at < bytes.size());
    return out;
}

class SimUpgrade : public ::testing::Test {
protected:
    void SetUp() override { make("stage = loader\n"); }

    void make(const std::string& extra) {
        modules =
            buildModules(parseConfig("[module m]\nserial = 4D560001\nmodel = 17\nversion = 2.15.3\n"
                                     "build = 1001\ntcp = 0\n" +
                                     extra));
        session = Session();
        out = Recorder();
    }
    Module& m() { return *modules[0]; }

    // Sends the data of one request to module 2; returns the data of the replies.
    std::vector<Bytes> ask(const Bytes& data) {
        out.sent.clear();
        handlePacket(m(), session, Packet(2, data), out);
        std::vector<Bytes> replies;
        for (const Bytes& w : out.sent) replies.emplace_back(w.begin() + 2, w.end());
        return replies;
    }
    Bytes one(const Bytes& data) {
        auto r = ask(data);
        EXPECT_EQ(r.size(), 1u) << "request " << hexBytes(data);
        return r.empty() ? Bytes{} : r[0];
    }
    // A prepared block at `address`, its bytes in data packets of 26, each piece written.
    void writeBlock(uint32_t address, const Bytes& bytes, size_t pieceSize = 512) {
        ASSERT_EQ(one(prepare(address)), kBlockSize512);
        for (size_t piece = 0; piece < bytes.size(); piece += pieceSize) {
            size_t end = std::min(bytes.size(), piece + pieceSize);
            for (size_t at = piece; at < end; at += 26) {
                size_t n = std::min<size_t>(26, end - at);
                ASSERT_EQ(one(dataPacket(bytes, at, n)), (Bytes{95, 1, uint8_t(n)}));
            }
            ASSERT_EQ(one(write(uint16_t(end - piece))), status(0));
        }
    }
    bool noted(const std::string& text) {
        return std::find(out.notes.begin(), out.notes.end(), text) != out.notes.end();
    }

    std::vector<std::unique_ptr<Module>> modules;
    Session session;
    Recorder out;
};

// The loader takes a block in pieces confirmed by count and sum, writes each where the block's
// bytes belong, and boots the image at the reboot.
TEST_F(SimUpgrade, LoaderWritesPiecesIntoFlashAndBootsTheImage) {
    const Bytes firmware = image(kSerial);
    ASSERT_EQ(one(prepare(kFlash)), kBlockSize512);
    for (size_t at : {0, 26, 52}) {
        size_t n = std::min<size_t>(26, 60 - at);
        EXPECT_EQ(one(dataPacket(firmware, at, n)), (Bytes{95, 1, uint8_t(n)}));
    }
    EXPECT_EQ(one(kSum), sumReply(byteSum(firmware, 0, 60)));
    EXPECT_EQ(one(write(61)), status(errSize)) << "more than was taken";
    EXPECT_EQ(one(write(60)), status(0));
    EXPECT_TRUE(noted("flash-write 08000000 60"));
    // The next piece: its sum counts its own bytes only, and it lands right behind.
    EXPECT_EQ(one(dataPacket(firmware, 60, firmware.size() - 60)), (Bytes{95, 1, uint8_t(firmware.size() - 60)}));
    EXPECT_EQ(one(kSum), sumReply(byteSum(firmware, 60)));
    EXPECT_EQ(one(write(uint16_t(firmware.size() - 60))), status(0));
    ASSERT_GE(m().upgrade.flash.size(), firmware.size());
    EXPECT_EQ(Bytes(m().upgrade.flash.begin(), m().upgrade.flash.begin() + long(firmware.size())), firmware);
    EXPECT_EQ(m().upgrade.flash[firmware.size()], 0xFF) << "erased beyond";

    EXPECT_TRUE(ask(kReboot).empty());
    ASSERT_EQ(out.reboots.size(), 1u);
    EXPECT_EQ(m().firmware().stage, Firmware::Stage::Application);
    EXPECT_EQ(m().firmware().version, 0x2F021001u);
    EXPECT_EQ(m().firmware().build, 1234u);
    EXPECT_EQ(m().firmware().usb.serial, "4D560001");
    EXPECT_TRUE(noted("boot 2.16.1 build 1234"));
    EXPECT_EQ(one({3, 0x6B, 0x20}), (Bytes{3, 0x2B, 0x00, 0, 0, 0x04, 0xD2})) << "the system entity's build";
}

// The firmware takes a loader into RAM and starts it: the module restarts into its loader
// (shown on USB under the loader's serial number), which says so until it is spoken to.
TEST_F(SimUpgrade, FirmwareTakesALoaderAndStartsIt) {
    make("loader_usb_serial = B007C0DE\nload_base = 0x20001000\nloader_start_ms = 700\n");
    EXPECT_EQ(one({95, 0}), (Bytes{95, 0, 0x20, 0x00, 0x10, 0x00}));
    EXPECT_EQ(one(kLoad), (Bytes{95, 2, errMode})) << "nothing loaded yet";
    EXPECT_TRUE(out.reboots.empty());
    const Bytes loader = pattern(40);
    EXPECT_EQ(one(prepare(0x20001000)), kBlockSize512);
    EXPECT_EQ(one(dataPacket(loader, 0, 26)), (Bytes{95, 1, 26}));
    EXPECT_EQ(one(dataPacket(loader, 26, 14)), (Bytes{95, 1, 14}));
    EXPECT_EQ(one(kSum), sumReply(byteSum(loader)));
    EXPECT_EQ(one(write(40)), status(errMode)) << "only a loader writes flash";

    EXPECT_TRUE(ask(kLoad).empty()) << "the module goes away unanswered";
    ASSERT_EQ(out.reboots.size(), 1u);
    const Firmware& loaderRuns = m().firmware();
    EXPECT_EQ(loaderRuns.stage, Firmware::Stage::Loader);
    EXPECT_EQ(loaderRuns.usb.serial, "B007C0DE");
    EXPECT_EQ(loaderRuns.startMs, 700u);
    EXPECT_EQ(loaderRuns.build, 1001u);

    auto now = Clock::now();
    Clock::time_point due{};
    out.sent.clear();
    EXPECT_EQ(announceLoaders(m(), now, due, out), now + std::chrono::milliseconds(200));
    EXPECT_EQ(announceLoaders(m(), now + std::chrono::milliseconds(100), due, out), due) << "not yet due";
    announceLoaders(m(), now + std::chrono::milliseconds(200), due, out);
    EXPECT_EQ(out.sent, (std::vector<Bytes>{{2, 3, 95, 2, 0}, {2, 3, 95, 2, 0}}));
    EXPECT_EQ(one(kLoad), (Bytes{95, 2, 0})) << "a loader that runs says so";
    EXPECT_EQ(announceLoaders(m(), now + std::chrono::seconds(1), due, out), Clock::time_point::max());
}

TEST_F(SimUpgrade, RequestsThatAreRefused) {
    struct Case {
        const char* what;
        std::vector<Bytes> before;
        Bytes request, reply;
    } cases[] = {
        {"option missing", {}, {95}, status(errShortCommand)},
        {"prepare without its address", {}, {95, 3, 0, 0x08}, status(errShortCommand, {0, 0})},
        {"prepare below flash", {}, prepare(kFlash - 1), status(errRange, {0, 0})},
        {"prepare past flash", {}, prepare(kFlash + 0x100000), status(errRange, {0, 0})},
        {"data without a prepare", {}, {95, 1, 1, 2, 3}, {95, 1, 0}},
        {"write without a prepare", {}, write(1), status(errMode)},
        {"write of nothing", {prepare(kFlash), {95, 1, 9}}, write(0), status(errSize)},
        {"write past the end of flash", {prepare(kFlash + 0xFFFFE), {95, 1, 1, 2, 3}}, write(3), status(errRange)},
        {"unknown option", {}, {95, 9}, status(errInvalidOption)},
        {"byte-array get", {}, {95, 0x4A, 0x20}, {95, 0x0A, 0x80, errMode}},
        {"byte array on index 1", {prepare(kFlash)}, {95, 0x8A, 0x21, 5, 0}, {95, 0xCA, 0x81, errIndexRange}},
        {"byte array before a prepare", {}, {95, 0x8A, 0x20, 5, 0}, {95, 0xCA, 0x80, errMode}},
        {"byte array without its sequence byte",
         {prepare(kFlash)},
         {95, 0x8A, 0x20},
         {95, 0xCA, 0x80, errShortCommand}},
        {"is the byte-array set there", {}, {73, 1, 95, 10, 0, 0x80}, {73, 1, 95, 10, 0, 0}},
        {"is a byte-array get there", {}, {73, 1, 95, 10, 0, 0x40}, {73, 1, 95, 10, 0, errMode}},
        {"is option 11 there", {}, {73, 1, 95, 11, 0, 0x80}, {73, 1, 95, 11, 0, errInvalidOption}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make("stage = loader\n");
        for (const Bytes& b : c.before) ask(b);
        EXPECT_EQ(one(c.request), c.reply);
    }
}

// A piece as one byte array: taken whole once its last packet is in, acknowledged then only;
// sequence numbers wrap after 127; a gap fails the array, which leaves nothing behind.
TEST_F(SimUpgrade, ByteArraysAreTakenWhole) {
    make("stage = loader\nblock_size = 4096\n");
    for (size_t size : {512u, 4096u}) {
        SCOPED_TRACE(size);
        const Bytes piece = pattern(size, uint8_t(size));
        ASSERT_EQ(one(prepare(kFlash)), status(0, {0x10, 0x00}));
        auto packets = arrayPackets(piece);
        for (size_t i = 0; i + 1 < packets.size(); ++i) ASSERT_TRUE(ask(packets[i]).empty()) << i;
        EXPECT_EQ(one(packets.back()), (Bytes{95, 0xCA, 0x00}));
        EXPECT_EQ(one(kSum), sumReply(byteSum(piece)));
        EXPECT_EQ(one(write(uint16_t(size))), status(0));
        EXPECT_EQ(Bytes(m().upgrade.flash.begin(), m().upgrade.flash.begin() + long(size)), piece);
    }
    auto packets = arrayPackets(pattern(100));
    ASSERT_EQ(one(prepare(kFlash)), status(0, {0x10, 0x00}));
    ask(packets[0]);
    EXPECT_EQ(one(packets[2]), (Bytes{95, 0xCA, 0x80, errPacket}));
    EXPECT_TRUE(ask(packets[3]).empty()) << "the rest of a failed array is ignored";
    EXPECT_TRUE(ask(packets.back()).empty());
    EXPECT_EQ(one(kSum), sumReply(0));
}

// What a reboot boots: the image when its header names this module's model, its serial-number
// word holds this module's serial number and lies in a block written, and no two blocks
// overlap; otherwise the loader stays.
TEST_F(SimUpgrade, RebootBootsOnlyAnImageMadeForThisModule) {
    Bytes serialWord;
    putLE32(serialWord, kSerial);
    struct Case {
        const char* what;
        Bytes flash;
        const char* note;
        std::vector<std::pair<uint32_t, Bytes>> more;  // blocks written after the image's
    } cases[] = {
        {"serial number written in", image(kSerial), "boot 2.16.1 build 1234", {}},
        {"image without a serial-number word", image(0, 17, 0), "boot 2.16.1 build 1234", {}},
        {"generic build never given its serial number",
         image(0xFFFFFFFF),
         "boot-refused serial number FFFFFFFF, not 4D560001",
         {}},
        {"built for another module", image(0x4D560002), "boot-refused serial number 4D560002, not 4D560001", {}},
        {"for another model", image(kSerial, 18), "boot-refused model 18, not 17", {}},
        {"serial-number word outside flash",
         image(kSerial, 17, 0x20000000),
         "boot-refused serial-number word 20000000 outside flash",
         {}},
        {"no image", pattern(64), "boot-refused no image header", {}},
        {"the same block again, as a retry writes it",
         image(kSerial),
         "boot 2.16.1 build 1234",
         {{kFlash, image(kSerial)}}},
        {"serial-number word in a block of its own",
         image(kSerial, 17, kFlash + 0x1000),
         "boot 2.16.1 build 1234",
         {{kFlash + 0x1000, serialWord}}},
        {"a block over the end of the image",
         image(kSerial),
         "boot-refused blocks at 08000000 and 08000040 overlap",
         {{kFlash + 0x40, pattern(100)}}},
        {"a block inside the image",
         image(kSerial),
         "boot-refused blocks at 08000000 and 08000010 overlap",
         {{kFlash + 0x10, pattern(8)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make("stage = loader\nloader_usb_serial = B007C0DE\n");
        writeBlock(kFlash, c.flash);
        for (const auto& [address, bytes] : c.more) writeBlock(address, bytes);
        EXPECT_TRUE(ask(kReboot).empty());
        EXPECT_EQ(out.reboots.size(), 1u);
        EXPECT_TRUE(noted(c.note)) << (out.notes.empty() ? "" : out.notes.back());
        bool boots = std::string(c.note).rfind("boot ", 0) == 0;
        EXPECT_EQ(m().firmware().stage, boots ? Firmware::Stage::Application : Firmware::Stage::Loader);
        EXPECT_EQ(m().firmware().usb.serial, boots ? "4D560001" : "B007C0DE");
    }
    // The serial-number word that an earlier loader wrote is stale: this loader wrote no block
    // that holds it.
    make("stage = loader\n");
    writeBlock(kFlash + 0x1000, serialWord);
    EXPECT_TRUE(ask(kReboot).empty());
    EXPECT_TRUE(noted("boot-refused no image header"));
    writeBlock(kFlash, image(kSerial, 17, kFlash + 0x1000));
    EXPECT_TRUE(ask(kReboot).empty());
    EXPECT_TRUE(noted("boot-refused serial-number word 08001000 outside every block"))
        << (out.notes.empty() ? "" : out.notes.back());
    EXPECT_EQ(m().firmware().stage, Firmware::Stage::Loader);

    // A firmware whose flash was never written restarts as it is.
    make("");
    EXPECT_TRUE(ask(kReboot).empty());
    EXPECT_EQ(out.reboots.size(), 1u);
    EXPECT_EQ(m().firmware().stage, Firmware::Stage::Application);
    EXPECT_EQ(m().firmware().build, 1001u);
}

// Each fault strikes as often as it is told, where it is told, and only in the transfers of
// the blocks it names.
TEST_F(SimUpgrade, FaultSwitches) {
    const Bytes bytes = pattern(78);
    const Bytes d0 = dataPacket(bytes, 0, 26), d1 = dataPacket(bytes, 26, 26), d2 = dataPacket(bytes, 52, 26);
    const Bytes ack26{95, 1, 26};
    using Exchange = std::pair<Bytes, std::vector<Bytes>>;  // request, replies
    struct Case {
        const char* config;
        std::vector<Exchange> exchanges;
        const char* note;
    } cases[] = {
        {"wrong_data_count = 1 at=2",
         {{prepare(kFlash), {kBlockSize512}},
          {d0, {ack26}},
          {d1, {{95, 1, 25}}},
          {d1, {ack26}},
          {kSum, {sumReply(byteSum(bytes, 0, 52))}}},
         "fault wrong-data-count"},
        {"drop_data_ack = 2",
         {{prepare(kFlash), {kBlockSize512}},
          {d0, {}},
          {prepare(kFlash), {kBlockSize512}},
          {d0, {}},
          {prepare(kFlash), {kBlockSize512}},
          {d0, {ack26}}},
         "fault drop-data-ack"},
        {"drop_data_ack = 1 at=2",
         {{prepare(kFlash), {kBlockSize512}},
          {d0, {ack26}},
          {d1, {}},
          {d2, {ack26}},
          {kSum, {sumReply(byteSum(bytes))}}},
         "fault drop-data-ack"},
        {"wrong_sum = 2",
         {{prepare(kFlash), {kBlockSize512}},
          {d0, {ack26}},
          {kSum, {sumReply(byteSum(bytes, 0, 26) + 1)}},
          {kSum, {sumReply(byteSum(bytes, 0, 26) + 1)}},
          {kSum, {sumReply(byteSum(bytes, 0, 26))}}},
         "fault wrong-sum"},
        {"refuse_prepare = always",
         {{prepare(kFlash), {status(1, {0, 0})}}, {prepare(kFlash), {status(1, {0, 0})}}},
         "fault refuse-prepare"},
        {"zero_block_size = 1",
         {{prepare(kFlash), {status(0, {0, 0})}}, {prepare(kFlash), {kBlockSize512}}},
         "fault zero-block-size"},
        {"refuse_write = 1",
         {{prepare(kFlash), {kBlockSize512}}, {d0, {ack26}}, {write(26), {status(1)}}, {write(26), {status(0)}}},
         "fault refuse-write"},
        {"wrong_sum = always blocks=loader",
         {{prepare(kFlash), {kBlockSize512}}, {d0, {ack26}}, {kSum, {sumReply(byteSum(bytes, 0, 26))}}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        make(std::string("stage = loader\n") + c.config + "\n");
        for (const auto& [request, replies] : c.exchanges) EXPECT_EQ(ask(request), replies) << hexBytes(request);
        if (c.note) {
            EXPECT_TRUE(noted(c.note));
        } else {
            EXPECT_TRUE(out.notes.empty()) << out.notes.front();
        }
    }
    // A stall holds the replies from its data packet on; the packet is taken all the same.
    make("stage = loader\nstall = 1 at=2\nstall_ms = 2500\n");
    ask(prepare(kFlash));
    EXPECT_EQ(ask(d0), std::vector<Bytes>{ack26});
    EXPECT_TRUE(out.stalls.empty());
    EXPECT_EQ(ask(d1), std::vector<Bytes>{ack26});
    EXPECT_EQ(out.stalls, std::vector<unsigned>{2500});
    EXPECT_TRUE(noted("fault stall"));

    // Faults on loader blocks strike while the firmware takes a loader, not in the loader.
    make("wrong_sum = 1 blocks=loader\n");
    ask(prepare(0x20000000));
    ask(d0);
    EXPECT_EQ(one(kSum), sumReply(byteSum(bytes, 0, 26) + 1));
}

// With a flash file the image outlives the program: a module made again from the same
// configuration boots what was written, or stays in its loader when that does not boot.
TEST_F(SimUpgrade, FlashFileKeepsTheImage) {
    std::string dir = harness::tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string config = "stage = loader\nflash_file = " + dir + "/flash.bin\n";
    for (uint32_t serialWord : {kSerial, 0xFFFFFFFFu}) {
        SCOPED_TRACE(serialWord);
        std::filesystem::remove(dir + "/flash.bin");
        make(config);
        const Bytes firmware = image(serialWord);
        writeBlock(kFlash + 0x100, pattern(30));  // a gap before it stays erased in the file
        writeBlock(kFlash, firmware);
        std::ifstream file(dir + "/flash.bin", std::ios::binary);
        Bytes kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_EQ(kept.size(), 0x100u + 30u);
        EXPECT_EQ(Bytes(kept.begin(), kept.begin() + long(firmware.size())), firmware);
        EXPECT_EQ(kept[firmware.size()], 0xFF);

        make("flash_file = " + dir + "/flash.bin\n");
        bool boots = serialWord == kSerial;
        EXPECT_EQ(m().firmware().stage, boots ? Firmware::Stage::Application : Firmware::Stage::Loader);
        EXPECT_EQ(m().firmware().build, boots ? 1234u : 1001u);
        EXPECT_EQ(m().upgrade.startNote,
                  boots ? "boot 2.16.1 build 1234" : "boot-refused serial number FFFFFFFF, not 4D560001");
    }
    make(config);
    EXPECT_EQ(m().firmware().stage, Firmware::Stage::Loader) << "stage = loader wins";
    std::filesystem::remove_all(dir);
}

}  // namespace

// The SDP loader: its packets and results over a scripted transport, the two transports'
// reply checks, and the serial transport against the emulated boot loader on a
// pseudo-terminal (memory equals the image; silence, an early reply, a wrong completion word).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "boot_rom.h"

namespace {

// Shutdowns of hidapi, counted on their way to the library (below).
std::atomic<int> gHidExits{0};

}  // namespace

// Stands in front of hidapi's own hid_exit for this program, so that a test sees when the
// library is shut down.
extern "C" int hid_exit() {
    static const auto library = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "hid_exit"));
    ++gHidExits;
    return library ? library() : -1;
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; i++) bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

// A transport that records every packet written and answers reads from a script (one entry
// per read; nothing once the script is used up). Replies are judged as the serial transport does.
struct ScriptedTransport : SDPLoader_Interface {
    bool opens = true;
    std::vector<Bytes>* written;
    std::deque<Bytes> replies;
    explicit ScriptedTransport(std::vector<Bytes>* log) : written(log) {}
    bool init() override { return opens; }
    ssize_t writeData(const Bytes& bytes) override {
        written->push_back(bytes);
        return ssize_t(bytes.size() - 1);
    }
    ssize_t readData(Bytes& bytes, int) override {
        if (replies.empty()) return 0;
        bytes.insert(bytes.end(), replies.front().begin(), replies.front().end());
        replies.pop_front();
        return ssize_t(bytes.size());
    }
    bool getDataFromBuffer(const Bytes& bytes, size_t offset, uint32_t& value) override {
        return Serial_SDPLoader("unused").getDataFromBuffer(bytes, offset, value);
    }
};

const Bytes kAlive = {0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0};
const Bytes kComplete = {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88};

TEST(SdpLoader, PacketsOfWriteFileAndJump) {
    std::vector<Bytes> written;
    auto transport = std::make_unique<ScriptedTransport>(&written);
    // Alive check, one empty early-reply check per chunk, the completion.
    transport->replies = {kAlive, {}, {}, {}, kComplete};
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::move(transport)));
    ASSERT_EQ(loader.init(), 0);

    Bytes image = pattern(2500);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), 0);
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[0], Bytes({1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(written[1], Bytes({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}));
    const size_t sizes[] = {1024, 1024, 452};
    size_t offset = 0;
    for (size_t k = 0; k < 3; k++) {
        const Bytes& chunk = written[2 + k];
        ASSERT_EQ(chunk.size(), sizes[k] + 1) << k;
        EXPECT_EQ(chunk[0], 2);
        EXPECT_TRUE(std::equal(chunk.begin() + 1, chunk.end(), image.begin() + long(offset))) << k;
        offset += sizes[k];
    }

    written.clear();
    loader.startLoader(0x20000400);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], Bytes({1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SdpLoader, WriteFilePacketOf100Bytes) {
    std::vector<Bytes> written;
    auto transport = std::make_unique<ScriptedTransport>(&written);
    transport->replies = {kAlive, {}, kComplete};
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::move(transport)));
    EXPECT_EQ(loader.writeLoader(pattern(100), 0x20000000), 0);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[1], Bytes({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0, 0x64, 0, 0, 0, 0, 0}));
}

TEST(SdpLoader, Results) {
    struct Case {
        const char* what;
        size_t imageSize;
        std::deque<Bytes> replies;
        int result;
        size_t writes;
    } cases[] = {
        {"boot loader silent: five status requests", 100, {}, 2, 5},
        {"short status replies, then an answer", 100, {{1, 2, 3}, {1, 2, 3, 4, 5, 6, 7}, kAlive, {}, kComplete}, 0, 5},
        {"early reply before the second chunk", 2000, {kAlive, {}, {0x56, 0x78, 0x78, 0x56}}, 3, 3},
        {"wrong completion word", 100, {kAlive, {}, {0x56, 0x78, 0x78, 0x56, 0x78, 0x56, 0x34, 0x12}}, 4, 3},
        {"completion too short for a value word", 100, {kAlive, {}, {0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88}}, 4, 3},
        {"no completion", 100, {kAlive, {}}, 4, 3},
        {"empty image: the command, then the completion", 0, {kAlive, kComplete}, 0, 2},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> written;
        auto transport = std::make_unique<ScriptedTransport>(&written);
        transport->replies = c.replies;
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::move(transport)));
        EXPECT_EQ(loader.writeLoader(pattern(c.imageSize), 0x20000000), c.result) << c.what;
        EXPECT_EQ(written.size(), c.writes) << c.what;
    }
}

TEST(SdpLoader, OneTransportOnly) {
    std::vector<Bytes> written;
    SDPLoader loader;
    EXPECT_EQ(loader.init(), 1);
    EXPECT_EQ(loader.writeLoader(pattern(4), 0), 2);
    EXPECT_FALSE(loader.setLoader(nullptr));
    auto refusing = std::make_unique<ScriptedTransport>(&written);
    refusing->opens = false;
    ASSERT_TRUE(loader.setLoader(std::move(refusing)));
    EXPECT_FALSE(loader.setLoader(std::make_unique<ScriptedTransport>(&written)));
    EXPECT_EQ(loader.init(), 6);  // still the first transport, which does not open

    SDPLoader usb;
    ASSERT_TRUE(usb.setLoader(std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130)));
    EXPECT_EQ(usb.init(), 6) << "no i.MX boot loader is attached to this machine";
}

// hidapi is one library for all HID transports: it is shut down once, when the last transport
// that started it goes, whatever the order and from however many threads; a transport that
// never started it does not shut it down.
TEST(SdpTransports, HidLibraryOutlivesEveryTransportUsingIt) {
    const int before = gHidExits;
    auto first = std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130);
    auto second = std::make_unique<HID_SDPLoader>(0x1FC9, 0x0130);
    EXPECT_FALSE(first->init()) << "no i.MX boot loader is attached to this machine";
    EXPECT_FALSE(second->init());
    EXPECT_FALSE(second->init());
    HID_SDPLoader(0x1FC9, 0x0130);
    first.reset();
    EXPECT_EQ(gHidExits, before) << "hidapi shut down under a transport that still uses it";

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 10; i++) HID_SDPLoader(0x1FC9, 0x0130).init();
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(gHidExits, before);
    second.reset();
    EXPECT_EQ(gHidExits, before + 1);
}

// Replies too short (or too long, for HID) carry no value word; the value is ORed in.
TEST(SdpTransports, ValueWords) {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    Serial_SDPLoader serial("unused");
    struct {
        SDPLoader_Interface* transport;
        size_t size;
        size_t offset;
        bool ok;
        uint32_t value;
    } cases[] = {
        {&hid, 69, 0, false, 0},           {&hid, 70, 0, true, 0x0B0A0908},    {&hid, 71, 0, false, 0},
        {&hid, 70, 15, true, 0x1A191817},  {&hid, 70, 16, false, 0},           {&serial, 7, 0, false, 0},
        {&serial, 8, 0, true, 0x09080706}, {&serial, 12, 0, true, 0x09080706}, {&serial, 64, 16, false, 0},
        {&serial, 0, 0, false, 0},
    };
    for (const auto& c : cases) {
        Bytes reply(c.size);
        for (size_t i = 0; i < c.size; i++) reply[i] = uint8_t(i + 2);
        uint32_t value = 0;
        EXPECT_EQ(c.transport->getDataFromBuffer(reply, c.offset, value), c.ok) << c.size << " " << c.offset;
        EXPECT_EQ(value, c.value) << c.size << " " << c.offset;
    }
    Bytes reply(8, 0);
    reply[4] = 0x01;
    uint32_t value = 0x80000000;
    EXPECT_TRUE(serial.getDataFromBuffer(reply, 0, value));
    EXPECT_EQ(value, 0x80000001u);
}

TEST(SdpSerial, InitRefusesWhatIsNoTerminal) {
    char file[] = "/tmp/mv-sdp-notatty-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    for (const char* port : {"/nonexistent/tty", static_cast<const char*>(file)}) {
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(port)));
        EXPECT_EQ(loader.init(), 6) << port;
        EXPECT_EQ(loader.writeLoader(pattern(4), 0), 2) << port;
    }
    close(fd);
    unlink(file);
}

// A port that takes no more bytes: the write gives up after a bounded time with what it wrote.
TEST(SdpSerial, WriteToAStuckPortEnds) {
    int master, slave;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Serial_SDPLoader serial(name);
    ASSERT_TRUE(serial.init());
    Bytes packet(1 + (4 << 20), 0x55);
    auto start = std::chrono::steady_clock::now();
    ssize_t written = serial.writeData(packet);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, ssize_t(packet.size() - 1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    close(slave);
    close(master);
}

TEST(SdpEmulatedBootLoader, MemoryEqualsTheImage) {
    bootrom::Emulator rom("sdp");
    ASSERT_TRUE(rom.ready());
    std::string port = rom.port();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(port.c_str())));
    ASSERT_EQ(loader.init(), 0);
    Bytes image = pattern(70001);
    ASSERT_EQ(loader.writeLoader(image, 0x00907000), 0);
    loader.startLoader(0x00907400);
    EXPECT_TRUE(rom.waitLog("jump 0x00907400"));
    EXPECT_EQ(rom.stopAndDump(), image);
    ASSERT_EQ(rom.logLines("EV dump").size(), 1u);
    EXPECT_NE(rom.logLines("EV dump")[0].find("0x00907000 70001 bytes"), std::string::npos);
}

TEST(SdpEmulatedBootLoader, Faults) {
    // The early reply is looked for before each chunk without waiting: the image is larger than
    // a terminal buffers, so the loader is still sending when the answer is there.
    struct {
        const char* fault;
        int result;
    } cases[] = {
        {"silent=on", 2},
        {"early_reply=1024", 3},
        {"completion=0x12345678", 4},
    };
    for (const auto& c : cases) {
        bootrom::Emulator rom("sdp", {c.fault});
        ASSERT_TRUE(rom.ready());
        std::string port = rom.port();
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(port.c_str())));
        ASSERT_EQ(loader.init(), 0);
        EXPECT_EQ(loader.writeLoader(pattern(512 * 1024), 0x00907000), c.result) << c.fault;
    }
}

}  // namespace

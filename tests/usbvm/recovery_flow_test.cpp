// The built Updater's i.MX recovery against a chip of the virtual module: the ROM's SDP boot
// loader takes the recovery loader's blocks and jumps; the chip comes back on USB as a
// recovery loader under B007C0DE whose system entity shows the chip's identifier; the
// firmware goes over the ordinary upgrade sequence and the module reboots under its own
// serial number with the new build. The ROM is reached over USB HID and over a serial line.
// The guest has no Python for the reference update server: a small server on loopback
// answers the few requests of the update server protocol that recovery makes, from BIRD
// files built here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "../support/direct_links.h"
#include "../support/program.h"
#include "../support/scratch_dir.h"
#include "../updater/upgrade_helpers.h"
#include "Entity.h"
#include "KeyValueStore.h"
#include "Module.h"
#include "guest_bird.h"
#include "guest_support.h"

namespace usbvm {
namespace {

using std::chrono::seconds;

constexpr uint32_t kDevice = 0x4D56EC30;
constexpr uint32_t kRecoveryBuild = 2001;
const char* const kUidLine = "uid = 0xA1A2A3A4 0xB1B2B3B4 0xC1C2C3C4 0xD1D2D3D4\n";
const char* const kFingerprint = "[ A1A2A3A4 B1B2B3B4 C1C2C3C4 D1D2D3D4 ]";

Bytes Noise(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

Bytes Description(uint32_t build, uint32_t serial) { return BirdDescription(build, "2.16.1", serial, "MVX"); }

// The recovery loader: two loader blocks, without an entry block (the jump goes to
// 0x20000400).
const BirdBlocks kLoaderBlocks = {{0, block(0x20000000, Noise(3000, 1))}, {0, block(0x20000BB8, Noise(600, 2))}};

// The device's recovery build: the loader blocks and a firmware image that the virtual module
// boots (its header, its serial-number word, then code).
Bytes RecoveryBuild() {
    Bytes firmware = bootableBlock(0x08000000, kDevice, 0x02100001, kRecoveryBuild, 17, 6000);
    const Bytes code = Noise(firmware.size() - 28, 3);
    std::copy(code.begin(), code.end(), firmware.begin() + 28);
    BirdBlocks blocks = kLoaderBlocks;
    blocks.push_back({1, firmware});
    blocks.push_back({4, Description(kRecoveryBuild, kDevice)});
    return Bird(blocks);
}

Bytes DefaultRecoveryImage() {
    BirdBlocks blocks = kLoaderBlocks;
    blocks.push_back({4, Description(1, 0xB007C0DE)});
    return Bird(blocks);
}

std::string Base64(const Bytes& bytes) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        for (size_t k = 0; k < 4; ++k) out += i + k <= bytes.size() ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

// Answers GET /cgi/u?op=... on 127.0.0.1 from a table of builds per serial number and one
// chip's recovery entry, and keeps the request targets.
class UpdateServer {
public:
    UpdateServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/cgi/u";
        thread_ = std::thread([this] { Serve(); });
    }
    ~UpdateServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    void AddBuild(const std::string& serial, uint32_t build, const Bytes& file) {
        std::lock_guard<std::mutex> lock(mutex_);
        builds_[serial][build] = Base64(file);
    }
    // The chip whose fingerprint words (each "%08X", joined by %20) belong to serial and build.
    void AddChip(const std::string& words, const std::string& serial, uint32_t build) {
        std::lock_guard<std::mutex> lock(mutex_);
        chips_[words] = "ok\n" + serial + "\n" + std::to_string(build) + "\n";
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    std::string url;

private:
    std::string Reply(const std::string& target) {
        std::map<std::string, std::string> query;
        std::string rest = target.substr(target.find('?') + 1);
        for (size_t at = 0; at < rest.size();) {
            size_t end = rest.find('&', at);
            if (end == std::string::npos) end = rest.size();
            const std::string pair = rest.substr(at, end - at);
            query[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
            at = end + 1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(target);
        const std::string op = query["op"];
        if (op == "hi") return "ok\n";
        if (op == "fix") return chips_.count(query["fp"]) ? chips_[query["fp"]] : "error unknown chip\n";
        auto device = builds_.find(query["sn"]);
        if (device == builds_.end() || device->second.empty()) return "error unknown device\n";
        if (op == "qu") return "ok\n" + std::to_string(device->second.rbegin()->first) + "\nMVXFW1\n";
        if (op == "builds") {
            std::string body = "ok\n";
            for (const auto& entry : device->second) body += std::to_string(entry.first) + ";2.16.1\n";
            return body;
        }
        if (op == "bird" && device->second.count(std::stoul(query["bld"]))) {
            return "ok\n" + device->second[std::stoul(query["bld"])] + "\n";
        }
        return "error unknown build\n";
    }

    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd in{connection, POLLIN, 0};
                if (::poll(&in, 1, 5000) != 1) break;
                const ssize_t n = ::read(connection, chunk, sizeof chunk);
                if (n <= 0) break;
                request.append(chunk, static_cast<size_t>(n));
            }
            const size_t start = request.find(' ') + 1;
            const std::string body = Reply(request.substr(start, request.find(' ', start) - start));
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t n = ::write(connection, reply.data() + sent, reply.size() - sent);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::map<uint32_t, std::string>> builds_;
    std::map<std::string, std::string> chips_;
    std::vector<std::string> requests_;
};

bool RomPresent() {
    for (const UsbDevice& device : ListUsbDevices()) {
        if (device.vendorId == 0x1FC9 && device.productId == 0x0130) return true;
    }
    return false;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The i.MX chip of device kDevice, with the lines that put its ROM somewhere.
std::string Chip(const std::string& lines) {
    char head[64];
    std::snprintf(head, sizeof head, "[sdp chip]\nserial = 0x%08X\n", kDevice);
    return head + std::string(kUidLine) + "loader_model = 19\n" + lines;
}

// The device is back on USB under its own serial number and runs the recovery build.
void ExpectRecovered() {
    Module module(2, uint8_t(0));
    ASSERT_EQ(module.setConfig(DirectLinks()), aErrNone);
    ASSERT_TRUE(WaitUntil([&] { return module.discoverAndConnect(USB, kDevice) == aErrNone; }, seconds(20)));
    SystemClass system;
    system.init(&module, 0);
    uint32_t build = 0;
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, kRecoveryBuild);
    module.disconnect();
}

class ImxRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(server.url.empty()) << "no loopback socket for the update server";
        server.AddBuild("B007C0DE", 1, DefaultRecoveryImage());
        server.AddBuild("4D56EC30", kRecoveryBuild, RecoveryBuild());
        server.AddChip("A1A2A3A4%20B1B2B3B4%20C1C2C3C4%20D1D2D3D4", "4D56EC30", kRecoveryBuild);
    }
    ProgramRun Updater(std::vector<std::string> words, bool terminal = false) {
        words.insert(words.begin(), ProgramDir() + "/Updater");
        for (const std::string& w : {std::string("-i"), scratch.path, std::string("-u"), server.url})
            words.push_back(w);
        return ::RunProgram(words, {}, terminal, 200);
    }
    std::string Stored(const std::string& serial, const std::string& name) {
        return ReadText(scratch.path + "/updater/" + serial + "/" + name);
    }

    UpdateServer server;
    ScratchDir scratch{"usbvm-recovery"};
};

// -N with no default recovery image in the store: it is fetched with the messages muted (the
// spinner still turns on a terminal) and kept under B007C0DE; the loader's blocks go to the
// ROM, the identifier is read from the loader, and the loader is reset: the ROM is back.
TEST_F(ImxRecovery, IdentifiesWithTheDefaultRecoveryImage) {
    Simulator sim(Chip("usb = dummy_udc.0\n"), {});
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(WaitUntil(RomPresent, seconds(10)));
    ProgramRun run = Updater({"-N", "-s", "USB"}, true);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("(Downloading)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("build"), std::string::npos) << "the download's messages are muted: " << run.out;
    EXPECT_NE(run.out.find(std::string(kFingerprint) + "\r\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    const Bytes image = DefaultRecoveryImage();
    EXPECT_EQ(Stored("B007C0DE", "1.bird"), std::string(image.begin(), image.end()));
    EXPECT_EQ(KeyValueStore((scratch.path + "/updater/B007C0DE/.settings").c_str()).GetString("LATEST_DOWNLOAD"),
              "1.bird");
    EXPECT_TRUE(WaitUntil(RomPresent, seconds(10))) << "the loader was reset";
    EXPECT_TRUE(WaitUntil([] { return !UsbDevicePresent("B007C0DE"); }, seconds(5)));
}

// -U -t RECOVER -s USB: the server names the device and its recovery build, which is fetched
// and given to the loader; the module boots it under its own serial number.
TEST_F(ImxRecovery, RecoversOverUsb) {
    Simulator sim(Chip("usb = dummy_udc.1\n"), {});
    ASSERT_TRUE(sim.Ready());
    ASSERT_TRUE(WaitUntil(RomPresent, seconds(10)));
    ProgramRun run = Updater({"-U", "-t", "RECOVER", "-s", "USB"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Recovering firmware with build: 2001\nDownloading firmware build 2001\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Transferring firmware block 1 of 1, 6000 bytes\nTransferred 1 blocks, 6000 total bytes\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Update time: "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> requests = server.Requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(),
                        "/cgi/u?brief=true&fp=A1A2A3A4%20B1B2B3B4%20C1C2C3C4%20D1D2D3D4&op=fix&"),
              requests.end());
    const Bytes build = RecoveryBuild();
    EXPECT_EQ(Stored("4D56EC30", "2001.bird"), std::string(build.begin(), build.end()));
    ASSERT_NO_FATAL_FAILURE(ExpectRecovered());
}

// The ROM on a serial line, the loader's module then on USB, and a named file: no server
// request at all.
TEST_F(ImxRecovery, RecoversOverASerialPortFromANamedFile) {
    const std::string port = scratch.path + "/tty", file = scratch.path + "/recovery.bird";
    const Bytes build = RecoveryBuild();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(build.data()), std::streamsize(build.size()));
    Simulator sim(Chip("pty = " + port + "\nloader_usb = dummy_udc.2\n"), {});
    ASSERT_TRUE(sim.Ready());
    ProgramRun run = Updater({"-U", "-t", "RECOVER", "-s", port, "-f", file, "-d", "4D56EC30"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Recovering from Birdfile: " + file + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(server.Requests().empty());
    ASSERT_NO_FATAL_FAILURE(ExpectRecovered());
}

}  // namespace
}  // namespace usbvm

#include "bootrom.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "atomicfile.h"
#include "config.h"
#include "eventlog.h"
#include "imx_sdp.h"
#include "lpc_isp.h"
#include "module.h"
#include "ports.h"
#include "wire.h"

namespace mvsim {

namespace {

// The i.MX ROM's HID reports: output 1 (a 16-byte command) and 2 (up to 1024 data bytes),
// input 3 (the 4-byte security mode) and 4 (64 bytes of status or data), on a vendor page.
const std::vector<uint8_t> kSdpReportDescriptor = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x80, 0x95, 0x40, 0x91, 0x02,
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xC0,  // end collection
};

std::string hex32(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The ROM's traffic in the log: received and sent bytes gathered into runs, each direction on
// its own. Text runs end at each line feed; binary ones where the other direction speaks, or
// with each message (HID reports). A pause also ends a run.
class TrafficRuns {
public:
    TrafficRuns(Link& link, const Module& module, bool text, bool perMessage)
        : link_(link), module_(module), text_(text), perMessage_(perMessage) {}

    void bytes(bool received, const std::vector<uint8_t>& data, Clock::time_point now) {
        Run& run = received ? rx_ : tx_;
        if (!text_) flush(received ? tx_ : rx_);
        for (uint8_t b : data) {
            run.bytes.push_back(b);
            if ((text_ && b == '\n') || run.bytes.size() >= 1024) flush(run);
        }
        run.last = now;
        if (perMessage_) flush(run);
    }
    void event(const std::string& text) {
        if (!text_) flush();
        link_.note(&module_, text);
    }
    void idle(Clock::time_point now) {
        for (Run* run : {&rx_, &tx_})
            if (!run->bytes.empty() && now - run->last > kPause) flush(*run);
    }
    Clock::time_point next() const {
        Clock::time_point next = Clock::time_point::max();
        for (const Run* run : {&rx_, &tx_})
            if (!run->bytes.empty()) next = std::min(next, run->last + kPause + std::chrono::milliseconds(1));
        return next;
    }
    void flush() {
        flush(rx_);
        flush(tx_);
    }

private:
    static constexpr std::chrono::milliseconds kPause{5};
    struct Run {
        const char* name;
        std::vector<uint8_t> bytes;
        Clock::time_point last;
    };
    void flush(Run& run) {
        if (run.bytes.empty()) return;
        std::string shown;
        if (text_) {
            shown = "\"" + rom::escape(run.bytes.data(), run.bytes.size()) + "\"";
        } else {
            size_t n = std::min<size_t>(run.bytes.size(), 32);
            shown = hexBytes(std::vector<uint8_t>(run.bytes.begin(), run.bytes.begin() + static_cast<long>(n)));
            if (n < run.bytes.size()) shown += " ... (" + std::to_string(run.bytes.size()) + " bytes)";
        }
        run.bytes.clear();
        link_.log().traffic(run.name, link_.name(), &module_, shown);
    }

    Link& link_;
    const Module& module_;
    bool text_, perMessage_;
    Run rx_{"RX", {}, {}}, tx_{"TX", {}, {}};
};

// The USB side of an i.MX chip. A ROM on USB is the ROM's HID device while the ROM runs, one
// report per write; when the chip runs other firmware (the recovery loader, and then what it
// writes) the device leaves the bus and a module's comes on the same controller, and back when
// the chip returns to its ROM. The loader of a ROM on a serial line has a USB device only while
// it runs: its session ends for good (Close) when the chip returns to the ROM.
class BootRomUsb : public Channel {
public:
    BootRomUsb(const Module& module, bool romOnUsb, const std::string& udc) : module_(module), romOnUsb_(romOnUsb) {
        udc_ = udc == "on" ? "" : udc;
        start(romOnUsb);
    }

    const std::string& udc() const { return udc_; }
    int fd() const override { return gadget_ ? gadget_->fd() : -1; }
    ssize_t write(const uint8_t* data, size_t size) override {
        // Input report 3 carries 4 bytes, 4 carries 64.
        if (hid_) size = std::min<size_t>(size, data[0] == 3 ? 5 : 1 + rom::SdpEngine::kHidStatusBytes);
        return ::send(fd(), data, size, MSG_NOSIGNAL);
    }
    SessionEnd sessionEnd() const override {
        return !romOnUsb_ && module_.firmware().stage == Firmware::Stage::BootRom ? SessionEnd::Close
                                                                                  : SessionEnd::Rejoin;
    }
    void rejoin(const Module& module) override {
        bool rom = module.firmware().stage == Firmware::Stage::BootRom;
        if (gadget_ && rom == hid_) return gadget_->reenumerate(kUsbResetOffMs, module.firmware().usb);
        // Another function: the last report or packets go out first, then the device is rebuilt.
        auto end = Clock::now() + std::chrono::milliseconds(kDrainMs);
        while (gadget_ && !gadget_->drained() && Clock::now() < end) ::poll(nullptr, 0, 5);
        gadget_.reset();
        try {
            start(rom);
        } catch (const std::exception& e) {
            // The chip stays off the bus; the simulator carries on with its other modules.
            std::fprintf(stderr, "mvsim: USB %s: %s\n", serialText(module.config().serial).c_str(), e.what());
        }
    }
    std::string describe() const override { return std::string(hid_ ? "usb-hid " : "usb ") + udc_; }
    bool hostPresent() const override { return true; }
    std::unique_ptr<Framing> packetFraming() const override { return std::make_unique<RawFraming>(); }

private:
    // How long a device that leaves the bus waits for its last transfer to be taken.
    static constexpr unsigned kDrainMs = 200;

    void start(bool hid) {
        UsbGadgetConfig g = moduleGadgetConfig(module_);
        g.udc = udc_;
        if (hid) {
            g.name += "_rom";
            g.hidReportDescriptor = kSdpReportDescriptor;
        }
        auto gadget = std::make_unique<UsbGadget>(g);
        gadget->start();
        udc_ = gadget->udc();  // the same controller from now on
        gadget_ = std::move(gadget);
        hid_ = hid;
    }

    const Module& module_;
    bool romOnUsb_;
    std::string udc_;
    std::unique_ptr<UsbGadget> gadget_;
    bool hid_ = false;
};

// The recovery loader's TCP port: it lasts while the chip runs other firmware than its ROM.
class LoaderTcpPort : public TcpListenPort {
public:
    using TcpListenPort::TcpListenPort;
    bool finished() const override { return module().firmware().stage == Firmware::Stage::BootRom; }
};

class BootRomPersonality : public Personality {
public:
    BootRomPersonality(Link& link, Module& module, PortContext& context)
        : link_(link),
          module_(module),
          context_(context),
          rom_(romOf(module)),
          usb_(module.config().usb.has_value()),
          rate_(usb_ ? 0 : module.config().bootRom->baud),
          runs_(link, module, rom_.engine().textual(), usb_) {
        rom_.engine().onEvent = [this](const std::string& text) { runs_.event(text); };
        link_.pace(rate_);
    }
    ~BootRomPersonality() override {
        rom_.engine().onEvent = nullptr;
        runs_.flush();
    }

    void received(const uint8_t* data, size_t size, Clock::time_point now) override {
        runs_.bytes(true, std::vector<uint8_t>(data, data + size), now);
        rom_.engine().receive(data, size, now);
        pump(now);
    }
    Clock::time_point service(Clock::time_point now) override {
        pump(now);
        runs_.idle(now);
        return std::min(rom_.engine().deadline(), runs_.next());
    }
    bool idle() const override { return rom_.engine().deadline() == Clock::time_point::max(); }
    void goodbye() override {
        pump(Clock::now());
        runs_.flush();
        if (!finished_) rom_.dump(link_, module_);
    }

private:
    static BootRom& romOf(Module& module) {
        if (!module.bootRom) module.bootRom = std::make_shared<BootRom>(module.config());
        return *module.bootRom;
    }

    // Sends what the engine has due, follows a rate the LPC ROM was told to use, and sees
    // whether the ROM has handed over.
    void pump(Clock::time_point now) {
        for (auto& message : rom_.engine().take(now)) {
            runs_.bytes(false, message, now);
            link_.queue(message, &module_);
        }
        link_.flush(now);
        if (rom_.lpc && rate_ && rom_.lpc->baudRate() && rom_.lpc->baudRate() != rate_) {
            // Bytes already queued still go at the old rate; close enough for a rate change.
            rate_ = rom_.lpc->baudRate();
            link_.pace(rate_);
        }
        if (finished_) return;
        if (rom_.lpc && rom_.lpc->state() == rom::LpcIsp::State::Running) {
            finished_ = true;
            rom_.dump(link_, module_);
        } else if (rom_.sdp && rom_.sdp->jumped() && !module_.config().bootRom->sdp.afterJump) {
            finished_ = true;
            startLoader();
        }
    }

    // The jump into the image written: the memory is final, and the chip restarts running the
    // recovery loader. The ROM's USB device comes back as the loader's on the same controller
    // (Rejoin); a ROM's serial line carries what the chip now runs, and the loader of a chip on
    // a serial line shows up on the transports the configuration names (PortContext::add). The
    // loader runs from RAM: unless it is given firmware to boot, a reset brings the ROM back,
    // which starts over.
    void startLoader() {
        runs_.flush();
        rom_.dump(link_, module_);
        rom_.sdp->restart();
        link_.note(&module_, "loader " + serialText(kLoaderSerial));
        module_.bootNext(recoveryLoaderFirmware(module_.config()));
        context_.reboot(module_);
        module_.bootNext(bootRomFirmware(module_.config()));
        if (!usb_) openLoaderUsb();
        openLoaderTcp();
    }

    void added(std::unique_ptr<Port> port) {
        link_.note(&module_, "port " + port->announcement());
        context_.add(std::move(port));
    }

    void openLoaderUsb() {
        const auto& where = module_.config().bootRom->loaderUsb;
        if (!where || *where == "off") return;
        try {
            auto channel = std::make_unique<BootRomUsb>(module_, false, *where);
            std::string line = "USB " + serialText(module_.serial()) + " " + channel->udc();
            added(std::make_unique<SessionPort>("USB", std::move(channel), module_, context_, line));
        } catch (const std::exception& e) {
            link_.note(&module_, std::string("port-failed usb: ") + e.what());
        }
    }

    void openLoaderTcp() {
        const auto& port = module_.config().bootRom->loaderTcp;
        if (!port) return;
        try {
            const auto& listen = module_.config().listen.value_or(context_.config().listen);
            added(std::make_unique<LoaderTcpPort>(module_, listen, *port, context_));
        } catch (const std::exception& e) {
            link_.note(&module_, std::string("port-failed tcp: ") + e.what());
        }
    }

    Link& link_;
    Module& module_;
    PortContext& context_;
    BootRom& rom_;
    bool usb_;
    unsigned rate_;
    TrafficRuns runs_;
    bool finished_ = false;  // the ROM started code: its memory is dumped, nothing more is due
};

}  // namespace

Firmware bootRomFirmware(const ModuleConfig& c) {
    Firmware f;
    f.stage = Firmware::Stage::BootRom;
    f.personality = "boot-rom";
    f.serial = c.serial;
    f.model = c.model;
    if (c.bootRom->kind == BootRomConfig::Kind::Sdp) {
        f.usb.vendorId = 0x1FC9;
        f.usb.productId = 0x0130;
        f.usb.manufacturer = "NXP";
        f.usb.product = "i.MX serial download (mvsim)";
    }
    return f;
}

Firmware recoveryLoaderFirmware(const ModuleConfig& c) {
    const BootRomConfig& r = *c.bootRom;
    Firmware f;
    f.stage = Firmware::Stage::Loader;
    f.personality = "device";
    f.serial = kLoaderSerial;
    f.version = r.loaderVersion;
    f.build = r.loaderBuild;
    f.model = r.loaderModel;
    f.usb.vendorId = 0x24FF;
    f.usb.productId = r.loaderModel;
    f.usb.serial = serialText(kLoaderSerial);
    f.usb.manufacturer = "Moravenix";
    f.usb.product = "Moravenix recovery loader";
    return f;
}

BootRom::BootRom(const ModuleConfig& c) : lpc(nullptr), sdp(nullptr), dumpPath_(c.bootRom->dump) {
    if (c.bootRom->kind == BootRomConfig::Kind::Lpc) {
        engine_.reset(lpc = new rom::LpcIsp(c.bootRom->lpc));
    } else {
        auto transport = c.usb ? rom::SdpEngine::Transport::Hid : rom::SdpEngine::Transport::Serial;
        engine_.reset(sdp = new rom::SdpEngine(transport, c.bootRom->sdp));
    }
}

void BootRom::dump(Link& link, const Module& module) const {
    if (dumpPath_.empty()) return;
    uint32_t base = 0;
    rom::Bytes image = engine_->image(base);
    bool ok = writeFileAtomically(dumpPath_, image.data(), image.size());
    link.note(&module, std::string(ok ? "dump " : "dump FAILED ") + dumpPath_ + " " + hex32(base) + " " +
                           std::to_string(image.size()) + " bytes");
}

std::unique_ptr<Personality> makeBootRomPersonality(Link& link, Module& module, PortContext& context) {
    return std::make_unique<BootRomPersonality>(link, module, context);
}

void openBootRomUsb(Module& m, PortContext& context) {
    auto channel = std::make_unique<BootRomUsb>(m, true, *m.config().usb);
    std::string line = "USB " + serialText(m.serial()) + " " + channel->udc();
    context.add(std::make_unique<SessionPort>("USB", std::move(channel), m, context, line));
}

}  // namespace mvsim

#include "upgrade.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "module.h"
#include "protocol.h"

namespace mvsim {
namespace {

// Options of the upgrade command.
enum : uint8_t {
    optInit = 0,
    optData = 1,
    optLoad = 2,
    optPrepare = 3,
    optSum = 4,
    optWrite = 5,
    optReboot = 6,
    optStatus = 7,
    optDataArray = 10,
};
constexpr uint8_t kArraySet = 0x80 | optDataArray;  // option byte of a byte-array set
constexpr uint8_t kArrayAck = 0xC0 | optDataArray;  // ... and of its acknowledgement
constexpr uint8_t kRefused = 1;                     // status of a refused prepare or write
constexpr char kImageMagic[4] = {'M', 'V', 'F', 'W'};

using Fault = UpgradeFaultKind;
struct FaultEntry {
    const char* name;  // as the traffic log names it: "fault wrong-sum"
    UpgradeFault UpgradeConfig::*setting;
};
constexpr FaultEntry kFaults[] = {
    {"drop-data-ack", &UpgradeConfig::dropDataAck},
    {"wrong-data-count", &UpgradeConfig::wrongDataCount},
    {"wrong-sum", &UpgradeConfig::wrongSum},
    {"refuse-prepare", &UpgradeConfig::refusePrepare},
    {"zero-block-size", &UpgradeConfig::zeroBlockSize},
    {"refuse-write", &UpgradeConfig::refuseWrite},
    {"stall", &UpgradeConfig::stall},
};
static_assert(std::size(kFaults) == static_cast<size_t>(Fault::Count));

uint32_t getLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string hex8(uint32_t v) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string versionText(uint32_t v) {
    char text[40];
    if ((v >> 24) == 0x2F)
        std::snprintf(text, sizeof text, "%u.%u.%u", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    else
        std::snprintf(text, sizeof text, "%u.%u.%u", v >> 28, (v >> 24) & 0xF, v & 0xFFFFFF);
    return text;
}

}  // namespace

Firmware loaderFirmware(const ModuleConfig& c, const Firmware& from) {
    Firmware f = from;
    f.stage = Firmware::Stage::Loader;
    f.personality = "device";
    f.startMs = c.upgrade.loaderNeverReturns ? kAwayForGoodMs : c.upgrade.loaderStartMs;
    if (c.upgrade.loaderUsbSerial) f.usb.serial = *c.upgrade.loaderUsbSerial;
    return f;
}

namespace {

// Two of the blocks written since the loader started that share bytes, as "08000000 and
// 08000040"; empty when none do.
std::string overlap(std::vector<std::pair<uint32_t, uint64_t>> blocks) {
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 1; i < blocks.size(); ++i)
        if (blocks[i].first < blocks[i - 1].second && blocks[i].first < blocks[i].second)
            return hex8(blocks[i - 1].first) + " and " + hex8(blocks[i].first);
    return "";
}

// What the flash image boots into, or why it does not: the header must be there and name this
// module's model, the serial-number word it points to must hold this module's serial number (a
// generic build whose serial number was never written in holds a placeholder), and the blocks
// written since the loader started (when it wrote any) must not overlap and must hold that word.
std::optional<Firmware> imageFirmware(const ModuleConfig& c, const UpgradeState& s, std::string& why) {
    const auto& flash = s.flash;
    if (flash.size() < kImageHeaderSize || !std::equal(kImageMagic, kImageMagic + 4, flash.begin())) {
        why = "no image header";
        return std::nullopt;
    }
    uint32_t model = getLE32(&flash[12]);
    if (model != c.model) {
        why = "model " + std::to_string(model) + ", not " + std::to_string(c.model);
        return std::nullopt;
    }
    const auto& blocks = s.writtenBlocks();
    std::string overlapping = overlap(blocks);
    if (!overlapping.empty()) {
        why = "blocks at " + overlapping + " overlap";
        return std::nullopt;
    }
    uint32_t serialAt = getLE32(&flash[16]);
    if (serialAt) {
        uint64_t offset = uint64_t(serialAt) - c.upgrade.flashBase;
        if (serialAt < c.upgrade.flashBase || offset + 4 > flash.size()) {
            why = "serial-number word " + hex8(serialAt) + " outside flash";
            return std::nullopt;
        }
        bool inBlock = std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) {
            return b.first <= serialAt && uint64_t(serialAt) + 4 <= b.second;
        });
        if (!blocks.empty() && !inBlock) {
            why = "serial-number word " + hex8(serialAt) + " outside every block";
            return std::nullopt;
        }
        uint32_t serial = getLE32(&flash[offset]);
        if (serial != c.serial) {
            why = "serial number " + hex8(serial) + ", not " + hex8(c.serial);
            return std::nullopt;
        }
    }
    Firmware f = startingFirmware(c);
    f.version = getLE32(&flash[4]);
    f.build = getLE32(&flash[8]);
    f.startMs = c.upgrade.bootMs;
    return f;
}

std::string bootNote(const Firmware& f) {
    return "boot " + versionText(f.version) + " build " + std::to_string(f.build);
}

// Reads the flash file into the image; false when there is none or it cannot be read.
bool loadFlash(const ModuleConfig& c, UpgradeState& s, std::string& note) {
    FILE* f = std::fopen(c.upgrade.flashFile.c_str(), "rb");
    if (!f) {
        if (errno != ENOENT) note = "flash-file-error " + std::string(std::strerror(errno));
        return false;
    }
    s.flash.assign(c.upgrade.flashSize, 0xFF);
    size_t n = std::fread(s.flash.data(), 1, s.flash.size(), f);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        note = "flash-file-error unreadable";
        s.flash.clear();
        return false;
    }
    s.flashWritten = n > 0;
    return s.flashWritten;
}

}  // namespace

// One request, with everything it needs at hand.
struct UpgradeTarget {
    Module& m;
    UpgradeState& s;
    Sink& sink;
    const UpgradeConfig& c;

    bool firmwareBlocks() const { return m.firmware().stage == Firmware::Stage::Loader; }

    void reply(std::vector<uint8_t> data) { sink.send(m, Packet(m.address(), std::move(data)), true); }
    void status(uint8_t status, std::vector<uint8_t> more = {}) {
        std::vector<uint8_t> d{cmdUpgrade, optStatus, status};
        d.insert(d.end(), more.begin(), more.end());
        reply(std::move(d));
    }

    // Whether the fault strikes now; `position` is the data packet's number after the prepare,
    // 0 for other requests.
    bool strikes(Fault which, unsigned position = 0) {
        const auto& entry = kFaults[static_cast<size_t>(which)];
        const UpgradeFault& f = c.*entry.setting;
        if (!f.times) return false;
        if (f.blocks != UpgradeFault::Blocks::Any && (f.blocks == UpgradeFault::Blocks::Firmware) != firmwareBlocks())
            return false;
        if (f.at && position != f.at) return false;
        unsigned& fired = s.fired_[static_cast<size_t>(which)];
        if (f.times != UpgradeFault::kAlways && fired >= f.times) return false;
        ++fired;
        sink.note(&m, std::string("fault ") + entry.name);
        return true;
    }

    size_t pieceCapacity() const { return c.flashSize; }

    void take(const uint8_t* bytes, size_t n) {
        s.piece_.insert(s.piece_.end(), bytes, bytes + n);
        if (!firmwareBlocks()) s.loaderBytes_ += n;
    }

    // A stall holds every reply from the struck data packet on.
    unsigned dataPacket() {
        unsigned position = ++s.dataPackets_;
        if (strikes(Fault::Stall, position)) sink.stall(c.stallMs);
        return position;
    }

    void init() {
        if (!firmwareBlocks()) s.loaderBytes_ = 0;
        std::vector<uint8_t> d{cmdUpgrade, optInit};
        putBE32(d, c.loadBase);
        reply(std::move(d));
    }

    void prepare(const std::vector<uint8_t>& d) {
        if (d.size() < 7) return status(errShortCommand, {0, 0});
        if (strikes(Fault::RefusePrepare)) return status(kRefused, {0, 0});
        uint32_t address = getBE32(&d[3]);
        // The loader writes flash; the firmware takes a loader into RAM, wherever it is asked to.
        if (firmwareBlocks() && (address < c.flashBase || address - c.flashBase >= c.flashSize))
            return status(errRange, {0, 0});
        s.newBlock();
        s.prepared_ = true;
        s.writeAt_ = address;
        if (firmwareBlocks()) {
            auto& blocks = s.blocks_;
            auto retried = [&](const auto& b) { return b.first == address; };
            blocks.erase(std::remove_if(blocks.begin(), blocks.end(), retried), blocks.end());
            blocks.emplace_back(address, address);
        }
        uint16_t size = strikes(Fault::ZeroBlockSize) ? 0 : c.blockSize;
        status(errNone, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    }

    // [95, 1, bytes...]: answered with the count taken. Data that no prepare announced, or
    // that would overflow the piece, are not taken (count 0).
    void data(const std::vector<uint8_t>& d) {
        unsigned position = dataPacket();
        size_t n = d.size() - 2;
        if (!s.prepared_ || s.piece_.size() + n > pieceCapacity()) return reply({cmdUpgrade, optData, 0});
        if (strikes(Fault::DropDataAck, position)) return take(d.data() + 2, n);
        // A wrong count stands for bytes lost on the way: none of them are kept.
        if (strikes(Fault::WrongDataCount, position))
            return reply({cmdUpgrade, optData, static_cast<uint8_t>(n ? n - 1 : 1)});
        take(d.data() + 2, n);
        reply({cmdUpgrade, optData, static_cast<uint8_t>(n)});
    }

    // [95, 0x8A, 0x20 | index, up to 24 bytes, sequence]: one packet of a byte array, which
    // goes into the piece whole once its last packet is in, acknowledged then only. Sequence
    // numbers run 0-127 and wrap, so a number 0 starts a new array unless it is the one due.
    void arrayPacket(const std::vector<uint8_t>& d) {
        uint8_t index = d[2] & 0x1F;
        auto error = [&](uint8_t err) { reply({cmdUpgrade, kArrayAck, static_cast<uint8_t>(index | 0x80), err}); };
        if (d.size() < 4) return error(errShortCommand);
        if (index != 0) return error(errIndexRange);
        unsigned position = dataPacket();
        uint8_t sequence = d.back();
        uint8_t number = sequence & 0x7F;
        if (number == 0 && !(s.arrayActive_ && s.arrayNext_ == 0)) {
            s.arrayActive_ = true;
            s.arrayFailed_ = s.arrayUnacknowledged_ = false;
            s.arrayNext_ = 0;
            s.array_.clear();
        }
        if (!s.arrayActive_) return;  // the rest of an array that failed or was never begun
        auto fail = [&](uint8_t err) {
            s.arrayFailed_ = true;
            error(err);
        };
        if (!s.arrayFailed_) {
            if (number != s.arrayNext_)
                fail(errPacket);
            else if (!s.prepared_)
                fail(errMode);
            else if (s.piece_.size() + s.array_.size() + d.size() - 4 > pieceCapacity())
                fail(errSize);
        }
        if (!s.arrayFailed_) {
            s.array_.insert(s.array_.end(), d.begin() + 3, d.end() - 1);
            s.arrayNext_ = static_cast<uint8_t>((number + 1) & 0x7F);
            if (strikes(Fault::DropDataAck, position)) s.arrayUnacknowledged_ = true;
        }
        if (sequence & 0x80) return;
        bool ok = !s.arrayFailed_;
        s.arrayActive_ = false;
        if (!ok) return;
        take(s.array_.data(), s.array_.size());
        s.array_.clear();
        if (!s.arrayUnacknowledged_) reply({cmdUpgrade, kArrayAck, index});
    }

    void sum() {
        uint32_t total = 0;
        for (uint8_t b : s.piece_) total += b;
        if (strikes(Fault::WrongSum)) ++total;
        std::vector<uint8_t> more;
        putBE32(more, total);
        status(errNone, more);
    }

    // [95, 5, n_hi, n_lo]: the last n bytes taken go into flash where the block's next bytes
    // belong. Only a loader writes.
    void write(const std::vector<uint8_t>& d) {
        if (d.size() < 4) return status(errShortCommand);
        if (!firmwareBlocks() || !s.prepared_) return status(errMode);
        if (strikes(Fault::RefuseWrite)) return status(kRefused);
        size_t n = getBE16(&d[2]);
        if (n == 0 || n > s.piece_.size()) return status(errSize);
        uint64_t offset = uint64_t(s.writeAt_) - c.flashBase;
        if (offset + n > c.flashSize) return status(errRange);
        if (s.flash.empty()) s.flash.assign(c.flashSize, 0xFF);
        std::copy(s.piece_.end() - static_cast<long>(n), s.piece_.end(), s.flash.begin() + static_cast<long>(offset));
        s.flashWritten = true;
        s.piece_.clear();
        sink.note(&m, "flash-write " + hex8(s.writeAt_) + " " + std::to_string(n));
        s.writeAt_ += static_cast<uint32_t>(n);
        if (!s.blocks_.empty()) s.blocks_.back().second = uint64_t(s.writeAt_);
        if (!c.flashFile.empty()) saveFlash(offset, n);
        status(errNone);
    }

    // Writes the bytes just programmed into the flash file; a file shorter than the offset is
    // first filled with erased bytes.
    void saveFlash(uint64_t offset, size_t n) {
        FILE* f = std::fopen(c.flashFile.c_str(), "r+b");
        if (!f) f = std::fopen(c.flashFile.c_str(), "w+b");
        bool ok = f && std::fseek(f, 0, SEEK_END) == 0;
        long size = ok ? std::ftell(f) : -1;
        ok = ok && size >= 0;
        if (ok && uint64_t(size) < offset) {
            std::vector<uint8_t> erased(offset - uint64_t(size), 0xFF);
            ok = std::fwrite(erased.data(), 1, erased.size(), f) == erased.size();
        }
        ok = ok && std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
             std::fwrite(s.flash.data() + offset, 1, n, f) == n;
        int error = errno;
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok) sink.note(&m, "flash-file-error " + std::string(std::strerror(error)));
    }

    // The firmware starts its loader; the module goes away and comes back running it. A
    // module that has its loader running already says so.
    void load() {
        if (firmwareBlocks()) return reply({cmdUpgrade, optLoad, errNone});
        if (s.loaderBytes_ + s.piece_.size() == 0) {
            sink.note(&m, "loader-start-refused nothing loaded");
            return reply({cmdUpgrade, optLoad, errMode});
        }
        sink.note(&m, "loader-start");
        m.bootNext(loaderFirmware(m.config(), m.firmware()));
        sink.reboot(m);
        s.announce_ = true;
    }

    // The module boots what its flash holds; a firmware whose flash was never written restarts
    // as it is, and an image that does not boot leaves the module in its loader.
    void reboot() {
        Firmware next = m.firmware();
        if (firmwareBlocks() || s.flashWritten) {
            std::string why;
            if (auto image = imageFirmware(m.config(), s, why)) {
                next = *image;
                sink.note(&m, bootNote(next));
            } else {
                next = loaderFirmware(m.config(), m.firmware());
                sink.note(&m, "boot-refused " + why);
            }
        }
        m.bootNext(next);
        if (!c.rebootKeepsLink) return sink.reboot(m);
        // As through a link module: the module restarts, its links stay up.
        sink.note(&m, "reboot-keeps-link");
        m.restart();
    }

    void request(const std::vector<uint8_t>& d) {
        s.announce_ = false;
        if (d.size() < 2) return status(errShortCommand);
        uint8_t option = d[1];
        switch (option) {
            case optInit:
                return init();
            case optData:
                return data(d);
            case optLoad:
                return load();
            case optPrepare:
                return prepare(d);
            case optSum:
                return sum();
            case optWrite:
                return write(d);
            case optReboot:
                return reboot();
            case kArraySet:
                if (d.size() < 3) return reply({cmdUpgrade, kArrayAck, 0x80, errShortCommand});
                return arrayPacket(d);
            default:
                break;
        }
        // Other entity requests get the entity's error reply, other plain options a status.
        if (option & 0xC0) {
            uint8_t index = d.size() > 2 ? d[2] & 0x1F : 0;
            bool set = (option & 0xC0) == 0x80;
            uint8_t answer = upgradeImplements(option, index, option & 0xC0);
            if (answer == errNone) answer = errMode;
            return reply({cmdUpgrade, static_cast<uint8_t>(set ? option | 0xC0 : option & 0x3F),
                          static_cast<uint8_t>(index | 0x80), answer});
        }
        status(errInvalidOption);
    }
};

void UpgradeState::restarted() {
    newBlock();
    blocks_.clear();
    loaderBytes_ = 0;
    announce_ = false;
}

void UpgradeState::newBlock() {
    prepared_ = false;
    writeAt_ = 0;
    dataPackets_ = 0;
    piece_.clear();
    arrayActive_ = arrayFailed_ = arrayUnacknowledged_ = false;
    arrayNext_ = 0;
    array_.clear();
}

void handleUpgrade(Module& m, const Packet& p, Sink& sink) {
    UpgradeTarget{m, m.upgrade, sink, m.config().upgrade}.request(p.data);
}

uint8_t upgradeImplements(uint8_t option, uint8_t index, uint8_t flags) {
    if ((option & 0x3F) != optDataArray) return errInvalidOption;
    if (index != 0) return errIndexRange;
    return (flags & 0x40) ? static_cast<uint8_t>(errMode) : static_cast<uint8_t>(errNone);
}

Firmware firmwareAtStart(const ModuleConfig& c, UpgradeState& s, const Firmware& configured) {
    std::string& note = s.startNote;
    if (c.loaderAtStart) return loaderFirmware(c, configured);
    if (c.upgrade.flashFile.empty() || !loadFlash(c, s, note)) return configured;
    std::string why;
    if (auto image = imageFirmware(c, s, why)) {
        note = bootNote(*image);
        return *image;
    }
    note = "boot-refused " + why;
    return loaderFirmware(c, configured);
}

Clock::time_point announceLoaders(Module& endpoint, Clock::time_point now, Clock::time_point& due, Sink& sink) {
    bool any = false;
    auto announce = [&](Module& m) {
        if (!m.upgrade.announcing()) return;
        any = true;
        if (now >= due) sink.send(m, Packet(m.address(), {cmdUpgrade, optLoad, errNone}), false);
    };
    announce(endpoint);
    for (Module* m : endpoint.network) announce(*m);
    if (!any) return Clock::time_point::max();
    if (now >= due) due = now + kLoaderAnnouncePeriod;
    return due;
}

}  // namespace mvsim

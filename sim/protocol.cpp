/*
 * Answers a host's packets for an endpoint module and the modules behind it. handlePacket picks
 * the module by address, and handleOwn dispatches on the first data byte to the system, stream and
 * value entities, store slots, sysinfo, factory data, I2C or the upgrade handler. implements()
 * decides whether a command, option and index take a get or a set; it gates each entity request
 * and also answers sysinfo queries. Transfers in progress and enabled stream keys live in the
 * Session, while settings, slots and values change the Module.
 */
#include "protocol.h"

#include <algorithm>
#include <cstdio>

namespace mvsim {
namespace {

constexpr uint8_t cmdSystem = 3, cmdStore = 4, cmdI2C = 8, cmdDebug = 23, cmdSysInfo = 73, cmdStream = 93,
                  cmdFactory = 94;

// Options of the system entity.
enum class Kind { U8, U32, Bytes, Call, SubU32 };
struct SysOption {
    uint8_t option;
    Kind kind;
    bool get, set;
};
// Only options listed here exist for the system entity; implements() answers any other with
// errInvalidOption before systemGet or systemSet runs.
constexpr SysOption kSystem[] = {
    {1, Kind::U8, true, false},       // module address
    {2, Kind::U8, true, true},        // router address
    {3, Kind::U8, true, true},        // heartbeat interval
    {4, Kind::U8, true, true},        // LED
    {7, Kind::U32, true, false},      // firmware version
    {8, Kind::U8, true, false},       // model
    {9, Kind::U32, true, false},      // serial number
    {10, Kind::Call, false, true},    // save settings
    {11, Kind::Call, false, true},    // reset
    {20, Kind::U8, false, true},      // route the network's traffic to this link
    {32, Kind::Bytes, true, true},    // name
    {39, Kind::SubU32, true, false},  // unique identifier, words 3-0 by subindex 0-3
    {43, Kind::U32, true, false},     // build number
    {45, Kind::U32, true, false},     // protocol features
};

const SysOption* sysOption(uint8_t option) {
    for (const auto& o : kSystem)
        if (o.option == option) return &o;
    return nullptr;
}

// A parsed entity request. The option has its mode bits removed, the index is cut to 5 bits, and
// value points into the packet's data, so it is valid only while the packet lives.
struct Request {
    uint8_t command, option, index;
    bool get, set;
    const uint8_t* value;
    size_t valueLength;
};

// Whether an enabled stream key covers an item's key: same module, and each of command,
// option and index equal or 255.
bool keyCovers(uint32_t pattern, uint32_t key) {
    // Key layout, as streamSamples builds it: address in bits 24-31, command 16-23, option 8-15,
    // index 0-7. The address must match exactly, and 255 is a wildcard only in the lower bytes, so
    // 0x0A05FF00 covers 0x0A050300 but not the other way round.
    if ((pattern >> 24) != (key >> 24)) return false;
    for (int shift = 0; shift < 24; shift += 8) {
        uint8_t want = static_cast<uint8_t>(pattern >> shift);
        if (want != 255 && want != static_cast<uint8_t>(key >> shift)) return false;
    }
    return true;
}

Packet make(const Module& m, std::vector<uint8_t> data) { return Packet(m.address(), std::move(data)); }

// Replies repeat the option without request bits, a set's acknowledgement carries 0xC0, and
// an error reply answers in the form the requester waits for, with bit 7 on the index.
uint8_t replyOption(const Request& r) { return r.set ? (r.option | 0xC0) : r.option; }

// Layout [command, option, index | 0x80, code]. For a set of option 2 at index 0, that is
// [command, 0xC2, 0x80, code].
void ueiError(const Module& m, const Request& r, uint8_t err, Sink& sink) {
    sink.send(m, make(m, {r.command, replyOption(r), static_cast<uint8_t>(r.index | 0x80), err}), true);
}

void ueiAck(const Module& m, const Request& r, Sink& sink) {
    sink.send(m, make(m, {r.command, replyOption(r), r.index}), true);
}

// A value reply uses the plain option. Width 8 gives one byte, 16 gives two big-endian bytes, and
// any other width gives four.
void ueiValue(const Module& m, const Request& r, unsigned width, uint32_t v, Sink& sink) {
    std::vector<uint8_t> d{r.command, r.option, r.index};
    if (width == 8)
        d.push_back(static_cast<uint8_t>(v));
    else if (width == 16)
        putBE16(d, static_cast<uint16_t>(v));
    else
        putBE32(d, v);
    sink.send(m, make(m, d), true);
}

// A byte array goes out in chunks of up to 24 bytes, each followed by a sequence byte:
// bit 7 when more follow, bits 0-6 the chunk's number.
void ueiBytes(const Module& m, const Request& r, const std::vector<uint8_t>& bytes, Sink& sink) {
    // A do-while, so an empty array still sends one packet holding only sequence byte 0. A 30-byte
    // name goes out as 24 bytes with 0x80, then 6 bytes with 0x01.
    size_t at = 0;
    unsigned n = 0;
    do {
        size_t take = std::min<size_t>(24, bytes.size() - at);
        std::vector<uint8_t> d{r.command, r.option, r.index};
        d.insert(d.end(), bytes.begin() + at, bytes.begin() + at + take);
        at += take;
        d.push_back(static_cast<uint8_t>((n++ & 0x7F) | (at < bytes.size() ? 0x80 : 0)));
        sink.send(m, make(m, d), true);
    } while (at < bytes.size());
}

// A subindex of -1 matches only items configured without one. The first match in configuration
// order wins.
Value* findValue(Module& m, uint8_t command, uint8_t option, uint8_t index, int subindex) {
    for (auto& v : m.values) {
        const auto& c = v.config;
        int sub = c.subindex ? *c.subindex : -1;
        if (c.command == command && c.option == option && c.index == index && sub == subindex) return &v;
    }
    return nullptr;
}

// Flag 0x40 asks for a get and 0x80 for a set; a request may ask for both, and flags with neither
// bit always pass.
uint8_t flagsError(bool canGet, bool canSet, uint8_t flags) {
    if ((flags & 0x40) && !canGet) return errMode;
    if ((flags & 0x80) && !canSet) return errMode;
    return errNone;
}

// Narrows in the order command, index, option, subindex, so the error names the first level that
// nothing matched. A known command with an unused index gives errIndexRange; a known index with an
// unknown option gives errInvalidOption. width is set only on success.
uint8_t checkValue(const Module& m, const Request& r, int subindex, unsigned& width) {
    bool entity = false, index = false, option = false;
    for (const auto& v : m.values) {
        const auto& c = v.config;
        if (c.command != r.command) continue;
        entity = true;
        if (c.index != r.index) continue;
        index = true;
        if (c.option != r.option) continue;
        option = true;
        int sub = c.subindex ? *c.subindex : -1;
        if (sub == subindex) {
            width = c.width;
            return errNone;
        }
    }
    if (!entity) return errInvalidEntity;
    if (!index) return errIndexRange;
    if (!option) return errInvalidOption;
    return errIndexRange;  // no such subindex
}

void systemSet(Module& m, const Request& r, const SysOption& o, Sink& sink) {
    // Call options acknowledge first, so the ack is sent before the save or the reboot. Option 10
    // saves, and the other Call option in kSystem, 11, reboots the module.
    if (o.kind == Kind::Call) {
        ueiAck(m, r, sink);
        if (r.option == 10) {
            m.save();
            sink.note(&m, "save");
        } else {
            sink.note(&m, "reset");
            sink.reboot(m);
        }
        return;
    }
    // Every settable option left here (2, 3, 4, 20) takes exactly one byte; the name, option 32,
    // went to arraySet.
    if (r.valueLength != 1) return ueiError(m, r, errSize, sink);
    uint8_t v = r.value[0];
    switch (r.option) {
        case 2:
            // The router address must be nonzero and even, so 0x21 is refused with errRange.
            // Changes land in current only; save copies them to saved, which a restart restores.
            if (v == 0 || (v & 1)) return ueiError(m, r, errRange, sink);
            m.current.router = v;
            break;
        case 3:
            m.current.heartbeat = v;
            sink.note(&m, "heartbeat-interval " + std::to_string(v));
            break;
        case 4:
            m.current.led = v;
            break;
        case 20:
            m.routeToMe = v;
            sink.note(&m, "routeToMe " + std::to_string(v));
            break;
    }
    ueiAck(m, r, sink);
}

void systemGet(Module& m, const Request& r, Sink& sink) {
    switch (r.option) {
        case 1:
            return ueiValue(m, r, 8, m.address(), sink);
        case 2:
            return ueiValue(m, r, 8, m.current.router, sink);
        case 3:
            return ueiValue(m, r, 8, m.current.heartbeat, sink);
        case 4:
            return ueiValue(m, r, 8, m.current.led, sink);
        case 7:
            return ueiValue(m, r, 32, m.firmware().version, sink);
        case 8:
            return ueiValue(m, r, 8, m.firmware().model, sink);
        case 9:
            return ueiValue(m, r, 32, m.serial(), sink);
        case 32: {
            const auto& n = m.current.name;
            return ueiBytes(m, r, std::vector<uint8_t>(n.begin(), n.end()), sink);
        }
        case 39:
            // The subindex comes in the first value byte. A missing one gives errShortCommand, and
            // one above 3 gives errIndexRange.
            if (r.valueLength < 1) return ueiError(m, r, errShortCommand, sink);
            if (r.value[0] > 3) return ueiError(m, r, errIndexRange, sink);
            // Last word first: a host reads subindex s into word 3 - s of the identifier.
            return ueiValue(m, r, 32, m.config().uid[3 - r.value[0]], sink);
        case 43:
            return ueiValue(m, r, 32, m.firmware().build, sink);
        case 45:
            return ueiValue(m, r, 32, m.firmware().features, sink);
    }
}

// One packet of a byte-array set. Only the last packet of the sequence is answered.
void arraySet(Module& m, Session& s, const Request& r, Sink& sink) {
    auto& a = s.of(m).array;
    if (r.valueLength < 1) return ueiError(m, r, errShortCommand, sink);
    uint8_t seq = r.value[r.valueLength - 1];
    uint8_t number = seq & 0x7F;
    bool more = seq & 0x80;
    // Chunk 0 always starts a new transfer and drops one in progress. Later chunks that arrive
    // with no transfer active are ignored without a reply.
    if (number == 0) a = Session::ArrayIn{true, false, r.command, r.option, r.index, 0, {}};
    if (!a.active) return;
    // A chunk for another item, or one out of order, fails the transfer once with errPacket. The
    // chunks after it are ignored until the last one ends the transfer with no further reply.
    if (!a.failed && (a.command != r.command || a.option != r.option || a.index != r.index || a.next != number)) {
        a.failed = true;
        ueiError(m, r, errPacket, sink);
    }
    if (!a.failed) {
        a.bytes.insert(a.bytes.end(), r.value, r.value + r.valueLength - 1);
        a.next = static_cast<uint8_t>((number + 1) & 0x7F);
        // The name holds at most 32 bytes, so a second full 24-byte chunk already fails with
        // errSize.
        if (a.bytes.size() > Module::kNameCapacity) {
            a.failed = true;
            ueiError(m, r, errSize, sink);
        }
    }
    // Only the last chunk (bit 7 clear) ends the transfer. The single packet [3, 0xA0, 0, 'A',
    // 'B', 'C', 0x00] stores the name "ABC" and is acknowledged with [3, 0xE0, 0].
    if (more) return;
    bool ok = !a.failed;
    std::vector<uint8_t> bytes = std::move(a.bytes);
    a = Session::ArrayIn();
    if (!ok) return;
    m.current.name.assign(bytes.begin(), bytes.end());
    ueiAck(m, r, sink);
}

void streamEntity(Module& m, Session& s, const Request& r, Sink& sink) {
    // A get is allowed only on option 1. It answers 1 when the session has any stream key enabled,
    // else 0.
    if (r.get) return ueiValue(m, r, 8, s.streams.empty() ? 0 : 1, sink);
    if (r.valueLength != 4) return ueiError(m, r, errSize, sink);
    uint32_t key = getBE32(r.value);
    // The key's top byte must be this module's address, so a module enables streams only for
    // itself.
    if ((key >> 24) != m.address()) return ueiError(m, r, errParam, sink);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", key);
    // Option 1 adds the key once, and enabling it again only logs. Turning off 0x0AFFFFFF removes
    // every key of module 0x0A, while turning off an exact key leaves the wildcard keys that cover
    // it.
    if (r.option == 1) {
        if (std::find(s.streams.begin(), s.streams.end(), key) == s.streams.end()) s.streams.push_back(key);
        sink.note(&m, std::string("stream-on ") + text);
    } else {
        // Turning off removes every enabled key the given one covers.
        s.streams.erase(
            std::remove_if(s.streams.begin(), s.streams.end(), [key](uint32_t k) { return keyCovers(key, k); }),
            s.streams.end());
        sink.note(&m, std::string("stream-off ") + text);
    }
    ueiAck(m, r, sink);
}

// Serves configured items, which accept gets and sets alike, because implements() checks no
// permission for them.
void valueRequest(Module& m, const Request& r, Sink& sink) {
    if (r.get) {
        // A get names a subindex with one byte after the index.
        unsigned width = 0;
        int sub = r.valueLength >= 1 ? r.value[0] : -1;
        if (uint8_t e = checkValue(m, r, sub, width)) return ueiError(m, r, e, sink);
        return ueiValue(m, r, width, findValue(m, r.command, r.option, r.index, sub)->masked(), sink);
    }
    // A set carries the subindex before the value when the item has one; the value's size
    // tells the two forms apart.
    size_t len = r.valueLength;
    Value* plain = findValue(m, r.command, r.option, r.index, -1);
    Value* withSub = len >= 2 ? findValue(m, r.command, r.option, r.index, r.value[0]) : nullptr;
    const uint8_t* p = r.value;
    Value* v = nullptr;
    // An item without subindex wins when its byte width equals the value length; otherwise the
    // first byte is read as a subindex. With no plain item at that key, a 16-bit item at subindex
    // 2 is set by [2, 0x12, 0x34] to 0x1234.
    if (plain && plain->config.width / 8 == len) {
        v = plain;
    } else if (withSub && withSub->config.width / 8 == len - 1) {
        v = withSub;
        ++p;
    } else {
        // Gives errSize when an item exists but no form's length fits, and errIndexRange when
        // neither form exists.
        return ueiError(m, r, (plain || withSub) ? errSize : errIndexRange, sink);
    }
    unsigned width = v->config.width;
    v->current = width == 8 ? p[0] : width == 16 ? getBE16(p) : getBE32(p);
    ueiAck(m, r, sink);
}

void uei(Module& m, Session& s, const Packet& p, Sink& sink) {
    const auto& d = p.data;
    Request r{d[0], 0, 0, false, false, nullptr, 0};
    // A packet shorter than three bytes still gets an error in the form its host waits for, with
    // the option and set mode taken from byte 1 when it is present.
    if (d.size() < 3) {
        r.option = d.size() > 1 ? d[1] & 0x3F : 0;
        r.set = d.size() > 1 && (d[1] & 0xC0) == 0x80;
        return ueiError(m, r, errShortCommand, sink);
    }
    // Byte 1 holds the mode in bits 6-7 (0x40 get, 0x80 set) and the option in bits 0-5. Byte 2
    // holds the index in bits 0-4.
    r.option = d[1] & 0x3F;
    r.get = (d[1] & 0xC0) == 0x40;
    r.set = (d[1] & 0xC0) == 0x80;
    r.index = d[2] & 0x1F;
    r.value = d.data() + 3;
    r.valueLength = d.size() - 3;
    // Replies, acknowledgements and samples coming the wrong way are not requests.
    if (!r.get && !r.set) return ueiError(m, r, errMode, sink);

    uint8_t flags = r.get ? 0x40 : 0x80;
    if (uint8_t e = implements(m, r.command, r.option, r.index, flags)) return ueiError(m, r, e, sink);

    if (r.command == cmdSystem) {
        // sysOption cannot return nullptr here, because implements() already answered
        // errInvalidOption for options missing from kSystem.
        const SysOption* o = sysOption(r.option);
        if (o->kind == Kind::Bytes && r.set) return arraySet(m, s, r, sink);
        return r.get ? systemGet(m, r, sink) : systemSet(m, r, *o, sink);
    }
    if (r.command == cmdStream) return streamEntity(m, s, r, sink);
    valueRequest(m, r, sink);
}

// Error reply of the system commands that have no entity layout: command, the request's
// second byte with bit 7, the code.
void plainError(const Module& m, uint8_t command, uint8_t second, uint8_t err, Sink& sink) {
    sink.send(m, make(m, {command, static_cast<uint8_t>(second | 0x80), err}), true);
}

void sysInfo(Module& m, const Packet& p, Sink& sink) {
    const auto& d = p.data;
    if (d.size() < 2) return plainError(m, cmdSysInfo, 0, errShortCommand, sink);
    uint8_t sub = d[1];
    // The length each sub-command needs: 0xFF (build number) needs 2, 1 (implements query) needs
    // 6, 4 (entity count) needs 3, and 5 and 6 need 4. Any other sub-command gives
    // errInvalidOption.
    size_t need = sub == 0xFF ? 2 : sub == 1 ? 6 : sub == 4 ? 3 : (sub == 5 || sub == 6) ? 4 : 0;
    if (need == 0) return plainError(m, cmdSysInfo, sub, errInvalidOption, sink);
    if (d.size() < need) return plainError(m, cmdSysInfo, sub, errShortCommand, sink);
    std::vector<uint8_t> out{cmdSysInfo, sub};
    switch (sub) {
        case 0xFF:
            putBE32(out, m.firmware().build);
            break;
        case 1: {
            uint8_t flags = d[5];
            // Flags must be 0, 0x40 or 0x80; other bits, or both mode bits, give errParam. The
            // query [73, 1, 3, 2, 0, 0x80] asks whether the router address is settable and gets
            // [73, 1, 3, 2, 0, 0].
            uint8_t answer = ((flags & 0x3F) || (flags & 0xC0) == 0xC0) ? static_cast<uint8_t>(errParam)
                                                                        : implements(m, d[2], d[3], d[4], flags);
            out.insert(out.end(), {d[2], d[3], d[4], answer});
            break;
        }
        case 4: {
            uint8_t cls = d[2];
            unsigned count = 0;
            // Counts per entity class: system and stream count 1, I2C counts 1 when the module has
            // it, and stores count their number. A value command counts its highest index + 1, so
            // items at indices 0 and 3 count 4.
            if (cls == cmdSystem || cls == cmdStream)
                count = 1;
            else if (cls == cmdI2C)
                count = m.hasI2C() ? 1 : 0;
            else if (cls == cmdStore)
                count = static_cast<unsigned>(m.stores.size());
            else
                for (const auto& v : m.values)
                    if (v.config.command == cls) count = std::max<unsigned>(count, v.config.index + 1u);
            out.insert(out.end(), {cls, static_cast<uint8_t>(count)});
            break;
        }
        default:  // subclass count and entity group: the virtual entities have neither
            out.insert(out.end(), {d[2], d[3], 0});
            break;
    }
    sink.send(m, make(m, out), true);
}

void storeSlots(Module& m, Session& s, const Packet& p, Sink& sink) {
    const auto& d = p.data;
    if (d.size() < 2) return plainError(m, cmdStore, 0, errShortCommand, sink);
    uint8_t sub = d[1];
    // Sub-commands 1-4 name a slot by its store and slot bytes (capacity, size, open to read, open
    // to write). Sub-commands 6-8 name an open handle (read, write, close), and any other is
    // errInvalidOption.
    bool bySlot = sub >= 1 && sub <= 4;
    bool byHandle = sub >= 6 && sub <= 8;
    auto error = [&](uint8_t err) {
        // Error replies echo the ids the request carried, with 0 for missing ones.
        std::vector<uint8_t> out{cmdStore, static_cast<uint8_t>(sub | 0x80)};
        size_t ids = bySlot ? 2 : 1;
        for (size_t i = 0; i < ids; ++i) out.push_back(d.size() > 2 + i ? d[2 + i] : 0);
        out.push_back(err);
        sink.send(m, make(m, out), true);
    };
    if (!bySlot && !byHandle) return error(errInvalidOption);
    if (d.size() < (bySlot ? 4u : 3u)) return error(errShortCommand);

    if (bySlot) {
        uint8_t store = d[2], slot = d[3];
        auto st = m.stores.find(store);
        if (st == m.stores.end() || slot >= st->second.slots.size()) return error(errIndexRange);
        std::vector<uint8_t> out{cmdStore, sub, store, slot};
        if (sub == 1 || sub == 2) {
            putBE16(out, static_cast<uint16_t>(sub == 1 ? st->second.capacity : st->second.slots[slot].size()));
            return sink.send(m, make(m, out), true);
        }
        bool writing = sub == 4;
        // A writer may not open a slot that has any open handle, and a reader may not open one
        // that has an open writer, so several readers can share a slot.
        for (const auto& h : m.handles)
            if (h.open && h.store == store && h.slot == slot && (writing || h.writing)) return error(errBusy);
        for (size_t i = 0; i < m.handles.size(); ++i) {
            auto& h = m.handles[i];
            if (h.open) continue;
            // Takes the lowest free handle and records the session as its owner, which
            // releaseHandles matches. With all 8 handles open, the answer is errResource.
            h = SlotHandle{true, writing, store, slot, 0, {}, &s};
            out.push_back(static_cast<uint8_t>(i));
            return sink.send(m, make(m, out), true);
        }
        return error(errResource);
    }

    uint8_t handle = d[2];
    if (handle >= m.handles.size() || !m.handles[handle].open) return error(errParam);
    auto& h = m.handles[handle];
    auto& contents = m.stores[h.store].slots[h.slot];
    std::vector<uint8_t> out{cmdStore, sub, handle};
    if (sub == 6) {
        if (h.writing) return error(errMode);
        // Reads continue from the handle's position, 25 bytes at most, so a 60-byte slot gives 25,
        // 25 and 10 bytes, then empty replies.
        size_t from = std::min(h.position, contents.size());
        size_t take = std::min<size_t>(25, contents.size() - from);
        out.insert(out.end(), contents.begin() + from, contents.begin() + from + take);
        h.position = from + take;
    } else if (sub == 7) {
        if (!h.writing) return error(errMode);
        size_t n = d.size() - 3;
        // Writes collect in pending, and their total may not exceed the store's capacity. The
        // reply ends with the data's sum modulo 256, so 0x80 and 0x90 give 0x10.
        if (h.pending.size() + n > m.stores[h.store].capacity) return error(errSize);
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
        h.pending.insert(h.pending.end(), d.begin() + 3, d.end());
        out.push_back(sum);
    } else {
        // Closing a write handle replaces the slot with what was written, and an empty write
        // empties it. Closing a read handle changes nothing.
        if (h.writing) contents = std::move(h.pending);
        h = SlotHandle();
        out.push_back(0);
    }
    sink.send(m, make(m, out), true);
}

// Factory data: byte 1 holds the selector (bits 0-3) and the flags 0x40 first packet,
// 0x10 data for the module, 0x20 end of transfer. Replies echo the selector.
void factoryData(Module& m, Session& s, const Packet& p, Sink& sink) {
    const auto& d = p.data;
    if (d.size() < 2) return plainError(m, cmdFactory, 0, errShortCommand, sink);
    // The selector has four bits, so it always indexes one of the 16 factory entries.
    uint8_t sel = d[1] & 0x0F;
    bool first = d[1] & 0x40, toModule = d[1] & 0x10, end = d[1] & 0x20;
    auto& t = s.of(m).factory;
    auto fail = [&](uint8_t echo, uint8_t err) {
        t = Session::Factory();
        plainError(m, cmdFactory, echo, err, sink);
    };
    // Any failure discards the session's transfer. The end packet's bytes 2-3 hold a big-endian
    // count, which must equal the bytes received for a write or the bytes sent for a read; only
    // then does a write reach the module.
    if (end) {
        // The end packet carries no selector, so its answer echoes 0.
        if (d.size() < 4) return fail(0, errShortCommand);
        size_t count = getBE16(&d[2]);
        if (!t.active) return fail(0, errMode);
        size_t done = t.writing ? t.bytes.size() : t.offset;
        if (count != done) return fail(0, errSize);
        if (t.writing) {
            m.factory[t.selector] = t.bytes;
            sink.note(&m, "factory-write " + std::to_string(t.selector) + " " + std::to_string(count));
        }
        t = Session::Factory();
        return sink.send(m, make(m, {cmdFactory, 0x00}), true);
    }
    // A first packet starts over with its selector and direction. A later packet must match the
    // active transfer's selector and direction, else it gets errMode.
    if (first)
        t = Session::Factory{true, toModule, sel, 0, {}};
    else if (!t.active || t.selector != sel || t.writing != toModule)
        return fail(sel, errMode);
    if (toModule) {
        // Written data may total 1024 bytes, and each data packet is acknowledged with [94,
        // selector].
        if (t.bytes.size() + d.size() - 2 > Module::kFactoryCapacity) return fail(sel, errSize);
        t.bytes.insert(t.bytes.end(), d.begin() + 2, d.end());
        return sink.send(m, make(m, {cmdFactory, sel}), true);
    }
    // Reads hand out up to 26 bytes a packet from the offset. For 30 bytes at selector 2, [94,
    // 0x42] returns 26 bytes, [94, 0x02] returns the last 4, and [94, 0x20, 0, 30] ends the
    // transfer with [94, 0].
    const auto& data = m.factory[sel];
    size_t from = std::min(t.offset, data.size());
    size_t take = std::min<size_t>(26, data.size() - from);
    std::vector<uint8_t> out{cmdFactory, sel};
    out.insert(out.end(), data.begin() + from, data.begin() + from + take);
    t.offset = from + take;
    sink.send(m, make(m, out), true);
}

// I2C transfers of a router: write [8, index, address, length, speed, data...],
// read [8, index, address | 1, length, speed], pull-ups [8, index, 1, on]. Only addresses
// where a module sits acknowledge.
void i2c(Module& m, const Packet& p, Sink& sink) {
    const auto& d = p.data;
    uint8_t index = d.size() > 1 ? d[1] : 0;
    uint8_t target = d.size() > 2 ? d[2] : 0;
    // Replies are [8, index, target, count, status, data...]; an error sets bit 7 of the status
    // and leaves the count at 0.
    auto answer = [&](uint8_t count, uint8_t status, const std::vector<uint8_t>& bytes = {}) {
        std::vector<uint8_t> out{cmdI2C, index, target, count, status};
        out.insert(out.end(), bytes.begin(), bytes.end());
        sink.send(m, make(m, out), true);
    };
    auto error = [&](uint8_t err) { answer(0, static_cast<uint8_t>(0x80 | err)); };
    if (!m.hasI2C()) return error(errInvalidEntity);
    if (d.size() < 4) return error(errShortCommand);
    if (index != 0) return error(errIndexRange);
    // Exactly four bytes with target 1 switch the pull-ups, and any nonzero byte 3 means on.
    // Target 1 is address 0 with the read bit; as a transfer, address 0 never acknowledges.
    if (d.size() == 4 && target == 1) {
        m.pullup = d[3] ? 1 : 0;
        sink.note(&m, "i2c-pullup " + std::to_string(m.pullup));
        return answer(0, 0);
    }
    if (d.size() < 5) return error(errShortCommand);
    uint8_t length = d[3], speed = d[4];
    if (speed > 3) return error(errParam);
    if (length > 23) return error(errSize);
    // Bit 0 of the target is the read flag. The even address is matched first against the router
    // itself and then against its network.
    uint8_t address = target & 0xFE;
    Module* node = address == m.address() ? &m : m.onNetwork(address);
    if (target & 1) {
        if (!node || address == 0) return error(errNotFound);
        // A read returns the target's last written bytes, padded with zeros or cut to the length:
        // memory {1, 2, 3} read with length 5 gives 1, 2, 3, 0, 0.
        std::vector<uint8_t> bytes(node->i2cMemory);
        bytes.resize(length, 0);
        return answer(length, 0, bytes);
    }
    // A write's data must be exactly the given length, and it replaces the target's memory whole.
    if (d.size() - 5 != length) return error(errSize);
    if (!node || address == 0) return error(errNotFound);
    node->i2cMemory.assign(d.begin() + 5, d.end());
    answer(0, 0);
}

void handleOwn(Module& m, Session& s, const Packet& p, Sink& sink) {
    const auto& d = p.data;
    if (d.empty()) return;  // nothing to answer
    uint8_t command = d[0];
    switch (command) {
        case 0:
            // The host's answer to a heartbeat: state + 2.
            if (d.size() == 2) {
                auto& last = s.of(m).lastHeartbeat;
                // Only logs, with no reply. The answer counts as expected when a heartbeat was
                // sent and the answer is the last state + 2, for example 7 after state 5. Answers
                // of any other length are ignored.
                bool expected = last >= 0 && d[1] == last + 2;
                sink.note(&m, "heartbeat-answer " + std::to_string(d[1]) + (expected ? " ok" : " unexpected"));
            }
            return;
        case cmdStore:
            return storeSlots(m, s, p, sink);
        case cmdI2C:
            return i2c(m, p, sink);
        case cmdDebug:
            return sink.send(m, make(m, d), true);
        case cmdSysInfo:
            return sysInfo(m, p, sink);
        case cmdFactory:
            return factoryData(m, s, p, sink);
        case cmdUpgrade:
            return handleUpgrade(m, p, sink);
        default:
            // System commands with no handler above get errInvalidEntity, and every other command
            // goes to the entity handler.
            if (isSystemCommand(command))
                return plainError(m, command, d.size() > 1 ? d[1] : 0, errInvalidEntity, sink);
            return uei(m, s, p, sink);
    }
}

}  // namespace

uint8_t implements(const Module& m, uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // The option is cut to six bits, so a caller may pass a raw option byte that still has its
    // mode bits.
    option &= 0x3F;
    if (command == cmdSystem) {
        if (index != 0) return errIndexRange;
        const SysOption* o = sysOption(option);
        if (!o) return errInvalidOption;
        return flagsError(o->get, o->set, flags);
    }
    if (command == cmdStream) {
        if (index != 0) return errIndexRange;
        if (option == 1) return errNone;
        if (option == 2) return flagsError(false, true, flags);
        return errInvalidOption;
    }
    if (command == cmdUpgrade) return upgradeImplements(option, index, flags);
    if (isSystemCommand(command)) return errInvalidEntity;
    unsigned width;
    Request r{command, option, index, false, false, nullptr, 0};
    // errIndexRange from checkValue may mean the item exists only with subindexes, and the scan
    // below counts that as implemented. An unused index still gives errIndexRange.
    uint8_t e = checkValue(m, r, -1, width);
    if (e == errIndexRange) {
        // Present with a subindex: implemented as well.
        for (const auto& v : m.values)
            if (v.config.command == command && v.config.option == option && v.config.index == index) return errNone;
    }
    return e;
}

// Returns the endpoint for its own address and for the magic and force-route addresses, a network
// module by its address, and nullptr for any other address.
const Module* owner(Module& endpoint, const Packet& p) {
    if (p.address == kMagicAddress || p.address == kForceRouteAddress) return &endpoint;
    if (p.address == endpoint.address()) return &endpoint;
    return endpoint.onNetwork(p.address);
}

void handlePacket(Module& endpoint, Session& session, const Packet& p, Sink& sink) {
    if (p.address == kMagicAddress) {
        // A magic packet with no data is answered by an empty packet carrying the endpoint's
        // address, unless the noMagic fault is set. A magic packet with data is ignored.
        if (p.length() != 0) return;
        if (endpoint.config().faults.noMagic) return sink.note(&endpoint, "magic-ignored");
        return sink.send(endpoint, Packet(endpoint.address(), {}), true);
    }
    if (p.address == kForceRouteAddress) {
        // Force-route packets are logged but never answered, and an empty one is not even logged.
        if (p.length() >= 1) sink.note(&endpoint, "forceroute " + std::to_string(p.data[0]));
        return;
    }
    Module* target = p.address == endpoint.address() ? &endpoint : endpoint.onNetwork(p.address);
    if (!target) return sink.note(nullptr, "unrouted " + std::to_string(p.address));
    handleOwn(*target, session, p, sink);
}

Packet heartbeat(const Module& m, uint8_t state) { return Packet(m.address(), {0x00, state}); }

void streamSamples(Module& endpoint, Session& session, uint64_t micros, Sink& sink) {
    if (session.streams.empty()) return;
    // Samples cover the endpoint and every module on its network, and each packet carries its own
    // module's address.
    std::vector<Module*> reach{&endpoint};
    reach.insert(reach.end(), endpoint.network.begin(), endpoint.network.end());
    for (Module* m : reach) {
        for (const auto& v : m->values) {
            const auto& c = v.config;
            // The key holds no subindex, so enabling an item streams all of its subindexes.
            uint32_t key = static_cast<uint32_t>(m->address()) << 24 | c.command << 16 | c.option << 8 | c.index;
            bool on = std::any_of(session.streams.begin(), session.streams.end(),
                                  [key](uint32_t k) { return keyCovers(k, key); });
            if (!on) continue;
            // [command, option, index | 0x40, type, (subindex), timestamp high, low, value, 0]
            uint8_t type = c.width == 8 ? 1 : c.width == 16 ? 2 : 3;
            // Type is 1, 2 or 3 for width 8, 16 or any other width, plus 4 when a subindex byte
            // follows. A 16-bit item without subindex sends type 2, eight timestamp bytes, two
            // value bytes and 0.
            if (c.subindex) type += 4;
            std::vector<uint8_t> d{c.command, c.option, static_cast<uint8_t>(c.index | 0x40), type};
            if (c.subindex) d.push_back(*c.subindex);
            putBE32(d, static_cast<uint32_t>(micros >> 32));
            putBE32(d, static_cast<uint32_t>(micros));
            uint32_t value = v.masked();
            if (c.width == 8)
                d.push_back(static_cast<uint8_t>(value));
            else if (c.width == 16)
                putBE16(d, static_cast<uint16_t>(value));
            else
                putBE32(d, value);
            d.push_back(0);
            sink.send(*m, Packet(m->address(), d), false);
        }
    }
}

}  // namespace mvsim

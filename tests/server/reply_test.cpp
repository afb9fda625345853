// The update server client's reply parsing, build ordering and Base64 decoding, on canned
// exchanges (no network).
#include <gtest/gtest.h>

#include <cstring>

#include "Base64.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "store_fixture.h"

namespace {

// The URL every canned reply carries; nothing connects to it, and it comes back verbatim in the
// log line of a ping whose first line is refused.
const std::string kUrl = "http://127.0.0.1:9/cgi/u?op=hi&rv=2&";

// Sets the status first and feeds the whole body in one process call, so each test sees the reply
// as if it had arrived complete from the server.
HTTPResponse Reply(int64_t status, const std::string& body) {
    HTTPResponse reply(kUrl);
    reply.set_status(status);
    reply.process(body.data(), body.size());
    return reply;
}

// The first line only has to start with "ok", case-sensitive and with no leading space, while any
// status other than 200 is refused whatever the body says.
TEST(ServerReply, SuccessNeedsStatus200AndAnOkFirstLine) {
    struct Case {
        int64_t status;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {200, "ok\n", true},     {200, "okay\n", true}, {200, "ok, whatever follows", true},
        {200, "\n\nok\n", true},  // empty lines are no lines
        {200, "", false},        {200, "OK\n", false},  {200, " ok\n", false},
        {404, "ok\n", false},    {503, "ok\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " [" << c.body << "]");
        HTTPResponse reply = Reply(c.status, c.body);
        EXPECT_EQ(UpdateServerReply::ping(reply), c.accepted);
    }
}

// The three lines show two kinds of failure: a bad status is traced with the status and the body,
// while a 200 reply whose first line is not "ok" is reported with the request URL.
TEST(ServerReply, FailuresAreExplainedInTheLog) {
    LogCapture log(DEBUG_ServerComm);
    HTTPResponse busy = Reply(503, "busy\n");
    EXPECT_FALSE(UpdateServerReply::ping(busy));
    HTTPResponse missing = Reply(404, "not here\n");
    std::string build = "pre", firmware = "pre";
    EXPECT_FALSE(UpdateServerReply::QueryBuild(missing, build, firmware));
    HTTPResponse refused = Reply(200, "OK\n");
    EXPECT_FALSE(UpdateServerReply::ping(refused));
    // The bodies' line ends are shown as "?", like every control character in the trace.
    EXPECT_EQ(log.Text(),
              "PING ==> [503] [busy?]\n"
              "QueryBuild ==> [404] [not here?]\n"
              "ServerCommClass: ping failed [" +
                  kUrl + "]\n");
    // A failed QueryBuild writes to neither output, so both keep the "pre" they started with.
    EXPECT_EQ(build + firmware, "prepre");
}

// Empty lines are skipped before counting, so "ok\n\n77\n\nFW\n" still yields build 77 and
// firmware FW.
TEST(ServerReply, QueryBuildTakesLinesTwoAndThree) {
    struct Case {
        std::string body;
        std::string build;
        std::string firmware;
    };
    const Case cases[] = {
        {"ok\n1234\nMVXFW1\r\n", "1234", "MVXFW1"},
        {"ok\n1234\r\nMVXFW1\n", "1234\r", "MVXFW1"},  // only line 3 ends at a carriage return
        {"ok\n\n77\n\nFW\n", "77", "FW"},
        {"ok\n1234\n", "1234", "pre"},  // missing lines leave the outputs alone
        {"ok\n", "pre", "pre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HTTPResponse reply = Reply(200, c.body);
        std::string build = "pre", firmware = "pre";
        EXPECT_TRUE(UpdateServerReply::QueryBuild(reply, build, firmware));
        EXPECT_EQ(build, c.build);
        EXPECT_EQ(firmware, c.firmware);
    }
}

// Unlike QueryBuild, a successful GetBuild clears its output before reading, and it keeps a
// trailing carriage return.
TEST(ServerReply, GetBuildTakesLineTwoWhole) {
    struct Case {
        int64_t status;
        std::string body;
        bool result;
        std::string data;
    };
    const Case cases[] = {
        {200, "ok\nQUJD\n", true, "QUJD"},
        {200, "ok\nQUJD\r\n", true, "QUJD\r"},
        {200, "ok\n", true, ""},          // cleared even without a line 2
        {404, "ok\nQUJD\n", false, "x"},  // a failure leaves it alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HTTPResponse reply = Reply(c.status, c.body);
        std::string data = "x";
        EXPECT_EQ(UpdateServerReply::GetBuild(reply, data), c.result);
        EXPECT_EQ(data, c.data);
    }
}

// Traced: "7" and ";9.9.9" are dropped, "1234" stays with an empty version, "1000;0.0.1" loses to
// the earlier 1000, the carriage return after "1.2" is stripped, and a third field after "2.0.0"
// is ignored.
TEST(ServerReply, GetBuildListSkipsOddLinesAndKeepsTheFirstEntry) {
    HTTPResponse reply = Reply(200,
                               "ok\n1000;1.2.3\n999;1.2.10\n7\n\n1234\n;9.9.9\n1000;0.0.1\n1500;1.2\r\n"
                               "1600;2.0.0;extra\n");
    BuildMap builds;
    EXPECT_TRUE(UpdateServerReply::GetBuildList(reply, builds));
    const BuildMap expected = {{"1000", "1.2.3"}, {"999", "1.2.10"}, {"1234", ""}, {"1500", "1.2"}, {"1600", "2.0.0"}};
    EXPECT_EQ(builds, expected);
}

// The serial number is read as hex and the build with an automatic base: "010" is octal 8, "0x10"
// is 16, and reading stops at the first character that does not fit, so "ZZ" gives 0 and "12abc"
// gives 12.
TEST(ServerReply, GetRecoveryInfoReadsHexAndAutomaticBase) {
    struct Case {
        std::string body;
        uint32_t serial;
        uint32_t build;
    };
    const Case cases[] = {
        {"ok\n4D560020\n010\n", 0x4D560020, 8},
        {"ok\nabcd\n0x10\n", 0xABCD, 16},
        {"ok\n4D560020\n1520\r\n", 0x4D560020, 1520},
        {"ok\nZZ\n12abc\n", 0, 12},
        {"ok\n", 7, 7},  // missing lines leave the outputs alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HTTPResponse reply = Reply(200, c.body);
        uint32_t serial = 7, build = 7;
        EXPECT_TRUE(UpdateServerReply::GetRecoveryInfo(reply, serial, build));
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(build, c.build);
    }
}

// A missing part or a one-letter second or third part refuses the token and leaves it as it was;
// the doubled dot in the second case comes out as a single one.
TEST(ServerReply, GetDeviceJWTNeedsThreeParts) {
    struct Case {
        std::string body;
        bool result;
        std::string token;
    };
    const Case cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\naa..bb.cc.dd\r\n", true, "aa.bb.cc.dd"},  // the signature may hold dots
        {"ok\naa.bb\n", false, "pre"},
        {"ok\naa.b.cc\n", false, "pre"},
        {"ok\naa.bb.c\n", false, "pre"},
        {"ok\nab\n", false, "pre"},
        {"ok\n", false, "pre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        HTTPResponse reply = Reply(200, c.body);
        std::string token = "pre";
        EXPECT_EQ(UpdateServerReply::GetDeviceJWT(reply, token), c.result);
        EXPECT_EQ(token, c.token);
    }
}

TEST(BuildOrder, SplitMoravenixVersion) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(UpdateServerRequest::SplitMoravenixVersion("1.2.3"), (Parts{"1", "2", "3"}));
    EXPECT_EQ(UpdateServerRequest::SplitMoravenixVersion("1..3"), (Parts{"1", "", "3"}));
    for (const char* text : {"", "1.2", "1.2.3.4", "..."}) {
        EXPECT_TRUE(UpdateServerRequest::SplitMoravenixVersion(text).empty()) << text;
    }
}

// The build keys in the order SortBuildsByVersion returns them.
std::vector<std::string> Order(const BuildMap& builds) {
    std::vector<std::string> order;
    for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds)) order.push_back(entry.first);
    return order;
}

TEST(BuildOrder, NewestVersionFirst) {
    using Order_ = std::vector<std::string>;
    // Versions compare as numbers, builds only as text.
    EXPECT_EQ(Order({{"1000", "1.2.3"}, {"999", "1.2.10"}}), (Order_{"999", "1000"}));
    // Traced: 2.0.0 beats 1.10.0, which beats 1.9.9, because the middle part compares as 10
    // against 9 rather than as text.
    EXPECT_EQ(Order({{"1", "1.9.9"}, {"2", "2.0.0"}, {"3", "1.10.0"}}), (Order_{"2", "3", "1"}));
    // Only the low 8 bits of a part count: 1.2.256 is 1.2.0.
    EXPECT_EQ(Order({{"a", "1.2.256"}, {"b", "1.2.0"}}), (Order_{"a", "b"}));
    // 1.2.256 and 1.2.0 tie, so in both calls the map's key order, a before b, decides.
    EXPECT_EQ(Order({{"a", "1.2.0"}, {"b", "1.2.256"}}), (Order_{"a", "b"}));
}

TEST(BuildOrder, VersionsThatCannotBeComparedComeLast) {
    LogCapture log(DEBUG_ServerComm);
    const BuildMap builds = {{"1", ""},      {"2", "1.2"},   {"3", "2.0.0"},
                             {"4", "x.y.z"}, {"5", "1.0.0"}, {"6", "99999999999.0.0"},
                             {"7", "3.0.0"}};
    // Comparable versions come first, newest first (3.0.0, 2.0.0, 1.0.0); the empty, two-part,
    // non-numeric and overflowing versions follow in key order, and the overflow is what the
    // checked log line reports.
    EXPECT_EQ(Order(builds), (std::vector<std::string>{"7", "3", "5", "1", "2", "4", "6"}));
    EXPECT_TRUE(log.Contains("_sortVersion: Exception converting version: "));

    // Many mixed entries: a relation that is not a strict weak ordering can make the sort
    // run past its range; this one keeps every entry and the comparable ones in order.
    BuildMap many;
    for (int i = 0; i < 400; ++i) {
        // Every third entry is "bad", so incomparable and comparable versions are interleaved
        // throughout the map.
        many[std::to_string(i)] = i % 3 == 0 ? "bad" : "1." + std::to_string(i % 50) + "." + std::to_string(i % 7);
    }
    const auto sorted = UpdateServerRequest::SortBuildsByVersion(many);
    ASSERT_EQ(sorted.size(), many.size());
    // Once a "bad" entry appears, every later entry must be "bad" too.
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        if (sorted[i + 1].second == "bad") continue;
        EXPECT_NE(sorted[i].second, "bad") << "a comparable version after one that is not, at " << i;
    }
}

TEST(Base64, Decode) {
    struct Case {
        std::string text;
        bool decodes;
        std::string bytes;
    };
    // A text whose length is no multiple of four, such as "TWFuT", or one made only of padding
    // shorter than four characters, fails; "====" decodes to one zero byte.
    const Case cases[] = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TQ==", true, "M"},
        {"Zm9vYmFy", true, "foobar"},
        {"====", true, std::string(1, '\0')},
        {"T!==", true, std::string(1, 'L')},  // outside the alphabet: zero bits, no failure
        {"TW=u", true, "M`"},                 // an "=" second to last drops the third byte
        {"=", false, ""},
        {"==", false, ""},
        {"TWFuT", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A copy of exactly the text's length, so that reading past it is caught.
        std::unique_ptr<char[]> text(new char[c.text.size() + 1]);
        std::memcpy(text.get(), c.text.data(), c.text.size());
        // Preset to a value that no case decodes to, so the length comparison below holds only
        // when the decode actually set count.
        size_t count = 12345;
        std::unique_ptr<uint8_t[]> bytes = base64_decode(text.get(), c.text.size(), &count);
        ASSERT_EQ(bytes != nullptr, c.decodes);
        // In place: the same bytes, or the text left as it was.
        std::string inPlace = c.text;
        EXPECT_EQ(base64_decode_in_place(inPlace), c.decodes);
        // On failure the in-place decode leaves the string exactly as it was.
        EXPECT_EQ(inPlace, c.decodes ? c.bytes : c.text);
        if (!bytes) continue;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), count), c.bytes);
        // The returned buffer holds one byte more than count, and that byte is zero.
        EXPECT_EQ(bytes[count], 0) << "a zero byte follows the data";
    }
}

}  // namespace

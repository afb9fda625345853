// The HTTP layer and the six requests against the reference update server behind nginx,
// over HTTP and HTTPS: the exact request targets, certificate checks, time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "HTTPRequest.h"
#include "UpdateServerRequest.h"
#include "store_fixture.h"
#include "update_server.h"

namespace {

using Query = std::map<std::string, std::string>;

// Sets an environment variable for one scope (removes it for an empty value).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name(name) {
        if (const char* old = std::getenv(name)) {
            saved = old;
            had = true;
        }
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    std::string saved;
    bool had = false;
};

class ServerRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data = std::make_unique<UpdateServerData>();
        data->AddBuild("0000ABCD", 1234, "1.2.3");
        data->AddBuild("0000ABCD", 1300, "1.3.0");
        data->Write("0000ABCD/device.conf", "firmware = FW-A\ntoken = aa.bb.cc\n");
        data->Write("0000F5A1/device.conf", "fault * stall\n");
        data->Write("0000D819/device.conf", "fault * drip 60\nfault builds lines odd\n");
        data->AddBuild("0000E0E0", 1234, "1.2.3");
        data->Write("0000E0E0/device.conf", "fault * endless\n");
        data->Write("0000E0D9/device.conf", "fault * endless\nfault * drip 900\n");
        data->Write("fingerprints",
                    "# chip words, serial, recovery build\n0000000A 0000000B 0000000C 0000000D 4D560020 0x10\n");
        server = std::make_unique<UpdateServer>(data->path);
    }
    static void TearDownTestSuite() {
        server.reset();
        data.reset();
    }
    void SetUp() override { MV_REQUIRE_UPDATE_SERVER(*server); }

    static std::unique_ptr<UpdateServerData> data;
    static std::unique_ptr<UpdateServer> server;
};

std::unique_ptr<UpdateServerData> ServerRequest::data;
std::unique_ptr<UpdateServer> ServerRequest::server;

TEST(HTTPRequestURL, ParametersInKeyOrderWithTrailingAmpersand) {
    EXPECT_EQ(HTTPRequest::BuildURL("U", {}), "U");
    EXPECT_EQ(HTTPRequest::BuildURL("U", {{"rv", "2"}, {"op", "hi"}}), "U?op=hi&rv=2&");
    // Byte order, and nothing is encoded.
    EXPECT_EQ(HTTPRequest::BuildURL("U", {{"a", "x%20y"}, {"B", ""}}), "U?B=&a=x%20y&");
}

TEST_F(ServerRequest, EveryOperationOverHTTPS) {
    ScopedEnv ca(UPDATER_CA_FILE_VARIABLE, server->caFile);
    const char* url = server->httpsUrl.c_str();
    server->ClearRequests();

    EXPECT_TRUE(UpdateServerRequest::ping(url));
    std::string build, firmware;
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(0xABCD, build, firmware, url));
    EXPECT_EQ(build, "1300");
    EXPECT_EQ(firmware, "FW-A");
    std::string text;
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0xABCD, firmware, "1234", text, url, false));
    EXPECT_EQ(text.substr(0, 8), "YmlyZAEB");  // "bird" and version 0x0101
    BuildMap builds;
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(0xABCD, builds, url));
    EXPECT_EQ(builds, (BuildMap{{"1234", "1.2.3"}, {"1300", "1.3.0"}}));
    uint32_t serial = 0, recovery = 0;
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo({0xA, 0xB, 0xC, 0xD}, serial, recovery, url));
    EXPECT_EQ(serial, 0x4D560020u);
    EXPECT_EQ(recovery, 16u);
    std::string token;
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(0xABCD, token, url));
    EXPECT_EQ(token, "aa.bb.cc");

    EXPECT_EQ(server->Requests(), (std::vector<std::string>{
                                      "/cgi/u?op=hi&rv=2&",
                                      "/cgi/u?op=qu&sn=0000ABCD&",
                                      "/cgi/u?bld=1234&fw=FW-A&no_cal=false&op=bird&sn=0000ABCD&",
                                      "/cgi/u?op=builds&sn=0000ABCD&",
                                      "/cgi/u?brief=true&fp=0000000A%200000000B%200000000C%200000000D&op=fix&",
                                      "/cgi/u?json=false&op=ent_jwt&sn=0000ABCD&",
                                  }));
}

TEST_F(ServerRequest, FailuresReturnFalseAndLeaveOutputs) {
    const char* url = server->httpUrl.c_str();
    BuildMap builds = {{"stale", "x"}};
    // An unknown device has no builds; the list is cleared before the request.
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(0x1234, builds, url));
    EXPECT_TRUE(builds.empty());
    std::string build = "pre", firmware = "pre";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x1234, build, firmware, url));
    EXPECT_EQ(build + firmware, "prepre");
    uint32_t serial = 7, recovery = 7;
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo({1, 2, 3, 4}, serial, recovery, url));
    EXPECT_EQ(serial + recovery, 14u);
    builds = {{"stale", "x"}};
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(0xABCD, builds, "http://127.0.0.1:9/cgi/u"));
    EXPECT_TRUE(builds.empty());
}

TEST_F(ServerRequest, AnErrorStatusIsAnAnswer) {
    HTTPResponse reply = HTTPRequest::GET(server->httpUrl, {{"op", "nothing"}});
    EXPECT_EQ(reply.get_request(), server->httpUrl + "?op=nothing&");
    EXPECT_EQ(reply.get_status(), 404);
    EXPECT_EQ(reply.get_response(), "unknown op\n");
}

TEST_F(ServerRequest, ConnectionRefusedIsATransferError) {
    try {
        HTTPRequest::GET("http://127.0.0.1:9/cgi/u", {{"op", "hi"}});
        FAIL() << "no error";
    } catch (const HTTPTransferError& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
        EXPECT_FALSE(e.CertificateProblem());
    }
}

// The certificate chain and the host name are checked; UPDATER_CA_FILE names the CA.
TEST_F(ServerRequest, CertificatesAreVerified) {
    UpdateServer otherName(data->path, "update.example.invalid");
    MV_REQUIRE_UPDATE_SERVER(otherName);
    struct Case {
        const char* what;
        std::string url;
        std::string caFile;
        bool accepted;
    };
    const Case cases[] = {
        {"the test CA", server->httpsUrl, server->caFile, true},
        {"the system CA store only", server->httpsUrl, "", false},
        {"another CA", server->httpsUrl, otherName.caFile, false},
        {"a CA file that does not exist", server->httpsUrl, data->path + "/missing.crt", false},
        {"a certificate for another host", otherName.httpsUrl, otherName.caFile, false},
        {"plain HTTP", server->httpUrl, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv ca(UPDATER_CA_FILE_VARIABLE, c.caFile);
        std::string problem;
        EXPECT_EQ(UpdateServerRequest::ping(c.url.c_str(), &problem), c.accepted);
        EXPECT_EQ(problem.empty(), c.accepted) << problem;
    }
}

// A server that stops sending ends the request at the low-speed limit; one that sends
// slowly but steadily does not.
TEST_F(ServerRequest, TimeLimits) {
    ScopedSetting<HTTPLimits> limits(HTTPRequest::limits, HTTPLimits{20, 1, 2});
    try {
        HTTPRequest::GET(server->httpUrl, {{"op", "qu"}, {"sn", "0000F5A1"}});
        ADD_FAILURE() << "a stalled reply did not end the request";
    } catch (const HTTPTransferError& e) {
        EXPECT_STREQ(e.what(), "Timeout was reached");
        EXPECT_FALSE(e.PastDeadline());
    }

    HTTPResponse reply = HTTPRequest::GET(server->httpUrl, {{"op", "builds"}, {"sn", "0000D819"}});
    EXPECT_EQ(reply.get_status(), 200);
    // 39 bytes over about 2.3 s: longer than the limit's window, but never below its speed.
    EXPECT_EQ(reply.get_response(), "ok\n7\n4321\n;9.9.9\n1500;1.2\r\n1600;x.y.z\n\n");
}

// A reply that never ends, one byte every 0.9 s, is fast enough for the low-speed limit;
// the request's deadline ends it, and the console says why.
TEST_F(ServerRequest, ADripThatNeverEndsMeetsTheDeadline) {
    ScopedSetting<long> deadline(UpdateServerRequest::bounds.reply.totalSeconds, 3L);
    LogCapture log(0);
    std::string build = "pre", firmware = "pre";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(0xE0D9, build, firmware, server->httpUrl.c_str()));
    EXPECT_EQ(build + firmware, "prepre");
    EXPECT_EQ(log.Text(), "Update server: QueryBuild abandoned, no whole reply within 3 s.\n");

    try {
        HTTPRequest::GET(server->httpUrl, {{"op", "hi"}, {"sn", "0000E0D9"}}, HTTPBound{1u << 20, 2});
        ADD_FAILURE() << "the drip did not end the request";
    } catch (const HTTPTransferError& e) {
        EXPECT_STREQ(e.what(), "Timeout was reached");
        EXPECT_TRUE(e.PastDeadline()) << e.detail;
    }
}

// Every reply is held to its bound: a small one for lists, tokens and the like, the largest
// BIRD file for a build. A body exactly at the bound is whole; one byte more, announced or
// not (an endless chunked body), ends the request.
TEST_F(ServerRequest, RepliesAreBounded) {
    struct Case {
        const char* what;
        Query query;
        uint64_t bound;
        bool whole;
    };
    const Case cases[] = {
        {"announced, exactly at the bound", {{"op", "hi"}, {"rv", "2"}}, 3, true},
        {"announced, one byte more", {{"op", "hi"}, {"rv", "2"}}, 2, false},
        {"endless", {{"op", "builds"}, {"sn", "0000E0E0"}}, 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            HTTPResponse reply = HTTPRequest::GET(server->httpUrl, c.query, HTTPBound{c.bound, 60});
            EXPECT_TRUE(c.whole);
            EXPECT_EQ(reply.get_response(), "ok\n");
        } catch (const HTTPTransferError& e) {
            EXPECT_FALSE(c.whole) << e.what();
            EXPECT_TRUE(e.TooLarge());
            EXPECT_EQ(e.detail, "the reply is larger than " + std::to_string(c.bound) + " bytes");
        }
    }

    // The requests' own bounds, and the line that says why a request was abandoned.
    ScopedSetting<uint64_t> buildBound(UpdateServerRequest::bounds.build.replyBytes, 4096);
    LogCapture log(0);
    const char* url = server->httpsUrl.c_str();
    ScopedEnv ca(UPDATER_CA_FILE_VARIABLE, server->caFile);
    BuildMap builds;
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(0xE0E0, builds, url));
    std::string token, text;
    EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(0xE0E0, token, url));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(0xE0E0, "MVXFW1", "1234", text, url, false));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(log.Text(),
              "Update server: GetBuildList abandoned, the reply is larger than 1048576 bytes.\n"
              "Update server: GetDeviceJWT abandoned, the reply is larger than 1048576 bytes.\n"
              "Update server: GetBuild abandoned, the reply is larger than 4096 bytes.\n");
    // A build of 1 KiB fits the narrowed bound.
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0xABCD, "FW-A", "1234", text, url, false));
}

}  // namespace

#include "UpdateServerRequest.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "HTTPRequest.h"
#include "base64.h"
#include "server_test_support.h"
#include "sim_update_server.h"
#include "support.h"

namespace {

using servertest::CaseName;
using servertest::kQuickFailureMs;
using servertest::LogCapture;
using servertest::Stopwatch;
using BuildMap = std::map<std::string, std::string>;
using SortedBuilds = std::vector<std::pair<std::string, std::string>>;

constexpr unsigned int kSerial = 0x0012ABCD;
unsigned int kWords[4] = {0xDEADBEEF, 0x00000001, 0xABCDEF01, 0x00000000};

// Sentinel outputs, so that a test sees which outputs a call wrote.
const char* const kOldBuild = "old-build";
const char* const kOldToken = "old-token";
const char* const kOldText = "old-text";
const char* const kOldJwt = "old.jw.token";
constexpr unsigned int kOldSerial = 0x5555;
constexpr unsigned int kOldRecoveryBuild = 0x6666;

std::string Hex(unsigned int value) {
  char text[16];
  snprintf(text, sizeof text, "%X", value);
  return text;
}

std::string Dump(const BuildMap& builds) {
  std::string text;
  for (const auto& entry : builds) text += entry.first + "=" + entry.second + ";";
  return text;
}

// One operation, called with sentinel outputs; "outputs" receives what they hold afterwards.
struct Operation {
  const char* name;  // as the log names it
  const char* op;    // the op value it sends
  std::function<bool(const char* url, std::string& outputs)> call;
  std::string unchanged;  // the outputs after a failure
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> operations = {
      {"ping", "hi",
       [](const char* url, std::string& outputs) {
         outputs.clear();
         return UpdateServerRequest::ping(url);
       },
       ""},
      {"QueryBuild", "qu",
       [](const char* url, std::string& outputs) {
         std::string build = kOldBuild;
         std::string token = kOldToken;
         bool ok = UpdateServerRequest::QueryBuild(kSerial, build, token, url);
         outputs = build + "|" + token;
         return ok;
       },
       std::string(kOldBuild) + "|" + kOldToken},
      {"GetBuild", "bird",
       [](const char* url, std::string& outputs) {
         std::string text = kOldText;
         bool ok = UpdateServerRequest::GetBuild(kSerial, "TOKEN", "1234", text, url, false);
         outputs = text;
         return ok;
       },
       kOldText},
      {"GetBuildList", "builds",
       [](const char* url, std::string& outputs) {
         BuildMap builds{{"old", "0.0.1"}};
         bool ok = UpdateServerRequest::GetBuildList(kSerial, builds, url);
         outputs = Dump(builds);
         return ok;
       },
       ""},  // emptied before the request
      {"GetRecoveryInfo", "fix",
       [](const char* url, std::string& outputs) {
         unsigned int serial = kOldSerial;
         unsigned int build = kOldRecoveryBuild;
         bool ok = UpdateServerRequest::GetRecoveryInfo(kWords, &serial, &build, url);
         outputs = Hex(serial) + "|" + Hex(build);
         return ok;
       },
       Hex(kOldSerial) + "|" + Hex(kOldRecoveryBuild)},
      {"GetDeviceJWT", "ent_jwt",
       [](const char* url, std::string& outputs) {
         std::string token = kOldJwt;
         bool ok = UpdateServerRequest::GetDeviceJWT(kSerial, token, url);
         outputs = token;
         return ok;
       },
       kOldJwt},
  };
  return operations;
}

const char* const kBirdReply = "ok\nQUJD\n";  // a base64 line for op=bird

// What each operation gives against the stand-in's canned answers.
const std::map<std::string, std::string> kCannedOutputs = {
    {"ping", ""},
    {"QueryBuild", "1234|fwtoken-1234"},
    {"GetBuild", "QUJD"},
    {"GetBuildList", "1100=1.1.9;1200=1.2.0;1234=1.2.3;"},
    {"GetRecoveryInfo", "12ABCD|4D2"},
    {"GetDeviceJWT", "eyJhbGciOiJub25lIn0.eyJzbiI6IjAwMTJBQkNEIn0.c2lnbmF0dXJl"},
};

class ServerRequest : public servertest::StandInServerTest {
 protected:
  void SetUp() override {
    servertest::StandInServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server->setBody("bird", kBirdReply)) << server->error();
  }
  static std::string url() { return server->baseUrl("/cgi/u"); }
};

// ---- what is sent ----

struct QueryCase {
  const char* name;
  std::function<bool(const char* url)> call;
  std::string target;
};

std::ostream& operator<<(std::ostream& out, const QueryCase& c) { return out << c.name; }

class ServerRequestQuery : public ServerRequest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ServerRequestQuery, SendsThePairsInKeyOrderUnescapedWithTheLastAmpersand) {
  EXPECT_TRUE(GetParam().call(url().c_str()));
  EXPECT_EQ(server->targets(), std::vector<std::string>{GetParam().target});
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ServerRequestQuery,
    ::testing::Values(
        QueryCase{"ping", [](const char* u) { return UpdateServerRequest::ping(u); },
                  "/cgi/u?op=hi&rv=2&"},
        QueryCase{"query_build",
                  [](const char* u) {
                    std::string build, token;
                    return UpdateServerRequest::QueryBuild(kSerial, build, token, u);
                  },
                  "/cgi/u?op=qu&sn=0012ABCD&"},
        QueryCase{"query_build_small_serial",
                  [](const char* u) {
                    std::string build, token;
                    return UpdateServerRequest::QueryBuild(0x1, build, token, u);
                  },
                  "/cgi/u?op=qu&sn=00000001&"},
        QueryCase{"get_build",
                  [](const char* u) {
                    std::string text;
                    return UpdateServerRequest::GetBuild(kSerial, "TOKEN", "1234", text, u, false);
                  },
                  "/cgi/u?bld=1234&fw=TOKEN&no_cal=false&op=bird&sn=0012ABCD&"},
        QueryCase{"get_build_no_cal",
                  [](const char* u) {
                    std::string text;
                    return UpdateServerRequest::GetBuild(0xFEDCBA98, "T", "7", text, u, true);
                  },
                  "/cgi/u?bld=7&fw=T&no_cal=true&op=bird&sn=FEDCBA98&"},
        QueryCase{"get_build_list",
                  [](const char* u) {
                    BuildMap builds;
                    return UpdateServerRequest::GetBuildList(kSerial, builds, u);
                  },
                  "/cgi/u?op=builds&sn=0012ABCD&"},
        QueryCase{"get_recovery_info",
                  [](const char* u) {
                    unsigned int serial = 0, build = 0;
                    return UpdateServerRequest::GetRecoveryInfo(kWords, &serial, &build, u);
                  },
                  "/cgi/u?brief=true&fp=DEADBEEF%2000000001%20ABCDEF01%2000000000&op=fix&"},
        QueryCase{"get_device_jwt",
                  [](const char* u) {
                    std::string token;
                    return UpdateServerRequest::GetDeviceJWT(kSerial, token, u);
                  },
                  "/cgi/u?json=false&op=ent_jwt&sn=0012ABCD&"}),
    CaseName<QueryCase>);

TEST_F(ServerRequest, GetBuildWithoutTokenOrBuildFailsWithoutARequest) {
  std::string text = kOldText;
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, nullptr, "1", text, url().c_str(), false));
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "T", nullptr, text, url().c_str(), false));
  EXPECT_EQ(text, kOldText);
  EXPECT_TRUE(server->targets().empty());
}

TEST_F(ServerRequest, GetRecoveryInfoWithoutPointersFailsWithoutARequest) {
  unsigned int serial = 0;
  unsigned int build = 0;
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(nullptr, &serial, &build, url().c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(kWords, nullptr, &build, url().c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(kWords, &serial, nullptr, url().c_str()));
  EXPECT_TRUE(server->targets().empty());
}

TEST_F(ServerRequest, NullUrlSelectsTheBuiltInPlainHttpServer) {
  EXPECT_STREQ(UpdateServerRequest::default_url, "http://update.zentrova.com/cgi/u");
  // The stand-in acts as the HTTP proxy, so the request never leaves loopback. First make
  // sure the proxy is used, with a loopback target that nothing else would answer.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
  setenv("http_proxy", proxy.c_str(), 1);
  std::map<std::string, std::string> noQuery;
  bool proxied = false;
  try {
    proxied = HTTPRequest::GET("http://127.0.0.2:9/proxy-check", noQuery).get_status() == 200;
  } catch (const std::exception&) {
  }
  if (proxied) {
    EXPECT_TRUE(UpdateServerRequest::ping(nullptr));
  }
  unsetenv("http_proxy");
  ASSERT_TRUE(proxied) << "libcurl did not use the loopback proxy";
  EXPECT_EQ(server->requests(), (std::vector<std::string>{
                                    "GET http://127.0.0.2:9/proxy-check HTTP/1.1",
                                    "GET http://update.zentrova.com/cgi/u?op=hi&rv=2& HTTP/1.1"}));
}

// ---- failures common to every operation ----

enum class LogKind { Status, NotOk, Thrown };

struct FailureCase {
  const char* name;
  std::string fault;  // the stand-in's fault; "" for a port on which nothing listens
  LogKind log;
  std::string detail;  // status code, or how libcurl's text begins
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.name; }

const FailureCase kFailures[] = {
    {"status_500", "status 500", LogKind::Status, "500"},
    {"status_404", "status 404", LogKind::Status, "404"},
    {"answer_no", "no", LogKind::NotOk, ""},
    {"empty_body", "lines 0", LogKind::NotOk, ""},
    {"closed_without_reply", "close", LogKind::Thrown, curl_easy_strerror(CURLE_GOT_NOTHING)},
    {"cut_off_body", "cut", LogKind::Thrown, curl_easy_strerror(CURLE_PARTIAL_FILE)},
    {"refused_port", "", LogKind::Thrown, curl_easy_strerror(CURLE_COULDNT_CONNECT)},
};

class ServerRequestFailure : public ServerRequest,
                             public ::testing::WithParamInterface<std::tuple<size_t, FailureCase>> {
};

TEST_P(ServerRequestFailure, GivesFalseQuicklyLeavesTheOutputsAndLogsWhy) {
  const Operation& operation = Operations()[std::get<0>(GetParam())];
  const FailureCase& failure = std::get<1>(GetParam());
  std::string base = url();
  if (failure.fault.empty()) {
    base = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  } else {
    ASSERT_TRUE(server->addFault(operation.op, failure.fault));
  }

  LogCapture log;
  Stopwatch watch;
  std::string outputs;
  EXPECT_FALSE(operation.call(base.c_str(), outputs));
  EXPECT_LT(watch.ms(), kQuickFailureMs);
  EXPECT_EQ(outputs, operation.unchanged);

  const std::string name = operation.name;
  std::string expected;
  switch (failure.log) {
    case LogKind::Status:
      expected = (name == "ping" ? std::string("PING") : name) + " ==> [" + failure.detail + "] [";
      break;
    case LogKind::NotOk:
      expected = "ServerCommClass: " + name + " failed [" + base + "?";
      break;
    case LogKind::Thrown:
      expected = name + " ==> [" + failure.detail;
      break;
  }
  EXPECT_TRUE(log.holds(expected)) << "expected '" << expected << "' in:\n" << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Everything, ServerRequestFailure,
    ::testing::Combine(::testing::Range<size_t>(0, 6), ::testing::ValuesIn(kFailures)),
    [](const ::testing::TestParamInfo<std::tuple<size_t, FailureCase>>& parameter) {
      return std::string(Operations()[std::get<0>(parameter.param)].name) + "_" +
             std::get<1>(parameter.param).name;
    });

TEST_F(ServerRequest, ServerThatStopsListeningIsRefusedQuickly) {
  kvsim::SimUpdateServer vanishing;
  ASSERT_TRUE(vanishing.ready()) << vanishing.error();
  const std::string base = vanishing.baseUrl();
  ASSERT_TRUE(UpdateServerRequest::ping(base.c_str()));
  ASSERT_TRUE(vanishing.refuseConnections()) << vanishing.error();

  LogCapture log;
  Stopwatch watch;
  EXPECT_FALSE(UpdateServerRequest::ping(base.c_str()));
  EXPECT_LT(watch.ms(), kQuickFailureMs);
  EXPECT_TRUE(log.holds(std::string("ping ==> [") + curl_easy_strerror(CURLE_COULDNT_CONNECT)))
      << log.text();
  EXPECT_EQ(vanishing.targets(), std::vector<std::string>{"/?op=hi&rv=2&"});
}

TEST_F(ServerRequest, EveryOperationReadsCrLfAnswers) {
  ASSERT_TRUE(server->addFault("*", "crlf"));
  // The carriage return stays where the operation keeps whole lines.
  std::map<std::string, std::string> expected = kCannedOutputs;
  expected["QueryBuild"] = "1234\r|fwtoken-1234";
  expected["GetBuild"] = "QUJD\r";
  for (const Operation& operation : Operations()) {
    std::string outputs;
    EXPECT_TRUE(operation.call(url().c_str(), outputs)) << operation.name;
    EXPECT_EQ(outputs, expected[operation.name]) << operation.name;
  }
}

TEST_F(ServerRequest, AnswerOfOnlyTheOkLineSucceedsWhereNoLineIsRequired) {
  ASSERT_TRUE(server->addFault("*", "lines 1"));
  const std::map<std::string, std::pair<bool, std::string>> expected = {
      {"ping", {true, ""}},
      {"QueryBuild", {true, std::string(kOldBuild) + "|" + kOldToken}},
      {"GetBuild", {true, ""}},
      {"GetBuildList", {true, ""}},
      {"GetRecoveryInfo", {false, Hex(kOldSerial) + "|" + Hex(kOldRecoveryBuild)}},
      {"GetDeviceJWT", {false, kOldJwt}},
  };
  for (const Operation& operation : Operations()) {
    std::string outputs;
    EXPECT_EQ(operation.call(url().c_str(), outputs), expected.at(operation.name).first)
        << operation.name;
    EXPECT_EQ(outputs, expected.at(operation.name).second) << operation.name;
  }
}

TEST_F(ServerRequest, OversizeFirmwareAnswerIsRefused) {
  ASSERT_TRUE(server->addFault("bird", "oversize-unsized " + std::to_string(HTTP_MAX_BODY_BYTES)));
  LogCapture log;
  std::string text = kOldText;
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "TOKEN", "1234", text, url().c_str(), false));
  EXPECT_EQ(text, kOldText);
  EXPECT_TRUE(log.holds("GetBuild ==> [Reply body larger than " +
                        std::to_string(HTTP_MAX_BODY_BYTES) + " bytes]"))
      << log.text().substr(0, 2000);
}

TEST_F(ServerRequest, StalledFirmwareAnswerIsAbandonedAtTheStallBound) {
  ASSERT_TRUE(server->addFault("bird", "stall-body"));
  LogCapture log;
  Stopwatch watch;
  std::string text = kOldText;
  EXPECT_FALSE(UpdateServerRequest::GetBuild(kSerial, "TOKEN", "1234", text, url().c_str(), false));
  EXPECT_EQ(text, kOldText);
  // Not before the bound, and ended by it rather than by the whole request's deadline.
  EXPECT_GE(watch.ms(), HTTP_STALL_TIMEOUT_S * 1000 - CURL_TIMER_ROUNDING_MS);
  const std::string why =
      std::string("GetBuild ==> [") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) +
      ": the transfer was slower than " + std::to_string(HTTP_SPEED_FLOOR_BYTES_PER_S) +
      " bytes/s for " + std::to_string(HTTP_STALL_TIMEOUT_S) + " s";
  EXPECT_TRUE(log.holds(why)) << "expected '" << why << "' in:\n" << log.text();
}

TEST_F(ServerRequest, FirmwareFileComesBackAsItsBase64Line) {
  TempDir directory;
  const std::string path = directory.file("1234.bird");
  std::string bytes = "bird";
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7);
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  ASSERT_TRUE(server->setBirdFile(path)) << server->error();

  std::string text;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, "TOKEN", "1234", text, url().c_str(), false));
  unsigned long length = 0;
  unsigned char* decoded = base64_decode(text.c_str(), text.size(), &length);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(decoded), length) == bytes);
  free(decoded);
}

// ---- reading the answers ----

struct PingCase {
  const char* name;
  std::string body;
  bool ok;
};

std::ostream& operator<<(std::ostream& out, const PingCase& c) { return out << c.name; }

class PingReply : public ServerRequest, public ::testing::WithParamInterface<PingCase> {};

TEST_P(PingReply, CountsOnlyAFirstLineBeginningOk) {
  ASSERT_TRUE(server->setBody("hi", GetParam().body));
  EXPECT_EQ(UpdateServerRequest::ping(url().c_str()), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PingReply,
    ::testing::Values(PingCase{"ok", "ok\n", true}, PingCase{"okay", "okay", true},
                      PingCase{"ok_cr", "ok\r\n", true}, PingCase{"capitals", "OK\n", false},
                      PingCase{"empty", "", false}, PingCase{"only_line_feeds", "\n\n", false},
                      PingCase{"no", "no\n", false},
                      PingCase{"ok_after_empty_lines", "\n\nok", true},
                      PingCase{"half", "o\n", false}, PingCase{"leading_space", " ok\n", false},
                      PingCase{"ok_on_second_line", "no\nok\n", false}),
    CaseName<PingCase>);

struct QueryBuildCase {
  const char* name;
  std::string body;
  bool ok;
  std::string build;
  std::string token;
};

std::ostream& operator<<(std::ostream& out, const QueryBuildCase& c) { return out << c.name; }

class QueryBuildReply : public ServerRequest,
                        public ::testing::WithParamInterface<QueryBuildCase> {};

TEST_P(QueryBuildReply, SetsEachOutputOnlyFromItsLine) {
  const QueryBuildCase& c = GetParam();
  ASSERT_TRUE(server->setBody("qu", c.body));
  std::string build = kOldBuild;
  std::string token = kOldToken;
  EXPECT_EQ(UpdateServerRequest::QueryBuild(kSerial, build, token, url().c_str()), c.ok);
  EXPECT_EQ(build, c.build);
  EXPECT_EQ(token, c.token);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, QueryBuildReply,
    ::testing::Values(
        QueryBuildCase{"both_lines", "ok\n1234\nTOKEN\n", true, "1234", "TOKEN"},
        QueryBuildCase{"empty_lines_skipped", "ok\n\n1234\n", true, "1234", kOldToken},
        QueryBuildCase{"only_ok", "ok\n", true, kOldBuild, kOldToken},
        QueryBuildCase{"crlf_keeps_cr_in_build", "ok\r\n1234\r\nTOKEN\r\n", true, "1234\r",
                       "TOKEN"},
        QueryBuildCase{"token_cut_at_cr", "ok\n1234\nTOK\rjunk\nmore\n", true, "1234", "TOK"},
        QueryBuildCase{"okay", "okay\n99\n", true, "99", kOldToken},
        QueryBuildCase{"leading_empty_lines", "\n\n\nok\n7\n", true, "7", kOldToken},
        QueryBuildCase{"capitals", "OK\n1234\nTOKEN\n", false, kOldBuild, kOldToken},
        QueryBuildCase{"empty", "", false, kOldBuild, kOldToken}),
    CaseName<QueryBuildCase>);

struct GetBuildCase {
  const char* name;
  std::string body;
  bool ok;
  std::string text;
};

std::ostream& operator<<(std::ostream& out, const GetBuildCase& c) { return out << c.name; }

class GetBuildReply : public ServerRequest, public ::testing::WithParamInterface<GetBuildCase> {};

TEST_P(GetBuildReply, GivesLineTwoOrEmptyText) {
  const GetBuildCase& c = GetParam();
  ASSERT_TRUE(server->setBody("bird", c.body));
  std::string text = kOldText;
  EXPECT_EQ(UpdateServerRequest::GetBuild(kSerial, "TOKEN", "1234", text, url().c_str(), false),
            c.ok);
  EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, GetBuildReply,
    ::testing::Values(GetBuildCase{"base64_line", "ok\nQUJD\n", true, "QUJD"},
                      GetBuildCase{"missing_line_empties", "ok\n", true, ""},
                      GetBuildCase{"crlf_keeps_cr", "ok\r\nQUJD\r\n", true, "QUJD\r"},
                      GetBuildCase{"later_lines_ignored", "ok\nQUJD\nextra\n", true, "QUJD"},
                      GetBuildCase{"empty_line_skipped", "ok\n\nQUJD", true, "QUJD"},
                      GetBuildCase{"no_keeps_text", "no\nQUJD\n", false, kOldText}),
    CaseName<GetBuildCase>);

struct BuildListCase {
  const char* name;
  std::string body;
  bool ok;
  BuildMap builds;
};

std::ostream& operator<<(std::ostream& out, const BuildListCase& c) { return out << c.name; }

class GetBuildListReply : public ServerRequest,
                          public ::testing::WithParamInterface<BuildListCase> {};

TEST_P(GetBuildListReply, MapsEachBuildToItsFirstVersion) {
  const BuildListCase& c = GetParam();
  ASSERT_TRUE(server->setBody("builds", c.body));
  BuildMap builds{{"old", "0.0.1"}};
  EXPECT_EQ(UpdateServerRequest::GetBuildList(kSerial, builds, url().c_str()), c.ok);
  EXPECT_EQ(builds, c.builds);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, GetBuildListReply,
    ::testing::Values(
        BuildListCase{"first_line_of_a_build_wins",
                      "ok\n100;1.2.3\n100;9.9.9\n200\n",
                      true,
                      {{"100", "1.2.3"}, {"200", ""}}},
        BuildListCase{"short_lines_skipped", "ok\n12\n300;1.0.0\n", true, {{"300", "1.0.0"}}},
        BuildListCase{"only_ok", "ok\n", true, {}},
        BuildListCase{"crlf", "ok\r\n100;1.2.3\r\n200\r\n", true, {{"100", "1.2.3"}, {"200", ""}}},
        BuildListCase{"short_line_with_cr_counts", "ok\r\n12\r\n", true, {{"12", ""}}},
        BuildListCase{"further_pieces_ignored", "ok\n100;1.2.3;beta\n", true, {{"100", "1.2.3"}}},
        BuildListCase{"separator_runs", "ok\n;;100;;1.2.3\n", true, {{"100", "1.2.3"}}},
        BuildListCase{"only_separators", "ok\n;;;\n", true, {}},
        BuildListCase{"no_empties_the_map", "no\n100;1.2.3\n", false, {}}),
    CaseName<BuildListCase>);

struct RecoveryCase {
  const char* name;
  std::string body;
  bool ok;
  unsigned int serial;
  unsigned int build;
};

std::ostream& operator<<(std::ostream& out, const RecoveryCase& c) { return out << c.name; }

class GetRecoveryInfoReply : public ServerRequest,
                             public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(GetRecoveryInfoReply, NeedsASerialNumberAndReadsTheBuildWithItsPrefix) {
  const RecoveryCase& c = GetParam();
  ASSERT_TRUE(server->setBody("fix", c.body));
  unsigned int serial = kOldSerial;
  unsigned int build = kOldRecoveryBuild;
  EXPECT_EQ(UpdateServerRequest::GetRecoveryInfo(kWords, &serial, &build, url().c_str()), c.ok);
  EXPECT_EQ(serial, c.serial) << std::hex << serial;
  EXPECT_EQ(build, c.build) << build;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, GetRecoveryInfoReply,
    ::testing::Values(
        RecoveryCase{"hex_build", "ok\nDEADDEAD\n0x10\n", true, 0xDEADDEAD, 16},
        RecoveryCase{"prefixed_serial_octal_build", "ok\n0x0012abcd\n020\n", true, 0x0012ABCD, 16},
        RecoveryCase{"decimal_build", "ok\n12AB\n99\n", true, 0x12AB, 99},
        RecoveryCase{"no_build_line_keeps_build", "ok\nDEADDEAD\n", true, 0xDEADDEAD,
                     kOldRecoveryBuild},
        RecoveryCase{"crlf", "ok\r\nDEADDEAD\r\n16\r\n", true, 0xDEADDEAD, 16},
        RecoveryCase{"trailing_characters_ignored", "ok\nDEADDEADxyz\n7abc\n", true, 0xDEADDEAD, 7},
        RecoveryCase{"serial_cut_to_32_bits", "ok\n123456789\n1\n", true, 0x23456789, 1},
        RecoveryCase{"build_without_number_reads_0", "ok\nDEADDEAD\nabc\n", true, 0xDEADDEAD, 0},
        RecoveryCase{"no_serial_line", "ok\n", false, kOldSerial, kOldRecoveryBuild},
        RecoveryCase{"serial_without_digits", "ok\nXYZ\n5\n", false, kOldSerial, kOldRecoveryBuild},
        RecoveryCase{"serial_zero", "ok\n0\n5\n", false, kOldSerial, kOldRecoveryBuild},
        RecoveryCase{"serial_zeros", "ok\n00000000\n5\n", false, kOldSerial, kOldRecoveryBuild},
        RecoveryCase{"serial_only_prefix", "ok\n0x\n5\n", false, kOldSerial, kOldRecoveryBuild},
        RecoveryCase{"serial_negative", "ok\n-1\n5\n", false, kOldSerial, kOldRecoveryBuild},
        RecoveryCase{"serial_zero_after_cut", "ok\n0x100000000\n5\n", false, kOldSerial,
                     kOldRecoveryBuild},
        RecoveryCase{"no", "no\nDEADDEAD\n1\n", false, kOldSerial, kOldRecoveryBuild}),
    CaseName<RecoveryCase>);

struct JwtCase {
  const char* name;
  std::string body;
  bool ok;
  std::string token;
};

std::ostream& operator<<(std::ostream& out, const JwtCase& c) { return out << c.name; }

class GetDeviceJWTReply : public ServerRequest, public ::testing::WithParamInterface<JwtCase> {};

TEST_P(GetDeviceJWTReply, NeedsThreePartsOfTwoOrMoreCharacters) {
  const JwtCase& c = GetParam();
  ASSERT_TRUE(server->setBody("ent_jwt", c.body));
  std::string token = kOldJwt;
  EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(kSerial, token, url().c_str()), c.ok);
  EXPECT_EQ(token, c.token);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, GetDeviceJWTReply,
    ::testing::Values(JwtCase{"three_parts", "ok\naa.bb.cc\n", true, "aa.bb.cc"},
                      JwtCase{"short_first_part", "ok\na.bb.cc\n", false, kOldJwt},
                      JwtCase{"empty_part_skipped", "ok\naa..cc\n", false, kOldJwt},
                      JwtCase{"no_dots", "ok\naabbcc\n", false, kOldJwt},
                      JwtCase{"no_token_line", "ok\n", false, kOldJwt},
                      JwtCase{"line_too_short", "ok\nab\n", false, kOldJwt},
                      JwtCase{"leading_dot_skipped", "ok\n.aa.bb.cc\n", true, "aa.bb.cc"},
                      JwtCase{"crlf", "ok\r\naa.bb.cc\r\n", true, "aa.bb.cc"},
                      JwtCase{"short_last_part", "ok\naa.bb.c\n", false, kOldJwt},
                      JwtCase{"dots_in_last_part_kept", "ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"}),
    CaseName<JwtCase>);

TEST_F(ServerRequest, LogsTheEntriesItReads) {
  ASSERT_TRUE(server->setBody("builds", "ok\n100;1.2.3\n2000000000000;12345678901\n"));
  ASSERT_TRUE(server->setBody("fix", "ok\nDEADDEAD\n16\n"));
  LogCapture log;
  BuildMap builds;
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url().c_str()));
  unsigned int serial = 0;
  unsigned int build = 0;
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(kWords, &serial, &build, url().c_str()));
  std::string token;
  ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(kSerial, token, url().c_str()));

  for (const std::string& line : {std::string("GetBuildList processing entry: [100;1.2.3]\n"),
                                  std::string("GetBuildList [100][1.2.3]\n"),
                                  std::string("GetBuildList [2000000000][1234567890]\n"),
                                  std::string("GetRecoveryInfo [ok][DEADDEAD][16]\n"),
                                  "GetDeviceJWT processing entry: [" + token + "]\n"})
    EXPECT_TRUE(log.holds(line)) << "expected '" << line << "' in:\n" << log.text();
}

// ---- over HTTPS ----

enum class Tls { Verified, WrongName, NoCa };

struct TlsCase {
  const char* name;
  Tls tls;
};

std::ostream& operator<<(std::ostream& out, const TlsCase& c) { return out << c.name; }

class ServerRequestHttps : public servertest::CertificatesTest<::testing::TestWithParam<TlsCase>> {
};

TEST_P(ServerRequestHttps, EveryOperationWorksOnlyOverAVerifiedConnection) {
  ASSERT_TRUE(certificates->ok()) << certificates->error();
  const bool wrongName = GetParam().tls == Tls::WrongName;
  kvsim::SimUpdateServer server(wrongName ? certificates->wrongNameCert : certificates->serverCert,
                                wrongName ? certificates->wrongNameKey : certificates->serverKey);
  ASSERT_TRUE(server.ready()) << server.error();
  ASSERT_TRUE(server.setBody("bird", kBirdReply));
  if (GetParam().tls != Tls::NoCa) setenv("CURL_CA_BUNDLE", certificates->caFile.c_str(), 1);
  const bool verified = GetParam().tls == Tls::Verified;

  const std::string url = server.baseUrl("/cgi/u");
  for (const Operation& operation : Operations()) {
    std::string outputs;
    EXPECT_EQ(operation.call(url.c_str(), outputs), verified) << operation.name;
    EXPECT_EQ(outputs, verified ? kCannedOutputs.at(operation.name) : operation.unchanged)
        << operation.name;
  }
  EXPECT_EQ(server.targets().size(), verified ? Operations().size() : 0u);
}

INSTANTIATE_TEST_SUITE_P(Certificates, ServerRequestHttps,
                         ::testing::Values(TlsCase{"verified", Tls::Verified},
                                           TlsCase{"wrong_name", Tls::WrongName},
                                           TlsCase{"no_ca", Tls::NoCa}),
                         CaseName<TlsCase>);

// ---- build ordering ----

struct SplitCase {
  const char* name;
  std::string version;
  std::vector<std::string> parts;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class SplitVersion : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitVersion, GivesThreePartsOrNone) {
  EXPECT_EQ(UpdateServerRequest::SplitKolvantisVersion(GetParam().version), GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(Versions, SplitVersion,
                         ::testing::Values(SplitCase{"three", "1.2.3", {"1", "2", "3"}},
                                           SplitCase{"empty_part_counts", "1..3", {"1", "", "3"}},
                                           SplitCase{"only_dots", "..", {"", "", ""}},
                                           SplitCase{"text_kept", "1.2.3rc1", {"1", "2", "3rc1"}},
                                           SplitCase{"two", "1.2", {}},
                                           SplitCase{"four", "1.2.3.4", {}},
                                           SplitCase{"empty", "", {}}),
                         CaseName<SplitCase>);

struct SortCase {
  const char* name;
  BuildMap builds;
  std::vector<std::string> order;  // build texts, newest first
};

std::ostream& operator<<(std::ostream& out, const SortCase& c) { return out << c.name; }

class SortBuilds : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortBuilds, PutsNewestFirstAndMalformedLastInKeyOrder) {
  const SortedBuilds sorted = UpdateServerRequest::SortBuildsByVersion(GetParam().builds);
  std::vector<std::string> order;
  for (const auto& entry : sorted) {
    order.push_back(entry.first);
    EXPECT_EQ(entry.second, GetParam().builds.at(entry.first)) << "versions stay with their builds";
  }
  EXPECT_EQ(order, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SortBuilds,
    ::testing::Values(
        SortCase{"empty", {}, {}}, SortCase{"one_entry", {{"5", "x"}}, {"5"}},
        SortCase{"numbers_not_text", {{"a", "1.9.9"}, {"b", "1.10.0"}}, {"b", "a"}},
        SortCase{
            "major_minor_patch", {{"a", "1.0.9"}, {"b", "0.9.9"}, {"c", "1.1.0"}}, {"c", "a", "b"}},
        SortCase{"equal_keep_key_order", {{"100", "0.0.256"}, {"200", "0.0.0"}}, {"100", "200"}},
        SortCase{"equal_keep_key_order_reversed",
                 {{"100", "0.0.0"}, {"200", "0.0.256"}},
                 {"100", "200"}},
        SortCase{"parts_modulo_256", {{"a", "1.2.43"}, {"b", "1.2.300"}}, {"b", "a"}},
        SortCase{"negative_part_wraps", {{"a", "1.2.254"}, {"b", "1.2.-1"}}, {"b", "a"}},
        SortCase{"trailing_text_ignored", {{"a", "2.9.9"}, {"b", "3rc1.0.0"}}, {"b", "a"}},
        SortCase{"space_and_sign", {{"a", "2.0.9"}, {"b", " 2.+1.0"}}, {"b", "a"}},
        SortCase{"malformed_last_in_key_order",
                 {{"1", "1.2"},
                  {"2", "2.0.0"},
                  {"3", ""},
                  {"4", "1.2.3.4"},
                  {"5", "1.0.0"},
                  {"6", "x.1.1"},
                  {"7", "1.99999999999.0"},
                  {"8", "3.0.0"}},
                 {"8", "2", "5", "1", "3", "4", "6", "7"}},
        SortCase{"only_malformed", {{"b", "new"}, {"a", "1.2"}, {"c", ""}}, {"a", "b", "c"}}),
    CaseName<SortCase>);

TEST(SortBuildsMany, GroupsByVersionAndKeepsKeyOrderInsideEachGroup) {
  // Enough entries that the sort cannot get by with an insertion sort.
  const char* const versions[] = {"1.0.0", "2.0.0", "bad", "1.0.0.0", "2.0.0", "1.0.0"};
  BuildMap builds;
  std::vector<std::string> newest, older, malformed;
  for (int i = 0; i < 120; ++i) {
    char key[8];
    snprintf(key, sizeof key, "b%03d", i);
    const std::string version = versions[i % 6];
    builds[key] = version;
    (version == "2.0.0" ? newest : version == "1.0.0" ? older : malformed).push_back(key);
  }
  std::vector<std::string> expected = newest;
  expected.insert(expected.end(), older.begin(), older.end());
  expected.insert(expected.end(), malformed.begin(), malformed.end());

  std::vector<std::string> order;
  for (const auto& entry : UpdateServerRequest::SortBuildsByVersion(builds))
    order.push_back(entry.first);
  EXPECT_EQ(order, expected);
}

TEST(SortBuildsLog, NamesTheVersionThatDoesNotConvert) {
  LogCapture log;
  UpdateServerRequest::SortBuildsByVersion({{"a", "1.x.0"}, {"b", "1.0.0"}});
  EXPECT_TRUE(
      log.holds("_sortVersion: Exception converting version: 'x' in '1.x.0' is not a number\n"))
      << log.text();
}

TEST(SortBuildsLog, IsQuietWhenNeitherVersionHasThreeParts) {
  LogCapture log;
  UpdateServerRequest::SortBuildsByVersion({{"a", "1.2"}, {"b", "3.4"}, {"c", ""}});
  EXPECT_EQ(log.text(), "");
}

}  // namespace

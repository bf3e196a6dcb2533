// The request encoding and the lenient-but-typed decoding of the answers.
#include "auth/server_records.h"

#include <gtest/gtest.h>

namespace tw::auth {
namespace {

TEST(EncodeEnrollRequest, CompactInFieldOrderWithHtmlSafeEscapes) {
  EnrollRequest req{"a<b>&c@x.dk", "p\"w\\d\u2028", "", "-----BEGIN CERTIFICATE REQUEST-----\nAB==\n",
                    std::string("pc\x01\xff", 4)};
  auto json = EncodeEnrollRequest(req);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"email\":\"a\\u003cb\\u003e\\u0026c@x.dk\",\"password\":\"p\\\"w\\\\d\\u2028\","
            "\"mfa_code\":\"\",\"csr_pem\":\"-----BEGIN CERTIFICATE REQUEST-----\\nAB==\\n\","
            "\"device_name\":\"pc\\u0001\\ufffd\"}");
}

// Each row gives a body and what must come out of it: both certificates, the number of services
// and whether a tunnel is present. A null array element still counts, so [null,{"id":"x"}] yields
// 2 services, while a later null for the whole key clears what an earlier duplicate had set, so
// the count goes from 1 back to 0.
TEST(DecodeEnrollResponse, AcceptsFirstValueLenientKeysAndNulls) {
  struct Case {
    const char* name;
    std::string body;
    std::string cert, ca;
    size_t services;
    bool tunnel;
  } cases[] = {
      {"empty object", "{}", "", "", 0, false},
      {"null", "null", "", "", 0, false},
      {"extra keys", R"({"cert_pem":"C","other":[1,{"x":null}],"ca_cert":"A"})", "C", "A", 0, false},
      {"trailing data", R"({"cert_pem":"C"} trailing {"cert_pem":)", "C", "", 0, false},
      {"trailing second value", R"({"cert_pem":"C"}{"cert_pem":"D"})", "C", "", 0, false},
      {"keys in other case", R"({"CERT_PEM":"C","Ca_Cert":"A","SERVICES":[{}]})", "C", "A", 1, false},
      {"later duplicate wins", R"({"cert_pem":"C","Cert_Pem":"D"})", "D", "", 0, false},
      {"nulls", R"({"cert_pem":null,"ca_cert":null,"services":null,"tunnel":null})", "", "", 0, false},
      {"null element", R"({"cert_pem":"C","services":[null,{"id":"x"}]})", "C", "", 2, false},
      {"tunnel", R"({"cert_pem":"C","tunnel":{"server_addr":"h:1","TUNNEL_IP":"10.0.0.2"}})", "C", "", 0, true},
      {"later null empties", R"({"cert_pem":"C","services":[{}],"tunnel":{},"SERVICES":null,"Tunnel":null})", "C", "", 0, false},
      {"NUL inside", "{\"cert_pem\":\"a\\u0000b\"}", std::string("a\0b", 3), "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = DecodeEnrollResponse(c.body);
    // A failed decode has no value to read, so the test ends here instead of going on to the field
    // checks.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->CertPEM, c.cert) << c.name;
    EXPECT_EQ(r->CACertPEM, c.ca) << c.name;
    EXPECT_EQ(r->Services.size(), c.services) << c.name;
    EXPECT_EQ(r->Tunnel.has_value(), c.tunnel) << c.name;
  }
  auto full = DecodeEnrollResponse(
      R"({"cert_pem":"C","services":[{"id":"1","type":"rdp","name":"PC","endpoint":"10.0.0.5:3389",)"
      R"("rdp_user":"u","rdp_pass":"p"}],"tunnel":{"server_addr":"vpn:51820","server_pub_key":"S",)"
      R"("client_priv_key":"K","tunnel_ip":"10.99.0.2/32"}})");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Services.size(), 1u);
  const ServiceConfig& s = full->Services[0];
  // Joining the fields lets one comparison cover six of them; their values differ, so two swapped
  // fields would change the joined text.
  EXPECT_EQ(s.ID + s.Type + s.Name + s.Endpoint + s.RDPUser + s.RDPPass, "1rdpPC10.0.0.5:3389up");
  ASSERT_TRUE(full->Tunnel);
  EXPECT_EQ(full->Tunnel->ServerAddr + full->Tunnel->ServerPubKey + full->Tunnel->ClientPrivKey +
                full->Tunnel->TunnelIP,
            "vpn:51820SK10.99.0.2/32");
}

// Syntax errors and well-formed JSON of the wrong type must both fail, also inside a service or
// the tunnel. The last body nests 20000 arrays and must come back as an ordinary error too.
TEST(DecodeEnrollResponse, WrongTypesMalformedAndEmptyFail) {
  const std::string bad[] = {
      "",
      "   ",
      "{",
      "[]",
      "\"text\"",
      R"({"cert_pem":5})",
      R"({"cert_pem":true})",
      R"({"ca_cert":{}})",
      R"({"services":{}})",
      R"({"services":[5]})",
      R"({"services":[{"id":1}]})",
      R"({"tunnel":"x"})",
      R"({"tunnel":{"tunnel_ip":[]}})",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const auto& body : bad) {
    auto r = DecodeEnrollResponse(body);
    // The label is cut to 40 characters so that the 40000-character body does not flood the
    // output.
    EXPECT_FALSE(r) << body.substr(0, 40);
    if (!r) {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
  EXPECT_EQ(DecodeEnrollResponse("").error().Text(), "unexpected end of JSON input");
}

TEST(DecodeErrorBody, ReadsTheErrorText) {
  EXPECT_EQ(*DecodeErrorBody(R"({"error":"MFA_REQUIRED"})"), "MFA_REQUIRED");
  EXPECT_EQ(*DecodeErrorBody(R"({"ERROR":"MFA_REQUIRED","x":1})"), "MFA_REQUIRED");
  // Key names match in either case, but the value comes back exactly as sent, with its lower case
  // and trailing space.
  EXPECT_EQ(*DecodeErrorBody(R"({"error":"mfa_required "})"), "mfa_required ");
  // A missing key is a success with empty text, unlike the bodies below, which fail to decode.
  EXPECT_EQ(*DecodeErrorBody(R"({})"), "");
  EXPECT_FALSE(DecodeErrorBody("not json"));
  EXPECT_FALSE(DecodeErrorBody(R"({"error":12})"));
}

TEST(DecodeServicesBody, ListOrEmpty) {
  EXPECT_TRUE(DecodeServicesBody("{}")->empty());
  EXPECT_TRUE(DecodeServicesBody("null")->empty());
  EXPECT_TRUE(DecodeServicesBody(R"({"services":null})")->empty());
  // The stray x after the closing brace is ignored, since decoding stops after the first value.
  EXPECT_EQ(DecodeServicesBody(R"({"Services":[{"name":"a"},{"name":"b"}]} x)")->size(), 2u);
  EXPECT_FALSE(DecodeServicesBody("[]"));
  EXPECT_FALSE(DecodeServicesBody(R"({"services":"x"})"));
  EXPECT_FALSE(DecodeServicesBody(""));
}

}  // namespace
}  // namespace tw::auth

/*
 * Pins how gateway messages map to text and to bytes on the wire. Enum numbers go through the name
 * lookups, a stop request is encoded, and hand-written Protobuf bytes are decoded, both
 * well-formed and broken. The byte strings are spelled out instead of being built with the
 * generated classes, so a change in wire format or error wording shows up as a failed comparison.
 * A tag byte is the field number times 8 plus the wire type: 0x1a is field 3, length-delimited.
 */
#include "gateway/protocol.h"

#include "gateway.pb.h"
#include "support/test_locale.h"

#include <gtest/gtest.h>

#include <string>

using namespace peld::gateway;

TEST(GatewayProtocol, EventAndErrorNamesWithValuesOutsideTheTables) {
  struct Case {
    int value;
    std::string_view event_name, event_payload, error_name;
  };
  // One number is looked up in both tables, which end at different places: 7 is still an event but
  // already past the last error code. 10, 12 and -1 lie outside both and must fall back to the
  // unspecified names.
  const Case cases[] = {
      {0, "Unspecified", "UNSPECIFIED", "Unspecified"},
      {1, "SessionStarted", "SESSION_STARTED", "AuthFailed"},
      {2, "Reconnecting", "RECONNECTING", "RateLimited"},
      {3, "Rotating", "ROTATING", "UpstreamUnavailable"},
      {4, "EndpointStart", "ENDPOINT_START", "BadAudioFormat"},
      {5, "EndpointEnd", "ENDPOINT_END", "SessionTimeout"},
      {6, "Warning", "WARNING", "InternalError"},
      {7, "SessionEnded", "SESSION_ENDED", "Unspecified"},
      {8, "LlmProcessing", "LLM_PROCESSING", "Unspecified"},
      {9, "LlmComplete", "LLM_COMPLETE", "Unspecified"},
      {10, "Unspecified", "UNSPECIFIED", "Unspecified"},
      {12, "Unspecified", "UNSPECIFIED", "Unspecified"},
      {-1, "Unspecified", "UNSPECIFIED", "Unspecified"},
  };
  auto check = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.value);
      EXPECT_EQ(event_type_name(c.value), c.event_name);
      EXPECT_EQ(gateway_event_payload(c.value), c.event_payload);
      EXPECT_EQ(error_code_name(c.value), c.error_name);
    }
  };
  // This pass runs before the locale changes, so the names are checked even where the Turkish
  // locale is not available and the rest is skipped.
  check();
  // The same in a Turkish locale, where the C library leaves i as it is when upper-casing.
  peld::testing::ScopedLocale turkish(peld::testing::kTurkishLocale);
  if (!turkish.active()) GTEST_SKIP() << turkish.skip_reason();
  check();
}

TEST(GatewayProtocol, StopRequestIsTwoBytes) {
  gateway::SpeechRequest r;
  // Calling the mutable accessor is what selects this member; with no fields set it still encodes
  // as tag 0x1a and length 0.
  r.mutable_stop_request();
  EXPECT_EQ(encode_speech_request(r), std::string("\x1a\x00", 2));
}

TEST(GatewayProtocol, DecodeSkipsUnknownFieldsAndKeepsOutOfTableEnums) {
  // SpeechResponse field 7 (unknown), then a Transcript with unknown field 11 and text "hi".
  std::string bytes = std::string("\x38\x05", 2) + std::string("\x0a\x06\x58\x01\x12\x02hi", 8);
  gateway::SpeechResponse r;
  std::string error;
  ASSERT_TRUE(decode_speech_response(bytes, r, &error)) << error;
  EXPECT_EQ(r.transcript().text(), "hi");

  // An Event whose type is 12 decodes; the number is kept.
  ASSERT_TRUE(decode_speech_response(std::string("\x12\x02\x08\x0c", 4), r, &error)) << error;
  EXPECT_EQ(static_cast<int>(r.event().type()), 12);

  // A response with no member at all is an empty response.
  ASSERT_TRUE(decode_speech_response("", r, &error));
  // r still holds the event decoded above, so this also shows that decoding replaces earlier
  // content and does not merge into it.
  EXPECT_EQ(r.response_case(), gateway::SpeechResponse::RESPONSE_NOT_SET);
}

TEST(GatewayProtocol, DecodeFailuresNameThePathAndTheCause) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  // Unknown groups (field 7) nested 120 deep.
  const std::string deep = std::string(120, '\x3b') + std::string(120, '\x3c');
  // The path grows with the depth reached. In "length past the end" field 3 claims 9 bytes but 2
  // follow, so only the outer member is named; in the nested case the outer length 4 fits and the
  // inner 9 does not, so Error.message is named too. Faults in a top-level tag or an unknown field
  // carry no path.
  const Case cases[] = {
      {"confidence as a varint", std::string("\x0a\x02\x18\x05", 4),
       prefix + "SpeechResponse.response: Transcript.confidence: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"text that is not UTF-8", std::string("\x0a\x04\x12\x02\xc3\x28", 6),
       prefix + "SpeechResponse.response: Transcript.text: invalid string value: data is not UTF-8 encoded"},
      {"length past the end", std::string("\x1a\x09\x12\x01", 4), prefix + "SpeechResponse.response: buffer underflow"},
      {"nested length past its message", std::string("\x1a\x04\x12\x09" "ab", 6),
       prefix + "SpeechResponse.response: Error.message: buffer underflow"},
      {"field number 0", std::string("\x00\x01", 2), prefix + "invalid tag value: 0"},
      {"wire type 7", std::string("\x0f", 1), prefix + "invalid wire type value: 7"},
      {"end group without start", std::string("\x0c", 1), prefix + "unexpected end group tag"},
      {"nesting deeper than 100", deep, prefix + "recursion limit reached"},
      {"malformed varint", std::string("\x38\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11), prefix + "invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gateway::SpeechResponse r;
    std::string error;
    EXPECT_FALSE(decode_speech_response(c.bytes, r, &error));
    EXPECT_EQ(error, c.error);
  }
}
